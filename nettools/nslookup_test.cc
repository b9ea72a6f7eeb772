#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kez
