/*
 * Drives the ip command end to end in private namespaces, then its helpers directly. The address
 * tests change lo and read it back through listings, so within a test each command depends on the
 * state left by earlier ones. AddressMessages stops one step sooner and prints the netlink
 * requests planAddressChange builds instead of sending them. The helper tests fix the rules
 * underneath: how prefix lengths are counted, which scope an address gets, and how words and
 * numbers are matched.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "netconfig/ip.h"
#include "netconfig/ip_fixture.h"
#include "netconfig/ip_literal.h"
#include "netconfig/netconfig_applets.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using namespace iptest;
using test::CliTest;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;

class IpTest : public CliTest {
 protected:
  // A fresh namespace of the test; the runs there keep the seccomp filter
  // in every build, so no lookup may open another kind of socket.
  std::optional<NetNamespace> ns(bool loopbackUp = true) {
    return NetNamespace::make(dir(), {.loopbackUp = loopbackUp});
  }
  static RunOptions filtered(const NetNamespace& n) { return n.join({.keepFilter = true}); }
};

NAMESPACE_TEST_F(IpTest, FrontEnd) {
  const std::string missing = "ip: missing object (expected addr, link, neigh, route, or rule)\n";
  // The invalid command X makes the error name the object chosen, which shows how its word was
  // resolved: "r" is route, which comes before rule, so rule needs "ru". An unrecognized dash word
  // such as "-s" is taken as the object, and after "--" so is "-4". "addresses" fails because the
  // typed word must begin the name, not the reverse.
  checkCases({
      {{"ip"}, "", "", missing, 1},
      {{"ip", "-4", "-6", "-c", "-color", "-c=always", "-color=never", "--"}, "", "", missing, 1},
      {{"ip", "-s", "link"}, "", "", "ip: unknown object \"-s\"\n", 1},
      {{"ip", "-h"}, "", "", "ip: unknown object \"-h\"\n", 1},
      {{"ip", "--", "-4"}, "", "", "ip: unknown object \"-4\"\n", 1},
      {{"ip", "addresses"}, "", "", "ip: unknown object \"addresses\"\n", 1},
      {{"ip", "-colorful", "a"}, "", "", "ip: unknown object \"-colorful\"\n", 1},
      {{"ip", ""}, "", "", "ip: unknown object \"\"\n", 1},
      // A short object word means the earliest object it begins.
      {{"ip", "a", "X"}, "", "", "ip: unknown address command \"X\"\n", 1},
      {{"ip", "r", "X"}, "", "", "ip: unknown route command \"X\"\n", 1},
      {{"ip", "ru", "X"}, "", "", "ip: unknown rule command \"X\"\n", 1},
      {{"ip", "neighbour", "X"}, "", "", "ip: unknown neighbor command \"X\"\n", 1},
      {{"ip", "l", "X"}, "", "", "ip: unknown link command \"X\"\n", 1},
      {{"ip", "--help"}, "", std::string(kIpHelp) + "\n", "", 0},
      {{"ip", "a", "--help"}, "", std::string(kIpHelp) + "\n", "", 0},
  });
}

NAMESPACE_TEST_F(IpTest, AddressCommandErrors) {
  std::optional<NetNamespace> n = ns();
  if (!n) return;
  // The usage text spells out "del" even when "d" was typed, and "dev" must stand in its place in
  // lower case. A zone such as %lo is refused. An unknown device gives one message when changing
  // an address and another when listing, so both are fixed here.
  checkCases(
      {
          {{"ip", "addr", "rem", "192.0.2.5/24", "dev", "lo"},
           "",
           "",
           "ip: unknown address command \"rem\"\n",
           1},
          {{"ip", "-6", "addr", "add", "10.0.0.5/24", "dev", "lo"},
           "",
           "",
           "ip: address has the wrong address family\n",
           1},
          {{"ip", "-4", "a", "a", "::1", "dev", "lo"},
           "",
           "",
           "ip: address has the wrong address family\n",
           1},
          {{"ip", "addr", "add", "10.0.0.5/24", "dev", "lo", "label", "x"},
           "",
           "",
           "ip: usage: ip addr add ADDRESS dev IFACE\n",
           1},
          {{"ip", "addr", "d", "10.0.0.5/24", "lo"},
           "",
           "",
           "ip: usage: ip addr del ADDRESS dev IFACE\n",
           1},
          {{"ip", "addr", "add", "10.0.0.5/24", "DEV", "lo"},
           "",
           "",
           "ip: usage: ip addr add ADDRESS dev IFACE\n",
           1},
          {{"ip", "addr", "add", "10.0.0.5/33", "dev", "lo"},
           "",
           "",
           "ip: invalid address \"10.0.0.5/33\"\n",
           1},
          {{"ip", "addr", "add", "::ffff:10.0.0.7/100", "dev", "lo"},
           "",
           "",
           "ip: invalid address \"::ffff:10.0.0.7/100\"\n",
           1},
          {{"ip", "addr", "add", "10.0.0.5/x", "dev", "lo"},
           "",
           "",
           "ip: invalid address \"10.0.0.5/x\"\n",
           1},
          {{"ip", "addr", "add", "fe80::1%lo", "dev", "lo"},
           "",
           "",
           "ip: invalid address \"fe80::1%lo\"\n",
           1},
          {{"ip", "addr", "add", "10.0.0.5/24", "dev", "nosuch"},
           "",
           "",
           "ip: device \"nosuch\": no such network interface\n",
           1},
          {{"ip", "addr", "show", "lo"}, "", "", "ip: expected 'dev IFACE'\n", 1},
          {{"ip", "a", "l", "dev", "lo", "x"}, "", "", "ip: expected 'dev IFACE'\n", 1},
          {{"ip", "addr", "show", "dev", "nosuch"},
           "",
           "",
           "ip: device \"nosuch\" does not exist\n",
           1},
      },
      filtered(*n));
}

NAMESPACE_TEST_F(IpTest, AddressesOnADownLoopback) {
  std::optional<NetNamespace> n = ns(false);
  if (!n) return;
  const RunOptions o = filtered(*n);
  const std::string header = "1: lo: <LOOPBACK> mtu 65536 state DOWN\n";
  RunResult r = kez({"ip", "addr", "add", "192.0.2.5/24", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  r = linked("ip", {"address", "add", "2001:db8::5/64", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  const std::string all = header + "    inet 192.0.2.5/24 scope global lo\n" +
                          "    inet6 2001:db8::5/64 scope global lo\n";
  // Colour options leave the text unchanged, and of several family options the last wins: "-6 -4"
  // lists only IPv4.
  checkCases(
      {
          {{"ip", "addr", "show", "dev", "lo"}, "", all, "", 0},
          {{"ip", "a"}, "", all, "", 0},
          {{"ip", "-c=always", "a"}, "", all, "", 0},
          {{"ip", "-color", "a"}, "", all, "", 0},
          {{"ip", "address", "lst"}, "", all, "", 0},
          {{"ip", "-6", "a"}, "", header + "    inet6 2001:db8::5/64 scope global lo\n", "", 0},
          {{"ip", "-6", "-4", "a", "s"},
           "",
           header + "    inet 192.0.2.5/24 scope global lo\n",
           "",
           0},
      },
      o);
  r = kez({"ip", "addr", "add", "192.0.2.5/24", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "ip: file exists\n", 1})) << r;
  r = kez({"ip", "addr", "remove", "192.0.2.5/24", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  r = kez({"ip", "addr", "del", "2001:db8::5/64", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  // With no address left, the interface still gets its header line.
  r = kez({"ip", "-4", "a"}, o);
  EXPECT_EQ(r, (RunResult{header, "", 0})) << r;
  // Deleting an address twice fails with the kernel's EADDRNOTAVAIL, so a missing address is an
  // error and not a silent success.
  r = kez({"ip", "addr", "del", "192.0.2.5/24", "dev", "lo"}, o);
  EXPECT_EQ(r.err, "ip: cannot assign requested address\n") << r;
  EXPECT_EQ(r.status, 1);
  // A full standard output is a write error.
  r = kez({"ip", "a"}, {.stdoutFile = "/dev/full", .joinNamespaces = o.joinNamespaces});
  EXPECT_EQ(r.err, "ip: write /dev/stdout: no space left on device\n") << r;
  EXPECT_EQ(r.status, 1);
}

NAMESPACE_TEST_F(IpTest, AddressMessages) {
  std::optional<NetNamespace> n = ns();
  if (!n) return;
  // Runs inside the namespace because "dev lo" must resolve to an interface index, which is 1
  // here. Results come back through standard output and the return value, so the comparison
  // happens outside; the first command that fails to parse ends the run with 1.
  RunResult r = n->run([] {
    const std::vector<std::vector<std::string>> commands = {
        {"add", "10.0.0.5/24", "dev", "lo"},    {"add", "10.0.0.5", "dev", "lo"},
        {"del", "10.0.0.5/8", "dev", "lo"},     {"remove", "::ffff:10.0.0.5", "dev", "lo"},
        {"a", "2001:db8::1/64", "dev", "lo"},   {"add", "127.0.0.2/8", "dev", "lo"},
        {"add", "169.254.1.1/16", "dev", "lo"}, {"add", "fe80::1/64", "dev", "lo"},
        {"del", "127.0.0.2/8", "dev", "lo"},    {"add", "::ffff:10.0.0.5/24", "dev", "lo"},
    };
    for (const auto& words : commands) {
      Result<NetlinkChange> c = planAddressChange(0, words);
      if (!c.ok()) return 1;
      printf("%d %#x %s\n", c.value.type, c.value.flags, hex(c.value.payload).c_str());
    }
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out,
            // ifaddrmsg {2, 24, 0, 0, 1}, IFA_LOCAL, then IFA_ADDRESS, host bits kept.
            "20 0x605 0218000001000000"
            "080002000a000005"
            "080001000a000005\n"
            "20 0x605 0220000001000000"
            "080002000a000005"
            "080001000a000005\n"
            "21 0x5 0208000001000000"
            "080002000a000005"
            "080001000a000005\n"
            "21 0x5 0220000001000000"
            "080002000a000005"
            "080001000a000005\n"
            "20 0x605 0a40000001000000"
            "1400020020010db8000000000000000000000001"
            "1400010020010db8000000000000000000000001\n"
            // Scope host (0xfe) and link (0xfd) on a new address, none to delete.
            "20 0x605 020800fe01000000"
            "080002007f000002"
            "080001007f000002\n"
            "20 0x605 021000fd01000000"
            "08000200a9fe0101"
            "08000100a9fe0101\n"
            "20 0x605 0a4000fd01000000"
            "14000200fe800000000000000000000000000001"
            "14000100fe800000000000000000000000000001\n"
            "21 0x5 0208000001000000"
            "080002007f000002"
            "080001007f000002\n"
            // An IPv4-mapped address goes out as IPv4, its length counted so.
            "20 0x605 0218000001000000"
            "080002000a000005"
            "080001000a000005\n");
}

// An IPv4-mapped address is IPv4 however it is written: its length counts
// in 32 bits, and a longer one is refused before anything is sent.
TEST(IpHelpers, AddressLengthsByFamily) {
  struct Row {
    const char* text;
    uint8_t family;    // asked for
    const char* want;  // "FAMILY ADDRESS/LENGTH" or the error
  };
  const Row rows[] = {
      {"::ffff:10.0.0.7/100", 0, "invalid address \"::ffff:10.0.0.7/100\""},
      {"::ffff:10.0.0.7/33", 0, "invalid address \"::ffff:10.0.0.7/33\""},
      {"::ffff:10.0.0.7/32", 0, "2 10.0.0.7/32"},
      {"::ffff:10.0.0.7/24", 0, "2 10.0.0.7/24"},
      {"::FFFF:0a00:0007/8", 0, "2 10.0.0.7/8"},
      {"::ffff:10.0.0.7", 0, "2 10.0.0.7/32"},
      {"::ffff:10.0.0.7/24", 10, "address has the wrong address family"},
      {"10.0.0.7/33", 0, "invalid address \"10.0.0.7/33\""},
      {"10.0.0.7/32", 4, "2 10.0.0.7/32"},
      // IPv4-compatible and other IPv6 addresses count in 128 bits.
      {"::10.0.0.7/100", 0, "10 ::a00:7/100"},
      {"2001:db8::1/128", 0, "10 2001:db8::1/128"},
      {"2001:db8::1/129", 0, "invalid address \"2001:db8::1/129\""},
  };
  for (const Row& r : rows) {
    // Rows write 4 for IPv4, which is replaced by the constant parseAddress expects; 0 and 10 pass
    // unchanged.
    Result<ParsedAddress> a = parseAddress(r.text, r.family == 4 ? kFamilyIPv4 : r.family);
    // Success and failure become one string, so a row that wrongly succeeds shows its result
    // beside the expected error.
    std::string got = a.ok() ? std::to_string(a.value.family) + " " + formatIP(a.value.address) +
                                   "/" + std::to_string(a.value.prefixLength)
                             : a.err.str();
    EXPECT_EQ(got, r.want) << r.text;
  }
}

// A second loopback address sits beside 127.0.0.1/8 only with its scope.
NAMESPACE_TEST_F(IpTest, SecondLoopbackAddress) {
  std::optional<NetNamespace> n = ns();
  if (!n) return;
  const RunOptions o = filtered(*n);
  RunResult r = kez({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  r = kez({"ip", "-4", "addr", "show", "dev", "lo"}, o);
  // Searching for both lines as one string also checks that they are adjacent, in order, and both
  // of scope host.
  EXPECT_NE(r.out.find("    inet 127.0.0.1/8 scope host lo\n    inet 127.0.0.2/8 scope host lo\n"),
            std::string::npos)
      << r;
  // The delete request carries scope 0, as AddressMessages shows, and the kernel still finds the
  // host-scope address.
  r = kez({"ip", "addr", "del", "127.0.0.2/8", "dev", "lo"}, o);
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
}

TEST(IpHelpers, ScopeFamilyAndFlags) {
  const std::pair<const char*, const char*> scopes[] = {
      {"127.1.2.3", "host"}, {"::1", "host"},        {"169.254.1.1", "link"},
      {"fe80::1", "link"},   {"224.0.0.5", "link"},  {"ff02::1", "link"},
      {"ff05::1", "global"}, {"10.0.0.1", "global"}, {"224.0.1.1", "global"},
      {"febf::1", "link"},   {"fec0::1", "global"},  {"::ffff:127.0.0.1", "host"},
  };
  for (const auto& [address, scope] : scopes) {
    EXPECT_EQ(ipScope(*parseIP(address)), scope) << address;
    EXPECT_EQ(ipScope(ipBytesForFamily(*parseIP(address), familyOfIP(*parseIP(address)))), scope)
        << address;
  }
  // 0x40 is set but has no name in the output, as the next check shows on its own; the other bits
  // print in ascending order.
  EXPECT_EQ(interfaceFlags(0x1 | 0x2 | 0x8 | 0x10 | 0x40 | 0x1000),
            "UP,BROADCAST,LOOPBACK,POINTOPOINT,MULTICAST");
  EXPECT_EQ(interfaceFlags(0x40), "");
  // Widening puts the four bytes behind ten zeros and ffff. What cannot be converted, such as ::1
  // to IPv4 or three bytes to IPv6, gives empty bytes.
  EXPECT_EQ(ipBytesForFamily(Bytes{1, 2, 3, 4}, 10),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_EQ(ipBytesForFamily(*parseIP("::1"), 2), Bytes{});
  EXPECT_EQ(ipBytesForFamily(Bytes{1, 2, 3}, 10), Bytes{});
  // A typed word matches if it begins one of the names; a longer word, an empty one or another
  // case does not.
  EXPECT_TRUE(ipMatches("ro", {"address", "route"}));
  EXPECT_FALSE(ipMatches("routes", {"route"}));
  EXPECT_FALSE(ipMatches("", {"route"}));
  EXPECT_FALSE(ipMatches("Route", {"route"}));
  // Digits only, at most ten of them.
  const std::pair<const char*, std::optional<uint32_t>> numbers[] = {
      {"0", 0},
      {"4294967295", UINT32_MAX},
      {"0000000001", 1},
      {"4294967296", {}},
      {"00000000001", {}},
      {"", {}},
      {"+1", {}},
      {"1 ", {}},
  };
  // An empty optional means refused: 4294967296 overflows by one, while 00000000001 has the value
  // 1 but eleven digits.
  for (const auto& [text, want] : numbers) EXPECT_EQ(parseDecimalU32(text), want) << text;
}

}  // namespace
}  // namespace kez
