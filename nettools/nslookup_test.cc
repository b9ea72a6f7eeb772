#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nettools/dns_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;

class NslookupTest : public test::CliTest {};

NAMESPACE_TEST_F(NslookupTest, Usage) {
  checkCases({
      {{"nslookup"}, "", "", "nslookup: expected NAME [SERVER]\n", 1},
      {{"nslookup", "a", "b", "c"}, "", "", "nslookup: expected NAME [SERVER]\n", 1},
      {{"nslookup", "a.test", "::1"},
       "",
       "",
       "nslookup: lookup a.test: address ::1: too many colons in address\n",
       1},
  });
}

// A server that reads every query and never answers: the five-second bound
// ends the lookup.
NAMESPACE_TEST_F(NslookupTest, SilentServer) {
  test::FakeDnsServer silent([](const std::string&, bool) { return test::DnsReply{"", true}; });
  test::RunResult got = kez({"nslookup", "a.test", silent.address()});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "nslookup: lookup a.test: connection timed out\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_FALSE(silent.seen().empty());
}

NAMESPACE_TEST_F(NslookupTest, AgainstZoneServer) {
  test::NetNamespaceOptions o;
  o.hosts = "127.0.0.1\tlocalhost\n192.0.2.77 h.hosts\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  std::optional<test::DnsZoneServer> zone =
      test::DnsZoneServer::start(*ns, dir(), test::testZoneRecords());
  if (!zone) return;
  const std::string a = "Name:\ta.test\nAddress:\t192.0.2.7\n";
  checkCases(
      {
          {{"nslookup", "a.test", "127.0.0.1"}, "", a, "", 0},
          {{"nslookup", "a.test"}, "", a, "", 0},
          {{"nslookup", "a.test", "127.0.0.1:53"}, "", a, "", 0},
          {{"nslookup", "A.Test."}, "", "Name:\tA.Test.\nAddress:\t192.0.2.7\n", "", 0},
          {{"nslookup", "h.hosts"}, "", "Name:\th.hosts\nAddress:\t192.0.2.77\n", "", 0},
          {{"nslookup", "h.hosts", "127.0.0.1"},
           "",
           "",
           "nslookup: lookup h.hosts: no such host\n",
           1},
          {{"nslookup", "x.nx.test", "127.0.0.1"},
           "",
           "",
           "nslookup: lookup x.nx.test: no such host\n",
           1},
      },
      ns->join());
  // No options: -x is the name looked up.
  test::RunResult dash = kez({"nslookup", "-x", "127.0.0.1"}, ns->join());
  EXPECT_EQ(dash.out, "");
  EXPECT_TRUE(dash.err.starts_with("nslookup: lookup -x: ")) << dash.err;
  EXPECT_EQ(dash.status, 1);
}

// A server reached by its link-local address and scope, from resolv.conf
// and from the command lines of nslookup and dig.
NAMESPACE_TEST_F(NslookupTest, LinkLocalServerWithItsScope) {
  test::NetNamespaceOptions o;
  o.resolvConf = "nameserver fe80::1%lo\nsearch .\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  test::RunResult added = kez({"ip", "addr", "add", "fe80::1/64", "dev", "lo"}, ns->join());
  ASSERT_EQ(added.status, 0) << added.err;
  std::vector<std::string> records = test::testZoneRecords();
  records.push_back("--listen-address=fe80::1");
  std::optional<test::DnsZoneServer> zone = test::DnsZoneServer::start(*ns, dir(), records);
  if (!zone) return;
  const std::string a = "Name:\ta.test\nAddress:\t192.0.2.7\n";
  const std::string missing =
      "nslookup: lookup a.test: address [fe80::1%kez-none0]:53: "
      "no such network interface \"kez-none0\"\n";
  checkCases(
      {
          {{"nslookup", "a.test"}, "", a, "", 0},
          {{"nslookup", "a.test", "fe80::1%lo"}, "", a, "", 0},
          {{"nslookup", "a.test", "fe80::1%1"}, "", a, "", 0},
          {{"nslookup", "a.test", "[fe80::1%lo]:53"}, "", a, "", 0},
          {{"nslookup", "a.test", "fe80::1%kez-none0"}, "", "", missing, 1},
          {{"dig", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
          {{"dig", "@fe80::1%lo", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
          {{"dig", "@[fe80::1%lo]:53", "a.test", "+short"}, "", "192.0.2.7\n", "", 0},
          {{"dig", "@fe80::1%kez-none0", "a.test"},
           "",
           "",
           "dig: address [fe80::1%kez-none0]:53: no such network interface \"kez-none0\"\n",
           1},
      },
      ns->join());
}

// Servers of resolv.conf that never answer, before or after the one that
// does (a fake on 127.0.0.1:53 of the test's namespace: h.test has both
// families, quiet6.test never gets an answer to AAAA, quiet4.test none to
// A). A server that kept silent is asked last by the next round, and a
// question that no server answers is named after what the other found.
NAMESPACE_TEST_F(NslookupTest, SilentServers) {
  const std::string silentFirst =
      "nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver 127.0.0.1\n";
  const std::string answeringFirst =
      "nameserver 127.0.0.1\nnameserver 127.0.0.2\nnameserver 127.0.0.3\n";
  const std::string both = "Name:\th.test\nAddress:\t192.0.2.7\nAddress:\t2001:db8::7\n";
  struct Row {
    std::string resolvConf, name, out, err;
    int status;
  };
  const Row rows[] = {
      {silentFirst, "h.test", both, "", 0},
      {answeringFirst, "h.test", both, "", 0},
      {silentFirst, "quiet6.test", "Name:\tquiet6.test\nAddress:\t192.0.2.7\n",
       "nslookup: lookup quiet6.test: no answer to the AAAA question: connection timed out\n", 1},
      {"nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "quiet4.test",
       "Name:\tquiet4.test\nAddress:\t2001:db8::7\n",
       "nslookup: lookup quiet4.test: no answer to the A question: connection timed out\n", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.resolvConf + r.name);
    test::NetNamespaceOptions o;
    o.resolvConf = r.resolvConf;
    std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
    if (!ns) return;
    test::InNetNamespace inside(*ns);
    auto silent = [](const std::string&, bool) { return test::DnsReply{"", true}; };
    test::FakeDnsServer silent2(silent, 0x7f000002, 53), silent3(silent, 0x7f000003, 53);
    test::FakeDnsServer answering(
        [](const std::string& q, bool) {
          bool aaaa = q[q.size() - 3] == 28;  // the low byte of QTYPE
          if (q.find(aaaa ? "quiet6" : "quiet4", 12) != std::string::npos)
            return test::DnsReply{"", true};
          std::string rdata =
              aaaa ? std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07"
                   : std::string("\xc0\x00\x02\x07", 4);
          return test::DnsReply{
              test::dnsReplyTo(q, 0, 0, 1, test::dnsAnswer(aaaa ? 28 : 1, 1, rdata))};
        },
        INADDR_LOOPBACK, 53);
    test::RunResult got = kez({"nslookup", r.name}, ns->join());
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
  }
}

// One server on 127.0.0.1:53 of the test's namespace, under the default
// options, as routers, firewalls and loaded resolvers answer: AAAA dropped,
// SERVFAIL or REFUSED (the A address is printed, then the open question is
// named, status 1); replies late by a whole attempt (the server answers the
// first query only once the client asks again); a reply too large for UDP
// (truncated, then 40 addresses over TCP, also when nslookup is given the
// server); an owner name of raw UTF-8 bytes.
NAMESPACE_TEST_F(NslookupTest, ServersAsTheyAnswer) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), {});
  if (!ns) return;
  test::InNetNamespace inside(*ns);
  std::map<std::string, int> asked;  // the server thread's
  test::FakeDnsServer server(
      [&](const std::string& q, bool tcp) {
        bool aaaa = q[q.size() - 3] == 28;  // the low byte of QTYPE
        auto has = [&](const char* label) { return q.find(label, 12) != std::string::npos; };
        int n = ++asked[q];  // by ID too: each run asks anew
        std::string a = test::dnsAnswer(1, 1, std::string("\xc0\x00\x02\x07", 4));
        std::string a6 = test::dnsAnswer(
            28, 1, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07");
        if (has("many")) {
          if (aaaa) return test::DnsReply{test::dnsReplyTo(q, 0, 0, 0, "")};
          if (!tcp) return test::DnsReply{test::dnsReplyTo(q, 0x02, 0, 0, "")};
          std::string all;
          for (int i = 1; i <= 40; ++i)
            all += test::dnsAnswer(1, 1, std::string("\xc6\x33\x64", 3) + static_cast<char>(i));
          return test::DnsReply{test::dnsReplyTo(q, 0, 0, 40, all)};
        }
        if (aaaa && (has("drop6") || has("fail6") || has("refuse6"))) {
          if (has("drop6")) return test::DnsReply{"", true};
          return test::DnsReply{test::dnsReplyTo(q, 0, has("fail6") ? 2 : 5, 0, "")};
        }
        test::DnsReply out{test::dnsReplyTo(q, 0, 0, 1, aaaa ? a6 : a)};
        if (has("slow")) {
          out.hold = n == 1;
          out.release = out.silent = n > 1;
        }
        return out;
      },
      INADDR_LOOPBACK, 53);
  const std::string a = "Address:\t192.0.2.7\n";
  const std::string both = a + "Address:\t2001:db8::7\n";
  std::string many;
  for (int i = 1; i <= 40; ++i) many += "Address:\t198.51.100." + std::to_string(i) + "\n";
  auto msg = [](const std::string& name, const std::string& why) {
    return "nslookup: lookup " + name + ": no answer to the AAAA question: " + why + "\n";
  };
  checkCases(
      {
          {{"nslookup", "drop6.test"},
           "",
           "Name:\tdrop6.test\n" + a,
           msg("drop6.test", "connection timed out"),
           1},
          {{"nslookup", "fail6.test", "127.0.0.1"},
           "",
           "Name:\tfail6.test\n" + a,
           msg("fail6.test", "DNS server returned SERVFAIL"),
           1},
          {{"nslookup", "refuse6.test"},
           "",
           "Name:\trefuse6.test\n" + a,
           msg("refuse6.test", "DNS server returned REFUSED"),
           1},
          {{"nslookup", "slow.test"}, "", "Name:\tslow.test\n" + both, "", 0},
          {{"nslookup", "many.test", "127.0.0.1"}, "", "Name:\tmany.test\n" + many, "", 0},
          {{"nslookup", "many.test"}, "", "Name:\tmany.test\n" + many, "", 0},
          {{"nslookup", "caf\xc3\xa9.test", "127.0.0.1"},
           "",
           "Name:\tcaf\xc3\xa9.test\n" + both,
           "",
           0},
      },
      ns->join());
}

// A hosts file far larger than a block: the first line and the last are
// found alike.
NAMESPACE_TEST_F(NslookupTest, LargeHostsFile) {
  test::NetNamespaceOptions o;
  o.hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (int i = 0; o.hosts.size() < (17u << 20); ++i)
    o.hosts += "0.0.0.0 ads" + std::to_string(i) + ".example.test\n";
  o.hosts += "192.0.2.99 last.example.test";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  checkCases(
      {
          {{"nslookup", "localhost"},
           "",
           "Name:\tlocalhost\nAddress:\t127.0.0.1\nAddress:\t::1\n",
           "",
           0},
          {{"nslookup", "Last.Example.Test"},
           "",
           "Name:\tLast.Example.Test\nAddress:\t192.0.2.99\n",
           "",
           0},
          {{"nslookup", "ads7.example.test"},
           "",
           "Name:\tads7.example.test\nAddress:\t0.0.0.0\n",
           "",
           0},
      },
      ns->join());
}

}  // namespace
}  // namespace kez
