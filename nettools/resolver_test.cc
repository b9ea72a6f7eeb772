#include "nettools/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/output.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip_literal.h"
#include "nettools/dns_fixture.h"
#include "tests/piece_reader.h"

namespace kez {
namespace {

using test::dnsAnswer;
using test::DnsReply;
using test::dnsReplyTo;
using test::FakeDnsServer;

TEST(Resolver, SplitHostPort) {
  const std::pair<std::string, std::string> rows[] = {
      {"192.0.2.1:53", "192.0.2.1|53"},
      {"[2001:db8::1]:5353", "2001:db8::1|5353"},
      {"host:x", "host|x"},
      {"192.0.2.1", "-"},
      {"2001:db8::1", "-"},
      {"[2001:db8::1]", "-"},
      {"[::1]x:53", "-"},
      {"a:", "-"},
      {"a]:1", "-"},
  };
  for (const auto& [in, want] : rows) {
    std::optional<HostPort> hp = splitHostPort(in);
    EXPECT_EQ(hp ? hp->host + "|" + hp->port : "-", want) << in;
  }
}

TEST(Resolver, Files) {
  EXPECT_EQ(firstNameServer("# c\nnameserver\n nameserver  10.0.0.1 x\nnameserver 10.0.0.2\n"),
            "10.0.0.1");
  EXPECT_EQ(firstNameServer("#nameserver 1.1.1.1\n"), "");
  ResolverConfig c = parseResolvConf(
      "nameserver 10.0.0.1\nnameserver ::1\nnameserver host.example\n; x\ndomain d\n"
      "search s1 s2\noptions ndots:2 timeout:3 attempts:9\n");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.1:53", "[::1]:53"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(c.timeoutSeconds, 3);
  EXPECT_EQ(c.attempts, 5);
  ResolverConfig d = parseResolvConf("options timeout:0 attempts:x\n");
  EXPECT_EQ(d.timeoutSeconds, 2);
  EXPECT_EQ(d.attempts, 2);

  const std::string hosts = "# x\n10.0.0.1 a b # c\n::ffff:10.0.0.2\tc\nbad d\n::1\n";
  TextReader forward(hosts);
  std::vector<Bytes> c2 = hostsAddresses(forward, "c");
  ASSERT_EQ(c2.size(), 1u);
  EXPECT_EQ(c2[0].size(), 4u);
  EXPECT_EQ(formatIP(c2[0]), "10.0.0.2");
  TextReader reverse(hosts);
  EXPECT_EQ(hostsNames(reverse, *parseIP("10.0.0.1")), (std::vector<std::string>{"a", "b"}));
  TextReader bad(hosts);
  EXPECT_TRUE(hostsAddresses(bad, "d").empty());
}

TEST(Resolver, ReverseNames) {
  EXPECT_EQ(reverseDNSName(*parseIP("192.0.2.7")), "7.2.0.192.in-addr.arpa.");
  EXPECT_EQ(reverseDNSName(*parseIP("2001:db8::7")),
            "7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
}

std::string texts(const std::vector<Bytes>& ips) {
  std::string out;
  for (const Bytes& ip : ips) {
    if (!out.empty()) out.push_back(' ');
    out += formatIP(ip);
  }
  return out;
}

Bytes canonicalIPv4(const std::string& text) {
  Bytes ip = *parseIP(text);
  return Bytes(ip.end() - 4, ip.end());
}

TEST(Resolver, HostsAndLiterals) {
  Resolver r = Resolver::fromTexts(
      "", "::1 h\n10.0.0.1 h other\n10.0.0.2 H\n2001:db8::1 six\n::ffff:10.0.0.3 mapped\n");
  Deadline soon = timeoutContext(std::chrono::seconds(5));
  const std::pair<std::string, std::string> rows[] = {
      {"h", "10.0.0.1 ::1"},
      {"H.", "10.0.0.1 ::1"},
      {"six", "2001:db8::1"},
      {"mapped", "10.0.0.3"},
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"nowhere", "lookup nowhere: no DNS server configured"},
  };
  for (const auto& [name, want] : rows) {
    Result<std::vector<Bytes>> got = r.lookupHost(name, soon);
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), want) << name;
  }
  Result<std::vector<std::string>> names = r.lookupAddr(*parseIP("10.0.0.1"), soon);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value, (std::vector<std::string>{"h", "other"}));
}

// The question of a query as "name type".
std::string question(const std::string& q) {
  Bytes m(q.begin(), q.end());
  Result<DnsName> n = decodeDNSName(m, 12);
  if (!n.ok() || m.size() < n.value.next + 2) return "?";
  return n.value.text + " " +
         dnsTypeName(static_cast<uint16_t>(m[n.value.next] << 8 | m[n.value.next + 1]));
}

// A zone as the fake server serves it: "name type" to the answers' RDATA;
// names absent are NXDOMAIN, present with other types NOERROR and empty.
DnsReply serveZone(const std::map<std::string, std::vector<std::string>>& zone,
                   const std::string& q, bool truncateUdp, bool tcp) {
  std::string key = question(q);
  std::string name = key.substr(0, key.find(' '));
  bool exists = false;
  for (const auto& [k, v] : zone) exists = exists || k.starts_with(name + " ");
  if (!exists) return {dnsReplyTo(q, 0, 3, 0, "")};
  auto it = zone.find(key);
  std::string answers;
  int n = 0;
  if (it != zone.end()) {
    uint16_t type = *dnsTypeCode(key.substr(key.find(' ') + 1));
    for (const std::string& rdata : it->second) {
      answers += dnsAnswer(type, 1, rdata);
      ++n;
    }
  }
  if (truncateUdp && !tcp) return {dnsReplyTo(q, 0x02, 0, 0, "")};
  return {dnsReplyTo(q, 0, 0, n, answers)};
}

// The questions a server saw, "u" or "t" before each when tcp, once it has
// seen as many as want lists: a question sent with one whose answer ended
// the lookup may still be on its way to the server.
std::string seenQuestions(const FakeDnsServer& server, const std::string& want, bool tcp) {
  size_t n = static_cast<size_t>(std::count(want.begin(), want.end(), '|'));
  test::waitUntil([&] { return server.seen().size() >= n; });
  std::string asked;
  for (const test::SeenQuery& s : server.seen())
    asked += (tcp ? std::string(s.tcp ? "t " : "u ") : std::string()) + question(s.bytes) + "|";
  return asked;
}

TEST(Resolver, ForwardOverDns) {
  const std::map<std::string, std::vector<std::string>> zone = {
      {"a.test. A", {std::string("\1\2\3\4", 4), std::string("\5\6\7\x08", 4)}},
      {"a.test. AAAA", {std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"}},
      {"v4.test. A", {std::string("\x09\x09\x09\x09", 4)}},
      {"h.s2. A", {std::string("\x0a\0\0\x01", 4)}},
      {"noaddr.test. TXT", {"\x01x"}},
  };
  struct Row {
    std::string name;
    bool truncate;
    bool directed;
    std::string want;
    std::string asked;  // the questions, "u" or "t" and the question each
  };
  const Row rows[] = {
      {"a.test", false, false, "1.2.3.4 5.6.7.8 2001:db8::1", "u a.test. A|u a.test. AAAA|"},
      {"v4.test", false, false, "9.9.9.9", "u v4.test. A|u v4.test. AAAA|"},
      {"x.test", false, false, "lookup x.test: no such host", "u x.test. A|u x.test. AAAA|"},
      {"noaddr.test", false, false, "lookup noaddr.test: no such host",
       "u noaddr.test. A|u noaddr.test. AAAA|"},
      {"h", false, false, "10.0.0.1", "u h.s1. A|u h.s1. AAAA|u h.s2. A|u h.s2. AAAA|"},
      // Both questions go out together; each truncated reply is asked again
      // over TCP, directed or not.
      {"v4.test", true, false, "9.9.9.9",
       "u v4.test. A|u v4.test. AAAA|t v4.test. A|t v4.test. AAAA|"},
      {"v4.test", true, true, "9.9.9.9",
       "u v4.test. A|u v4.test. AAAA|t v4.test. A|t v4.test. AAAA|"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + (r.truncate ? " truncated" : "") + (r.directed ? " directed" : ""));
    FakeDnsServer server(
        [&](const std::string& q, bool tcp) { return serveZone(zone, q, r.truncate, tcp); });
    ResolverConfig c;
    c.servers = {server.address()};
    c.timeoutSeconds = 30;  // the server answers every question: no repetition for a slow one
    c.search = {"s1", "s2"};
    Resolver resolver = Resolver::withConfig(c, {}, r.directed);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost(r.name, timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
    EXPECT_EQ(seenQuestions(server, r.asked, true), r.asked);
    std::vector<test::SeenQuery> seen = server.seen();
    if (r.truncate) {
      EXPECT_EQ(seen.at(0).bytes, seen.at(2).bytes);
      EXPECT_EQ(seen.at(1).bytes, seen.at(3).bytes);
    }
  }
}

// The wire form of an absolute name, for owners and RDATA of fixtures.
std::string wireName(const std::string& name) {
  Result<Bytes> b = encodeDNSName(name);
  return std::string(b.value.begin(), b.value.end());
}

// "owner CNAME target" or "owner A a.b.c.d" records, in order.
std::string answerSection(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    std::string owner = r.substr(0, r.find(' '));
    std::string rest = r.substr(r.find(' ') + 1);
    if (rest.starts_with("CNAME ")) {
      out += dnsAnswer(5, 1, wireName(rest.substr(6)), wireName(owner));
    } else {
      Bytes ip = *parseIP(rest.substr(2));
      out += dnsAnswer(1, 1, std::string(ip.end() - 4, ip.end()), wireName(owner));
    }
  }
  return out;
}

// A chain of n CNAME records from x.test to c<n>.test, which has 2.2.2.2.
std::vector<std::string> cnameChain(int n) {
  std::vector<std::string> out;
  std::string from = "x.test";
  for (int i = 1; i <= n; ++i) {
    std::string to = strf("c%d.test", i);
    out.push_back(from + " CNAME " + to);
    from = to;
  }
  out.push_back(from + " A 2.2.2.2");
  return out;
}

TEST(Resolver, KeepsOnlyAnswersForTheQuestion) {
  struct Row {
    std::string label;
    std::vector<std::string> records;  // the answer to "x.test A"
    std::string want;
  };
  const Row rows[] = {
      {"another name", {"other.test A 6.6.6.6"}, "lookup x.test: no such host"},
      {"mixed", {"other.test A 6.6.6.6", "X.Test A 1.1.1.1"}, "1.1.1.1"},
      {"chain",
       {"z.test A 3.3.3.3", "c2.TEST A 2.2.2.2", "x.test CNAME C1.test", "c1.test CNAME c2.test"},
       "2.2.2.2"},
      {"alias target not asked",
       {"x.test CNAME c1.test", "c2.test A 2.2.2.2"},
       "lookup x.test: no such host"},
      {"eight aliases", cnameChain(8), "2.2.2.2"},
      {"nine aliases", cnameChain(9), "lookup x.test: no such host"},
      {"alias loop", {"x.test CNAME x.test", "x.test A 1.1.1.1"}, "lookup x.test: no such host"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeDnsServer server([&](const std::string& q, bool) {
      if (!question(q).ends_with(" A")) return DnsReply{dnsReplyTo(q, 0, 0, 0, "")};
      return DnsReply{
          dnsReplyTo(q, 0, 0, static_cast<int>(r.records.size()), answerSection(r.records))};
    });
    ResolverConfig c;
    c.servers = {server.address()};
    c.timeoutSeconds = 30;  // the server answers every question
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost("x.test", timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
  }
}

TEST(Resolver, ServerFailures) {
  FakeDnsServer refusing(
      [](const std::string& q, bool) { return DnsReply{dnsReplyTo(q, 0, 5, 0, "")}; });
  FakeDnsServer good([](const std::string& q, bool) {
    return DnsReply{question(q).ends_with(" A")
                        ? dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1"))
                        : dnsReplyTo(q, 0, 0, 0, "")};
  });
  FakeDnsServer silent([](const std::string&, bool) { return DnsReply{"", true}; });
  // The wait per question is short only where it runs out; where a server
  // answers it only bounds a lost answer.
  struct Row {
    std::vector<std::string> servers;
    int timeoutSeconds;
    std::string want;
  };
  const Row rows[] = {
      {{refusing.address()}, 30, "lookup x.test: DNS server returned REFUSED"},
      {{refusing.address(), good.address()}, 30, "1.1.1.1"},
      {{silent.address()}, 1, "lookup x.test: connection timed out"},
      {{"::1"}, 30, "lookup x.test: address ::1: too many colons in address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.servers.front());
    ResolverConfig c;
    c.servers = r.servers;
    c.timeoutSeconds = r.timeoutSeconds;
    c.attempts = 1;
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost("x.test", timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
  }
}

// Two servers that never answer before one that does, each turn bounded by
// one second: a server that kept silent is asked last by the next round and
// the next lookup, so the silent ones cost their wait once. The questions of
// a name go out together, so each silent server sees both at once; a
// question the answering server leaves open costs its wait, and the other
// family's address is the answer.
TEST(Resolver, SilentServersAskedLast) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  struct Row {
    std::string name;
    bool silentFirst;      // else the answering server comes first
    std::string want;      // the addresses, or the error
    std::string first[3];  // HostAnswer::first of families 0, 4 and 6
    std::string unanswered;
    size_t silentAsked;  // questions each silent server saw
    // The lookup's deadline: long, where the counts of questions show that
    // no silent server was waited for twice; short where it cuts a wait.
    int deadlineMs;
  };
  const std::string no6 =
      "lookup quiet6.test: no answer to the AAAA question: connection timed out";
  const Row rows[] = {
      {"x.test", true, "1.1.1.1 2001:db8::1", {"1.1.1.1", "1.1.1.1", "2001:db8::1"}, "", 2, 30000},
      // The AAAA question gets the answering server's wait, cut to what is left.
      {"quiet6.test", true, "1.1.1.1", {"1.1.1.1", "1.1.1.1", no6}, no6, 2, 2500},
      {"x.test", false, "1.1.1.1 2001:db8::1", {"1.1.1.1", "1.1.1.1", "2001:db8::1"}, "", 0, 30000},
      {"7.2.0.192.in-addr.arpa", true, "a.test. a.test.", {}, "", 1, 30000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + (r.silentFirst ? " silent first" : ""));
    FakeDnsServer silent1([](const std::string&, bool) { return DnsReply{"", true}; });
    FakeDnsServer silent2([](const std::string&, bool) { return DnsReply{"", true}; });
    FakeDnsServer good([&](const std::string& q, bool) {
      std::string key = question(q);
      if (key == "quiet6.test. AAAA") return DnsReply{"", true};
      if (key.ends_with(" A")) return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1"))};
      if (key.ends_with(" AAAA")) return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(28, 1, v6))};
      return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(12, 1, wireName("a.test")))};
    });
    ResolverConfig c;
    c.servers = {silent1.address(), silent2.address(), good.address()};
    if (!r.silentFirst) c.servers = {good.address(), silent1.address(), silent2.address()};
    c.timeoutSeconds = 1;
    Resolver resolver = Resolver::withConfig(c, {}, true);
    if (r.name.ends_with(".arpa")) {
      std::string got;
      for (const char* ip : {"192.0.2.7", "192.0.2.7"}) {
        Result<std::vector<std::string>> names = resolver.lookupAddr(
            *parseIP(ip), timeoutContext(std::chrono::milliseconds(r.deadlineMs)));
        got += (names.ok() ? names.value.at(0) : names.err.str()) + " ";
      }
      EXPECT_EQ(got, r.want + " ");
    } else {
      Result<HostAnswer> got = resolver.lookupHostAnswer(
          r.name, timeoutContext(std::chrono::milliseconds(r.deadlineMs)));
      ASSERT_TRUE(got.ok()) << got.err.str();
      Result<std::vector<Bytes>> whole = got.value.whole();
      EXPECT_EQ(whole.ok() ? texts(whole.value) : whole.err.str(), r.want);
      EXPECT_EQ(got.value.unanswered().str(), r.unanswered);
      for (int i = 0; i < 3; ++i) {
        Result<Bytes> first = got.value.first(i == 0 ? 0 : 2 + 2 * i);
        EXPECT_EQ(first.ok() ? formatIP(first.value) : first.err.str(), r.first[i]) << i;
      }
    }
    EXPECT_EQ(silent1.seen().size(), r.silentAsked);
    EXPECT_EQ(silent2.seen().size(), r.silentAsked);
  }
}

// What a caller takes when a family went unanswered: the addresses that
// came; the unanswered question's error only where nothing came that the
// caller could use.
TEST(Resolver, FirstAddressOfAHalfAnswer) {
  const Error missing4 = Error::text("no A"), missing6 = Error::text("no AAAA");
  struct Row {
    std::vector<std::string> v4, v6;
    bool unanswered4, unanswered6;
    std::string want[3];  // families 0, 4 and 6; "" for none
    std::string whole;
  };
  const Row rows[] = {
      {{"10.0.0.1"}, {}, false, true, {"10.0.0.1", "10.0.0.1", "no AAAA"}, "10.0.0.1"},
      {{}, {}, false, true, {"no AAAA", "", "no AAAA"}, "no AAAA"},
      {{}, {"::1"}, true, false, {"::1", "no A", "::1"}, "::1"},
      {{}, {"::1"}, false, false, {"::1", "", "::1"}, "::1"},
      {{"10.0.0.1", "10.0.0.2"},
       {"::1"},
       false,
       false,
       {"10.0.0.1", "10.0.0.1", "::1"},
       "10.0.0.1 10.0.0.2 ::1"},
  };
  for (const Row& r : rows) {
    HostAnswer a;
    for (const std::string& ip : r.v4) a.v4.push_back(canonicalIPv4(ip));
    for (const std::string& ip : r.v6) a.v6.push_back(*parseIP(ip));
    if (r.unanswered4) a.unanswered4 = missing4;
    if (r.unanswered6) a.unanswered6 = missing6;
    for (int i = 0; i < 3; ++i) {
      Result<Bytes> got = a.first(i == 0 ? 0 : 2 + 2 * i);
      EXPECT_EQ(got.ok() ? (got.value.empty() ? "" : formatIP(got.value)) : got.err.str(),
                r.want[i])
          << texts(a.v4) << "|" << texts(a.v6) << " family " << i;
    }
    Result<std::vector<Bytes>> whole = a.whole();
    EXPECT_EQ(whole.ok() ? texts(whole.value) : whole.err.str(), r.whole);
  }
}

// One server that answers A and leaves AAAA open, in each way routers and
// firewalls do (or the other way round): the addresses that came are the
// answer, the open question costs only its own wait (each attempt asks it
// once more), and the lookup says which question went unanswered.
TEST(Resolver, HalfAnswers) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  enum class Open { kDropped, kServfail, kRefused };
  struct Row {
    std::string label;
    bool aaaaOpen;  // else the A question is the open one
    Open how;
    std::string want, unanswered;
    size_t openAsked;  // times the open question was asked
  };
  const std::string no6 = "lookup x.test: no answer to the AAAA question: ";
  const std::string no4 = "lookup x.test: no answer to the A question: ";
  const Row rows[] = {
      {"AAAA dropped", true, Open::kDropped, "1.1.1.1", no6 + "connection timed out", 2},
      {"AAAA SERVFAIL", true, Open::kServfail, "1.1.1.1", no6 + "DNS server returned SERVFAIL", 2},
      {"AAAA REFUSED", true, Open::kRefused, "1.1.1.1", no6 + "DNS server returned REFUSED", 2},
      {"A dropped", false, Open::kDropped, "2001:db8::1", no4 + "connection timed out", 2},
      {"A SERVFAIL", false, Open::kServfail, "2001:db8::1", no4 + "DNS server returned SERVFAIL",
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeDnsServer server([&](const std::string& q, bool) {
      bool a = question(q).ends_with(" A");
      if (a != r.aaaaOpen) {
        if (r.how == Open::kDropped) return DnsReply{"", true};
        return DnsReply{dnsReplyTo(q, 0, r.how == Open::kServfail ? 2 : 5, 0, "")};
      }
      return DnsReply{a ? dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1"))
                        : dnsReplyTo(q, 0, 0, 1, dnsAnswer(28, 1, v6))};
    });
    ResolverConfig c;
    c.servers = {server.address()};
    c.timeoutSeconds = 1;
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<HostAnswer> got =
        resolver.lookupHostAnswer("x.test", timeoutContext(std::chrono::seconds(30)));
    ASSERT_TRUE(got.ok()) << got.err.str();
    Result<std::vector<Bytes>> whole = got.value.whole();
    EXPECT_EQ(whole.ok() ? texts(whole.value) : whole.err.str(), r.want);
    EXPECT_EQ(got.value.unanswered().str(), r.unanswered);
    Result<std::vector<Bytes>> plain =
        resolver.lookupHost("x.test", timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(plain.ok() ? texts(plain.value) : plain.err.str(), r.want);
    size_t openAsked = 0;
    for (const test::SeenQuery& q : server.seen())
      openAsked += question(q.bytes).ends_with(r.aaaaOpen ? " AAAA" : " A");
    EXPECT_EQ(openAsked, 2 * r.openAsked);  // two lookups
  }
}

// Replies that come after their turn: held by the server until the client
// asks something more, then sent to the query they answer. Both questions
// of a name are out before either is answered, and a reply to the first
// attempt counts after the second has gone out, also from a server whose
// turn is over.
TEST(Resolver, LateRepliesCount) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  auto answer = [&](const std::string& q) {
    return question(q).ends_with(" A") ? dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1"))
                                       : dnsReplyTo(q, 0, 0, 1, dnsAnswer(28, 1, v6));
  };
  enum class Late { kUntilAAAA, kUntilAskedAgain, kUntilNextServer };
  struct Row {
    std::string label;
    Late how;
    std::string want;
  };
  const Row rows[] = {
      {"A answered once AAAA is asked", Late::kUntilAAAA, "1.1.1.1 2001:db8::1"},
      {"the first attempt answered when the second comes", Late::kUntilAskedAgain,
       "1.1.1.1 2001:db8::1"},
      {"a server answers once the next is asked", Late::kUntilNextServer, "1.1.1.1 2001:db8::1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::map<std::string, int> asked;  // the server thread's
    FakeDnsServer slow([&](const std::string& q, bool) {
      int n = ++asked[question(q)];
      DnsReply out{answer(q)};
      switch (r.how) {
        case Late::kUntilAAAA:
          out.hold = question(q).ends_with(" A");
          out.release = !out.hold;
          break;
        case Late::kUntilAskedAgain:
          out.hold = n == 1;
          out.release = out.silent = n > 1;
          break;
        case Late::kUntilNextServer: out.hold = true; break;
      }
      return out;
    });
    // Says nothing itself; only lets the first server's replies go.
    FakeDnsServer next([&](const std::string&, bool) {
      slow.releaseHeld();
      return DnsReply{"", true};
    });
    ResolverConfig c;
    c.servers = {slow.address()};
    if (r.how == Late::kUntilNextServer) c.servers.push_back(next.address());
    c.timeoutSeconds = 1;
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost("x.test", timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
  }
}

// An NXDOMAIN ends only the question it answers, as servers that deny one
// family give it: the other question's answer counts though it comes after
// (sent only once the client has read the NXDOMAIN), and a name fails only
// when no question found an address. Records inside an NXDOMAIN are never
// taken.
TEST(Resolver, NxdomainEndsOnlyItsQuestion) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  enum class How { kAnswer, kNx, kNxWithRecord, kEmpty, kSilent };
  struct Row {
    std::string label;
    How a, aaaa;
    bool nxFirst;  // the NXDOMAIN goes out first, the other reply once it was read
    std::string want;
  };
  const std::string gone = "lookup x.test: no such host";
  const Row rows[] = {
      {"AAAA NXDOMAIN before the A answer", How::kAnswer, How::kNx, true, "1.1.1.1"},
      {"A NXDOMAIN before the AAAA answer", How::kNx, How::kAnswer, true, "2001:db8::1"},
      {"an A record inside NXDOMAIN", How::kNxWithRecord, How::kNx, false, gone},
      {"an A record inside NXDOMAIN, AAAA empty", How::kNxWithRecord, How::kEmpty, false, gone},
      {"an A record inside NXDOMAIN, AAAA answered", How::kNxWithRecord, How::kAnswer, false,
       "2001:db8::1"},
      {"an AAAA record inside NXDOMAIN, A answered", How::kAnswer, How::kNxWithRecord, false,
       "1.1.1.1"},
      {"AAAA NXDOMAIN, A never answered", How::kSilent, How::kNx, false, gone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeDnsServer server([&](const std::string& q, bool) {
      bool a = question(q).ends_with(" A");
      std::string record = a ? dnsAnswer(1, 1, "\1\1\1\1") : dnsAnswer(28, 1, v6);
      DnsReply out;
      switch (a ? r.a : r.aaaa) {
        case How::kAnswer: out.bytes = dnsReplyTo(q, 0, 0, 1, record); break;
        case How::kNx: out.bytes = dnsReplyTo(q, 0, 3, 0, ""); break;
        case How::kNxWithRecord: out.bytes = dnsReplyTo(q, 0, 3, 1, record); break;
        case How::kEmpty: out.bytes = dnsReplyTo(q, 0, 0, 0, ""); break;
        case How::kSilent: out.silent = true; break;
      }
      if (r.nxFirst) {
        // The A question comes first: its reply is held, and the AAAA
        // question lets the NXDOMAIN go ahead of the answer.
        bool nx = (a ? r.a : r.aaaa) == How::kNx;
        if (a) {
          out.hold = true;
        } else {
          out.release = !nx;
          out.hold = !nx;
          out.releaseAfterRead = true;
        }
      }
      return out;
    });
    ResolverConfig c;
    c.servers = {server.address()};
    c.timeoutSeconds = 1;
    c.attempts = 1;
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost("x.test", timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
  }
}

// An owner is compared with the name asked as the wire has them: raw UTF-8
// bytes typed are the bytes the reply carries, ASCII letters match in either
// case and other bytes only as they are.
TEST(Resolver, OwnersAsTheWireHasThem) {
  struct Row {
    std::string asked, owner, want;
  };
  const Row rows[] = {
      {"caf\xc3\xa9.test", "caf\xc3\xa9.test", "1.1.1.1"},
      {"caf\xc3\xa9.test", "CAF\xc3\xa9.Test", "1.1.1.1"},
      {"caf\xc3\xa9.test", "caf\xc3\x89.test", "lookup caf\xc3\xa9.test: no such host"},
      {"a b.test", "a b.test", "1.1.1.1"},
      {"x.test", "X.TEST", "1.1.1.1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.asked + " / " + r.owner);
    FakeDnsServer server([&](const std::string& q, bool) {
      if (!question(q).ends_with(" A")) return DnsReply{dnsReplyTo(q, 0, 0, 0, "")};
      return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, "\1\1\1\1", wireName(r.owner)))};
    });
    ResolverConfig c;
    c.servers = {server.address()};
    c.timeoutSeconds = 30;  // the server answers every question
    Resolver resolver = Resolver::withConfig(c, {}, true);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost(r.asked, timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
  }
}

TEST(Resolver, ReverseOverDns) {
  FakeDnsServer server([](const std::string& q, bool) {
    std::string key = question(q);
    if (key == "7.2.0.192.in-addr.arpa. PTR")
      return DnsReply{dnsReplyTo(q, 0, 0, 1,
                                 dnsAnswer(12, 1,
                                           std::string("\x01"
                                                       "a\x04test\0",
                                                       8)))};
    if (key == "9.2.0.192.in-addr.arpa. PTR")
      return DnsReply{dnsReplyTo(
          q, 0, 0, 1, dnsAnswer(12, 1, wireName("a.test"), wireName("1.2.0.192.in-addr.arpa")))};
    if (key == "6.2.0.192.in-addr.arpa. PTR")  // no such name, yet a record
      return DnsReply{dnsReplyTo(q, 0, 3, 1, dnsAnswer(12, 1, wireName("a.test")))};
    if (key.ends_with("ip6.arpa. PTR"))
      return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(12, 1, std::string("\x02v6\0", 4)))};
    return DnsReply{dnsReplyTo(q, 0, 3, 0, "")};
  });
  ResolverConfig c;
  c.servers = {server.address()};
  c.timeoutSeconds = 30;  // the server answers every question
  Resolver resolver = Resolver::withConfig(c, "192.0.2.77 h.hosts\n", false);
  const std::pair<std::string, std::string> rows[] = {
      {"192.0.2.7", "a.test."}, {"192.0.2.77", "h.hosts"}, {"2001:db8::7", "v6."},
      {"192.0.2.8", ""},        {"192.0.2.9", ""},         {"192.0.2.6", ""},
  };
  for (const auto& [ip, want] : rows) {
    Result<std::vector<std::string>> got =
        resolver.lookupAddr(*parseIP(ip), timeoutContext(std::chrono::seconds(30)));
    ASSERT_TRUE(got.ok()) << ip << ": " << got.err.str();
    std::string text;
    for (const std::string& n : got.value) text += n;
    EXPECT_EQ(text, want) << ip;
  }
  std::string asked;
  for (const test::SeenQuery& s : server.seen()) asked += question(s.bytes) + "|";
  EXPECT_EQ(asked,
            "7.2.0.192.in-addr.arpa. PTR|"
            "7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa. PTR|"
            "8.2.0.192.in-addr.arpa. PTR|9.2.0.192.in-addr.arpa. PTR|"
            "6.2.0.192.in-addr.arpa. PTR|");
}

// ---- the hosts file ----

// hostsAddresses as text, both ways: the plain one and the one that looks
// for the name first.
std::string hostsLookup(const std::string& hosts, std::string_view name, bool plain,
                        size_t piece = SIZE_MAX, size_t maxLine = LineScanner::kMaxLine) {
  test::PieceReader in(hosts, piece);
  forceHostsPlainScan(plain);
  std::vector<Bytes> found = hostsAddresses(in, name, maxLine);
  forceHostsPlainScan(false);
  return texts(found);
}

TEST(Hosts, FirstLineOfEachFamilyWins) {
  struct Row {
    std::string hosts, name, want;
  };
  const Row rows[] = {
      {"10.0.0.1 h\n10.0.0.2 h\n::1 h\n::2 h\n", "h", "10.0.0.1 ::1"},
      {"::2 h\n10.0.0.2 x h\n", "h", "10.0.0.2 ::2"},
      {"10.0.0.1 Web.Example\n", "wEB.eXAMPLE.", "10.0.0.1"},
      {"10.0.0.1 h.\n", "h", ""},
      {"# 10.0.0.1 h\n10.0.0.2 x # h\n10.0.0.3 h#\n", "h", "10.0.0.3"},
      {"bad h\n10.0.0.300 h\n10.0.0.4\th\r\n", "h", "10.0.0.4"},
      {"10.0.0.1 hh\n10.0.0.2 h\n", "h", "10.0.0.2"},
      {"10.0.0.1 a\n10.0.0.9 h", "h", "10.0.0.9"},
      {"::ffff:10.0.0.5 h\n", "h", "10.0.0.5"},
      {"10.0.0.1 h\n", "", ""},
      {"10.0.0.1 a b\n", "a b", ""},
      {"10.0.0.1 a\n10.0.0.2 b\n", "a\n10.0.0.2 b", ""},
  };
  for (const Row& r : rows) {
    for (bool plain : {false, true}) {
      EXPECT_EQ(hostsLookup(r.hosts, r.name, plain), r.want)
          << r.hosts << " / " << r.name << (plain ? " plain" : "");
    }
  }
  TextReader in("10.0.0.1 a\n10.0.0.2 b c # d\n::ffff:10.0.0.2 e\n");
  EXPECT_EQ(hostsNames(in, *parseIP("10.0.0.2")), (std::vector<std::string>{"b", "c"}));
}

// A name near the top is answered from the first block, however large the
// file; one that is not there is looked for to the end.
TEST(Hosts, ReadingStopsAtTheAnswer) {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  while (hosts.size() < (17u << 20))
    hosts += "0.0.0.0 ads" + std::to_string(hosts.size()) + ".example\n";
  hosts += "192.0.2.9 last.example\n";
  for (bool plain : {false, true}) {
    forceHostsPlainScan(plain);
    test::CountingReader top(hosts);
    EXPECT_EQ(texts(hostsAddresses(top, "localhost")), "127.0.0.1 ::1");
    EXPECT_LE(top.handed, 64u << 10);
    test::CountingReader bottom(hosts);
    EXPECT_EQ(texts(hostsAddresses(bottom, "LAST.example")), "192.0.2.9");
    EXPECT_EQ(bottom.handed, hosts.size());
    test::CountingReader reverse(hosts);
    EXPECT_EQ(hostsNames(reverse, *parseIP("192.0.2.9")),
              (std::vector<std::string>{"last.example"}));
    forceHostsPlainScan(false);
  }
}

// The way that looks for the name first against the plain way, over random
// files read in pieces of every size around the block, with and without a
// final newline, and lines near the line limit.
TEST(Hosts, BothWaysAgree) {
  std::mt19937 rng(5501);
  const std::vector<std::string> names = {"a", "ab", "AB", "b.c", "host", "x"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto line = [&] {
    static const char* kAddresses[] = {"10.0.0.1",        "::1", "10.0.0.2", "2001:db8::2", "bad",
                                       "::ffff:10.0.0.3", "#"};
    std::string l = kAddresses[pick(7)];
    for (size_t k = pick(4); k > 0; --k) {
      l += " \t"[pick(2)];
      l += pick(3) == 0 ? names[pick(names.size())] : std::string(pick(40), "abcxH.#"[pick(7)]);
    }
    if (pick(5) == 0) l += "\r";
    return l;
  };
  const size_t pieces[] = {1, 3, 4095, 65535, 65536, 65537, 200000, SIZE_MAX};
  for (int round = 0; round < 40; ++round) {
    std::string hosts;
    size_t size = round % 4 == 0 ? 200000 : 3000;
    while (hosts.size() < size) hosts += line() + "\n";
    if (round % 2 == 1) hosts.pop_back();
    size_t maxLine = round % 5 == 0 ? 16 + pick(64) : LineScanner::kMaxLine;
    for (size_t piece : pieces) {
      if (size < 10000 && piece > 4095 && piece != SIZE_MAX) continue;
      for (const std::string& name : names) {
        EXPECT_EQ(hostsLookup(hosts, name, false, piece, maxLine),
                  hostsLookup(hosts, name, true, piece, maxLine))
            << "round " << round << " piece " << piece << " name " << name;
      }
    }
  }
}

// ---- resolv.conf, search and scoped servers ----

TEST(Resolver, ScopedServers) {
  struct Row {
    std::string text, want;  // address|scope, or "-"
  };
  const Row rows[] = {
      {"fe80::1%br0", "fe80::1|br0"},
      {"fe80::1%2", "fe80::1|2"},
      {"2001:db8::1", "2001:db8::1|"},
      {"10.0.0.1", "10.0.0.1|"},
      {"10.0.0.1%eth0", "-"},
      {"::ffff:10.0.0.1%eth0", "-"},
      {"fe80::1%", "-"},
      {"%br0", "-"},
      {"fe80::1%br0%x", "-"},
      {"fe80::1%br]0", "-"},
      {"fe80::1%a/b", "-"},
      {"fe80::1%abcdefghijklmno", "fe80::1|abcdefghijklmno"},
      {"fe80::1%abcdefghijklmnop", "-"},
      {"host%br0", "-"},
  };
  for (const Row& r : rows) {
    std::optional<ScopedIP> ip = parseScopedIP(r.text);
    EXPECT_EQ(ip ? formatIP(ip->address) + "|" + ip->scope : "-", r.want) << r.text;
  }
  ResolverConfig c = parseResolvConf(
      "nameserver fe80::1%br0\nnameserver 10.0.0.1%eth0\nnameserver fe80::2%3\n"
      "nameserver 192.0.2.1\n");
  EXPECT_EQ(c.servers,
            (std::vector<std::string>{"[fe80::1%br0]:53", "[fe80::2%3]:53", "192.0.2.1:53"}));
}

TEST(Resolver, ScopedSocketAddress) {
  Result<NetInterface> lo = interfaceByName("lo");
  if (!lo.ok()) GTEST_SKIP() << "no interface list here: " << lo.err.str();
  struct Row {
    std::string text;
    std::string want;  // the scope id, or the error
  };
  const Row rows[] = {
      {"fe80::1%lo", std::to_string(lo.value.index)},
      {"fe80::1%" + std::to_string(lo.value.index), std::to_string(lo.value.index)},
      {"2001:db8::1", "0"},
      {"fe80::1%kez-none0", "no such network interface \"kez-none0\""},
      {"fe80::1%999999", "no such network interface \"999999\""},
  };
  for (const Row& r : rows) {
    Result<SocketTarget> t = scopedSocketAddress(*parseScopedIP(r.text), 53);
    std::string got = t.err.str();
    if (t.ok()) {
      ASSERT_EQ(t.value.length, sizeof(sockaddr_in6)) << r.text;
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&t.value.address);
      EXPECT_EQ(a->sin6_family, AF_INET6);
      EXPECT_EQ(ntohs(a->sin6_port), 53);
      got = std::to_string(a->sin6_scope_id);
    }
    EXPECT_EQ(got, r.want) << r.text;
  }
  Result<SocketTarget> v4 = scopedSocketAddress(*parseScopedIP("192.0.2.1"), 53);
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4.value.length, sizeof(sockaddr_in));
}

// "." and bad search entries add no question, and a candidate that cannot
// be asked never becomes the error reported for the name typed.
TEST(Resolver, SearchEntriesThatAddNothing) {
  const std::string label64(64, 'l');
  struct Row {
    std::string search;  // the resolv.conf line
    std::string name, want, asked;
  };
  const Row rows[] = {
      {"search .", "nx", "lookup nx: no such host", "nx. A|nx. AAAA|"},
      {"search a.test .", "nx", "lookup nx: no such host",
       "nx.a.test. A|nx.a.test. AAAA|nx. A|nx. AAAA|"},
      {"domain .", "nx", "lookup nx: no such host", "nx. A|nx. AAAA|"},
      {"search a..b " + label64 + " good", "h", "10.0.0.7", "h.good. A|h.good. AAAA|"},
      {"search a..b", "nx", "lookup nx: no such host", "nx. A|nx. AAAA|"},
      {"search " + label64, "nx", "lookup nx: no such host", "nx. A|nx. AAAA|"},
      {"search .", "a..b", "lookup a..b: invalid DNS label in \"a..b\"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.search + " / " + r.name);
    FakeDnsServer fresh([](const std::string& q, bool) {
      if (question(q) == "h.good. A")
        return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(1, 1, std::string("\x0a\0\0\x07", 4)))};
      return DnsReply{dnsReplyTo(q, 0, 3, 0, "")};
    });
    ResolverConfig c = parseResolvConf(r.search + "\n");
    c.servers = {fresh.address()};
    c.timeoutSeconds = 30;  // the server answers every question
    Resolver resolver = Resolver::withConfig(c, "", false);
    Result<std::vector<Bytes>> got =
        resolver.lookupHost(r.name, timeoutContext(std::chrono::seconds(30)));
    EXPECT_EQ(got.ok() ? texts(got.value) : got.err.str(), r.want);
    EXPECT_EQ(seenQuestions(fresh, r.asked, false), r.asked);
  }
}

// ---- a run's reverse names ----

TEST(ReverseNames, EachAddressAskedOnce) {
  std::vector<std::string> asked;
  ReverseNames names([&](ByteView ip) -> Result<std::vector<std::string>> {
    asked.push_back(formatIP(ip));
    if (formatIP(ip) == "192.0.2.1") return std::vector<std::string>{"one.test.", "other."};
    if (formatIP(ip) == "192.0.2.2") return Error::text("lookup failed");
    return std::vector<std::string>{};
  });
  std::string shown;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.1", "192.0.2.2",
                         "192.0.2.3", "192.0.2.1"}) {
    std::optional<std::string> n = names.first(*parseIP(ip));
    shown += (n ? *n : "-") + " ";
  }
  EXPECT_EQ(shown, "one.test - - one.test - - one.test ");
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
}

// Through the resolver: a DNS server sees one question per address.
TEST(ReverseNames, OneQuestionPerAddress) {
  FakeDnsServer server([](const std::string& q, bool) {
    if (question(q) == "7.2.0.192.in-addr.arpa. PTR")
      return DnsReply{dnsReplyTo(q, 0, 0, 1, dnsAnswer(12, 1, wireName("a.test")))};
    return DnsReply{dnsReplyTo(q, 0, 3, 0, "")};
  });
  ResolverConfig c;
  c.servers = {server.address()};
  c.timeoutSeconds = 30;  // the server answers every question
  Resolver resolver = Resolver::withConfig(c, "192.0.2.77 h.hosts\n", false);
  ReverseNames names([&](ByteView ip) {
    return resolver.lookupAddr(ip, timeoutContext(std::chrono::seconds(30)));
  });
  std::string shown;
  for (int round = 0; round < 3; ++round)
    for (const char* ip : {"192.0.2.7", "192.0.2.8", "192.0.2.77"}) {
      std::optional<std::string> n = names.first(*parseIP(ip));
      shown += (n ? *n : "-") + " ";
    }
  EXPECT_EQ(shown, "a.test - h.hosts a.test - h.hosts a.test - h.hosts ");
  std::string asked;
  for (const test::SeenQuery& s : server.seen()) asked += question(s.bytes) + "|";
  EXPECT_EQ(asked, "7.2.0.192.in-addr.arpa. PTR|8.2.0.192.in-addr.arpa. PTR|");
}

}  // namespace
}  // namespace kez
