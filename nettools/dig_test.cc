/*
 * Checks dig at two levels: the parser and the address helper are called in-process, and the whole
 * command is run to compare its output, error text and status. The command runs meet either a
 * scripted DNS server that builds its reply from the query's own bytes, or a zone server inside a
 * network namespace. The scripted replies depend on fixed offsets in the query for the name x: a
 * 12-byte header, then 3 bytes of name, 2 of type and 2 of class. Changing that name shifts the
 * bytes that the rows edit and point at.
 */
#include "nettools/dig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "nettools/dns_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::dnsAnswer;
using test::DnsReply;
using test::dnsReplyTo;
using test::FakeDnsServer;

TEST(DigOptions, Words) {
  struct Row {
    Args args;
    std::string want;  // "name type server short tcp seconds", or the error
  };
  // The order of words matters in two ways. The first type word is taken as the type, so in "A ns"
  // the second word becomes the name, while "ns" alone leaves no name. A later "@" word replaces
  // an earlier one, so a bare "@" brings back the empty server.
  const Row rows[] = {
      {{"x"}, "x 1  0 0 5"},
      {{"mx", "X"}, "X 15  0 0 5"},
      {{"x", "MX"}, "x 15  0 0 5"},
      {{"A", "ns"}, "ns 1  0 0 5"},
      {{"ns"}, "missing name"},
      {{}, "missing name"},
      {{"a", "b", "c"}, "unexpected operand \"c\""},
      {{"-x"}, "-x 1  0 0 5"},
      {{"@1.2.3.4", "@5.6.7.8", "x", "+tcp", "+short"}, "x 1 5.6.7.8 1 1 5"},
      {{"@1.2.3.4", "@", "x"}, "x 1  0 0 5"},
      {{"+time=60", "x"}, "x 1  0 0 60"},
      {{"+time=1", "x"}, "x 1  0 0 1"},
      {{"+time=61", "x"}, "invalid timeout \"+time=61\""},
      {{"+time=0", "x"}, "invalid timeout \"+time=0\""},
      {{"+time=x", "x"}, "invalid timeout \"+time=x\""},
      {{"+time=", "x"}, "invalid timeout \"+time=\""},
      {{"x", "+foo"}, "unsupported option \"+foo\""},
      {{"+short", "+"}, "unsupported option \"+\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    Result<DigOptions> o = parseDigOptions(r.args);
    // Success and failure are flattened into one string so that a row needs a single expected
    // value. An empty server leaves two spaces in a row, as in "x 1  0 0 5". The timeout is held
    // in nanoseconds and divided down to whole seconds.
    std::string got = o.ok() ? o.value.name + " " + std::to_string(o.value.type) + " " +
                                   o.value.server + " " + std::to_string(o.value.shortOutput) +
                                   " " + std::to_string(o.value.tcp) + " " +
                                   std::to_string(o.value.timeout.count() / 1000000000)
                             : o.err.str();
    EXPECT_EQ(got, r.want);
  }
}

// A bare IPv6 address needs brackets before the port is added, since its own colons would hide
// where the port starts. Addresses that already carry a port must come back unchanged.
TEST(DigOptions, ServerAddress) {
  const std::pair<std::string, std::string> rows[] = {
      {"192.0.2.1", "192.0.2.1:53"},       {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"}, {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"localhost", "localhost:53"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(digServerAddress(in), want) << in;
}

class DigTest : public test::CliTest {};

// These runs end before a query is sent: the parser refuses the first five, and the empty label in
// "a..b" fails while the query is being built, ahead of the exchange with the server.
NAMESPACE_TEST_F(DigTest, CommandLineErrors) {
  checkCases({
      {{"dig", "a", "b", "c"}, "", "", "dig: unexpected operand \"c\"\n", 1},
      {{"dig", "ns"}, "", "", "dig: missing name\n", 1},
      {{"dig"}, "", "", "dig: missing name\n", 1},
      {{"dig", "+time=61", "x"}, "", "", "dig: invalid timeout \"+time=61\"\n", 1},
      {{"dig", "+foo", "x"}, "", "", "dig: unsupported option \"+foo\"\n", 1},
      {{"dig", "@127.0.0.1", "a..b"}, "", "", "dig: invalid DNS label in \"a..b\"\n", 1},
  });
}

// reply with its ID changed by 1 + n.
std::string otherId(std::string reply, int n = 0) {
  // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended into the upper bits.
  // The sum wraps at 16 bits: 0x1234 with n = 0 gives 0x1235, and 0xffff gives 0.
  uint16_t id = static_cast<uint16_t>(
      (static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1])) + 1 + n);
  reply[0] = static_cast<char>(id >> 8);
  reply[1] = static_cast<char>(id & 0xff);
  return reply;
}

// The scripted server's answers, one behaviour a row.
NAMESPACE_TEST_F(DigTest, HostileServer) {
  const std::string a9 = dnsAnswer(1, 1, std::string("\xc0\0\x02\x09", 4));
  struct Row {
    std::string what;
    std::vector<std::string> args;  // after dig @SERVER
    std::function<DnsReply(const std::string&, bool)> reply;
    std::string out, err;
    int status;
    std::string transports;  // the queries seen: "u" UDP, "t" TCP
  };
  const Row rows[] = {
      {"truncated, asked again over TCP",
       {"x", "+short"},
       [&](const std::string& q, bool tcp) {
         // The UDP reply has the TC bit (0x02) and no records, so the address in the expected
         // output can come only from the TCP reply.
         return DnsReply{tcp ? dnsReplyTo(q, 0, 0, 1, a9) : dnsReplyTo(q, 0x02, 0, 0, "")};
       },
       "192.0.2.9\n",
       "",
       0,
       "ut"},
      {"truncated TCP reply used as it is",
       {"x", "+short", "+tcp"},
       [&](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0x02, 0, 1, a9)}; },
       "192.0.2.9\n",
       "",
       0,
       "t"},
      {"malformed truncated reply not repeated",
       {"x"},
       [&](const std::string& q, bool) {
         // The owner name is a pointer to offset 19, its own position. Parsing fails before the TC
         // bit counts, hence "u" and not "ut".
         return DnsReply{
             dnsReplyTo(q, 0x02, 0, 1, dnsAnswer(1, 1, "", std::string("\xc0\x13", 2)))};
       },
       "",
       "dig: invalid DNS answer name\n",
       1,
       "u"},
      {"owner name pointing at itself",
       {"x"},
       [&](const std::string& q, bool) {
         // The query for x has its answer at offset 12 + 3 + 4 = 19.
         return DnsReply{
             dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "1234", std::string("\xc0\x13", 2)))};
       },
       "",
       "dig: invalid DNS answer name\n",
       1,
       "u"},
      {"rcode 9",
       {"x"},
       [&](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0, 9, 1, a9)}; },
       "",
       "dig: DNS server returned 9\n",
       1,
       "u"},
      {"NXDOMAIN with records",
       {"x"},
       [&](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0, 3, 1, a9)}; },
       "",
       "dig: DNS server returned NXDOMAIN\n",
       1,
       "u"},
      {"TYPE33, a long A, class 3 left out, a control byte",
       {"x"},
       [&](const std::string& q, bool) {
         // Four answers are sent and three printed, as class 3 is dropped. An A record of 5 bytes
         // can't be an IPv4 address and is shown in the generic \# form. The last owner is a
         // 3-byte label followed by a pointer to offset 12, the question's name; its byte 0x1b
         // prints as decimal \027. The literal is split because a hex escape would otherwise
         // swallow the following "a" or "b".
         return DnsReply{dnsReplyTo(q, 0, 0, 4,
                                    dnsAnswer(33, 1, "\xab\xcd") +
                                        dnsAnswer(1, 1, std::string("\1\2\3\4\5", 5)) +
                                        dnsAnswer(1, 3, "\1\1\1\1") +
                                        dnsAnswer(1, 1, "\1\1\1\1",
                                                  std::string("\x03"
                                                              "a\x1b"
                                                              "b\xc0\x0c",
                                                              6)))};
       },
       ";; ANSWER SECTION (3 records):\n"
       "x.\t300\tIN\tTYPE33\t\\# 2 abcd\n"
       "x.\t300\tIN\tA\t\\# 5 0102030405\n"
       "a\\027b.x.\t300\tIN\tA\t1.1.1.1\n",
       "",
       0,
       "u"},
      {"no answers",
       {"x"},
       [&](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0, 0, 0, "")}; },
       ";; ANSWER SECTION (0 records):\n",
       "",
       0,
       "u"},
      {"no answers, short",
       {"x", "+short"},
       [&](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0, 0, 0, "")}; },
       "",
       "",
       0,
       "u"},
      {"only replies with another ID",
       {"x", "+time=1"},
       [&](const std::string& q, bool) {
         // The timeout of one second keeps the wait short, since a reply with the wrong ID must
         // not end it.
         return DnsReply{"", true, false, false, {otherId(dnsReplyTo(q, 0, 0, 1, a9))}};
       },
       "",
       "dig: connection timed out\n",
       1,
       "u"},
      {"200 replies with other IDs, then the reply",
       {"x", "+short"},
       [&](const std::string& q, bool) {
         std::vector<std::string> decoys;
         // The IDs run from the query's plus 1 to plus 200, so none wraps round to the right one.
         for (int i = 0; i < 200; ++i) decoys.push_back(otherId(dnsReplyTo(q, 0, 0, 1, a9), i));
         // A single byte is too short to hold even an ID, and must be passed over like the others.
         decoys.emplace_back("\x01");
         return DnsReply{dnsReplyTo(q, 0, 0, 1, a9), false, false, false, decoys};
       },
       "192.0.2.9\n",
       "",
       0,
       "u"},
      {"replies to another name and type, then the reply to the name in other case",
       {"x", "+short"},
       [&](const std::string& q, bool) {
         std::string otherName = q, otherType = q, upper = q;
         otherName[13] = 'y';
         otherType[16] = 28;
         upper[13] = 'X';
         return DnsReply{dnsReplyTo(upper, 0, 0, 1, a9),
                         false,
                         false,
                         false,
                         {dnsReplyTo(otherName, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1")),
                          dnsReplyTo(otherType, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1"))}};
       },
       "192.0.2.9\n",
       "",
       0,
       "u"},
      {"malformed reply with the right ID",
       {"x"},
       [&](const std::string& q, bool) {
         std::string r = dnsReplyTo(q, 0, 0, 1, a9);
         // Clearing the top bit of the third byte turns the reply into a query. It goes out ahead
         // of a good reply, so the expected error shows that a bad header under the right ID ends
         // the exchange and isn't skipped.
         r[2] = static_cast<char>(r[2] & 0x7f);
         return DnsReply{dnsReplyTo(q, 0, 0, 1, a9), false, false, false, {r}};
       },
       "",
       "dig: invalid DNS response header\n",
       1,
       "u"},
      {"question that cannot be read, with the right ID",
       {"x"},
       [&](const std::string& q, bool) {
         // One question whose name is a pointer to itself.
         std::string r = dnsReplyTo(q, 0, 0, 0, "");
         // The new question is 6 bytes: a pointer to offset 12, where it stands itself, then type
         // 1 and class 1.
         r.replace(12, std::string::npos, std::string("\xc0\x0c\0\1\0\1", 6));
         return DnsReply{r};
       },
       "",
       "dig: invalid DNS question\n",
       1,
       "u"},
      {"short TCP length",
       {"x", "+tcp"},
       [&](const std::string&, bool) {
         // The prefix says 5 and 5 bytes follow, so the TCP framing is complete, but the message
         // is shorter than the 12-byte DNS header.
         return DnsReply{std::string("\0\x05"
                                     "abcde",
                                     7),
                         false, false, true};
       },
       "",
       "dig: short DNS response\n",
       1,
       "t"},
      {"silent",
       {"x", "+time=1"},
       [&](const std::string&, bool) {
         return DnsReply{"", true};
       },
       "",
       "dig: connection timed out\n",
       1,
       "u"},
      {"answer from another port",
       {"x", "+time=1"},
       [&](const std::string& q, bool) {
         // The ID and the content are right here; the sender's port alone makes the reply one to
         // ignore.
         return DnsReply{dnsReplyTo(q, 0, 0, 1, a9), false, true};
       },
       "",
       "dig: connection timed out\n",
       1,
       "u"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new server for each row starts with an empty list of seen queries, which the check of
    // transports below relies on.
    FakeDnsServer server(r.reply);
    std::vector<std::string> args = {"dig", std::string("@").append(server.address())};
    args.insert(args.end(), r.args.begin(), r.args.end());
    test::RunResult got = kez(args);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
    std::vector<test::SeenQuery> seen = server.seen();
    std::string transports;
    for (const test::SeenQuery& s : seen) transports.push_back(s.tcp ? 't' : 'u');
    EXPECT_EQ(transports, r.transports);
    // The repetition over TCP carries the very bytes of the UDP query.
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0].bytes, seen[1].bytes);
    }
  }
}

// A reply of 4,096 answers whose owners point into one long chain of
// pointers: each owner would decode to some 60 KB of text, a few hundred MB
// in all, were names not bounded.
NAMESPACE_TEST_F(DigTest, OverlongNamesRefusedInBoundedMemory) {
  FakeDnsServer server([](const std::string& q, bool) {
    // The chain sits in the RDATA of the first answer, which starts at
    // offset 19 of the reply to "x" (12 + 3 + 4); its RDATA at 31.
    std::string chain;
    size_t levelStart = 31;
    // Each level is 15 labels of 64 bytes, 960 in all, plus a root byte or a 2-byte pointer. Level
    // 0 starts at 31, level 1 at 992 and level 15 at 14460, which still fits the 14 bits of a
    // compression pointer. More or longer levels could pass its limit of 16383.
    for (int level = 0; level < 16; ++level) {
      size_t start = 31 + chain.size();
      for (int i = 0; i < 15; ++i) {
        chain.push_back(63);
        // A control byte prints as four characters, so 16 levels of 15 labels come to about 60 KB
        // of text.
        chain.append(63, '\x01');
      }
      if (level == 0) {
        chain.push_back('\0');
      } else {
        // Here levelStart is still the start of the level before. It is updated after the pointer
        // is written; done earlier, the level would point at itself and form a loop.
        chain.push_back(static_cast<char>(0xc0 | levelStart >> 8));
        chain.push_back(static_cast<char>(levelStart & 0xff));
      }
      levelStart = start;
    }
    std::string top;
    top.push_back(static_cast<char>(0xc0 | levelStart >> 8));
    top.push_back(static_cast<char>(levelStart & 0xff));
    std::string answers = dnsAnswer(99, 1, chain);
    // Each further answer takes 12 bytes, a 2-byte owner and 10 fixed bytes. With the chain the
    // reply comes to 64593 bytes, just under the 65507 that one UDP datagram over IPv4 can carry.
    for (int i = 1; i < 4096; ++i) answers += dnsAnswer(99, 1, "", top);
    return DnsReply{dnsReplyTo(q, 0, 0, 4096, answers)};
  });
  test::RunResult got = kez({"dig", std::string("@").append(server.address()), "x"});
  EXPECT_EQ(got, (test::RunResult{"", "dig: invalid DNS answer name\n", 1}));
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's shadow memory alone passes the bound.
  struct rusage usage {};
  // The figure is the peak of the largest child waited for so far, not a sum, so children of
  // earlier tests in the same process count too.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at most in a child";
#endif
}

// dnsmasq serving the test zone inside a namespace whose resolv.conf names it.
NAMESPACE_TEST_F(DigTest, AgainstZoneServer) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir());
  if (!ns) return;
  // The zone server is declared after the namespace it runs in, and so is destroyed before it.
  std::optional<test::DnsZoneServer> zone =
      test::DnsZoneServer::start(*ns, dir(), test::testZoneRecords());
  if (!zone) return;
  // The first case names no server and so depends on the namespace's resolv.conf; "@localhost"
  // needs a host name resolved before the query can go out.
  const Case cases[] = {
      {{"dig", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
      {{"dig", "@127.0.0.1", "a.test"},
       "",
       ";; ANSWER SECTION (1 records):\na.test.\t60\tIN\tA\t192.0.2.7\n",
       "",
       0},
      {{"dig", "@127.0.0.1", "t.test", "TXT", "+short"}, "", "\"a b\" \"c\"\n", "", 0},
      {{"dig", "+tcp", "@127.0.0.1", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
      {{"dig", "@127.0.0.1", "A", "ns", "+short"}, "", "192.0.2.8\n", "", 0},
      {{"dig", "@127.0.0.1", "mx", "m.test", "+short"}, "", "10 mail.m.test.\n", "", 0},
      {{"dig", "@localhost", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
      {{"dig", "@127.0.0.1:53", "PTR", "7.2.0.192.in-addr.arpa", "+short"}, "", "a.test.\n", "", 0},
      {{"dig", "@127.0.0.1", "x.nx.test"}, "", "", "dig: DNS server returned NXDOMAIN\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c);
    // The leading "dig" is dropped because run takes the applet's name as a separate argument.
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    test::RunResult got = run("dig", args, ns->join());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

NAMESPACE_TEST_F(DigTest, NoServerConfigured) {
  // A comment, a keyword without an address and an empty file each yield no name server, so dig
  // must stop with its own message instead of trying an empty address.
  for (std::string conf : {"# c\n", "nameserver\n", ""}) {
    SCOPED_TRACE(conf);
    test::NetNamespaceOptions o;
    o.resolvConf = conf;
    std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
    if (!ns) return;
    test::RunResult got = kez({"dig", "x"}, ns->join());
    EXPECT_EQ(got, (test::RunResult{"", "dig: no DNS server configured\n", 1}));
  }
}

}  // namespace
}  // namespace kez
