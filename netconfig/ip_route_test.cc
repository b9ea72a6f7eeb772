/*
 * Checks the route command at three levels: command runs inside network namespaces, where the
 * kernel accepts, refuses and lists real routes; the exact bytes of planned but unsent requests;
 * and the parser and the listing called directly on made-up input. In the add and list tests the
 * steps share one namespace, so each depends on the routes and addresses left by those before it.
 * The direct tests need no namespace and cover what a kernel would not readily produce, such as
 * truncated messages and malformed attributes.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netconfig/ip.h"
#include "netconfig/ip_fixture.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"
#include "tests/capture_writer.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using namespace iptest;
using test::CliTest;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;
using test::VethPair;

class IpRouteTest : public CliTest {
 protected:
  // The tests that run the command take their options from here, so they all act inside their own
  // namespace with keepFilter set, and the routes they add stay there.
  static RunOptions filtered(const NetNamespace& n) { return n.join({.keepFilter = true}); }
};

// Covers the refusals of the parser, the device lookup and the kernel. All of them must leave
// standard output empty and end with status 1.
NAMESPACE_TEST_F(IpRouteTest, CommandErrors) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  // Without a namespace the test ends here, before it has checked anything.
  if (!n) return;
  // Puts "ip" in front of the arguments and wraps the message as "ip: MESSAGE" with a newline, so
  // the rows hold just what differs.
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "ip");
    return test::Case{args, "", "", "ip: " + err + "\n", 1};
  };
  checkCases(
      {
          row({"route", "add", "10.0.0.1", "via", "192.168.1.1"},
              "invalid route prefix \"10.0.0.1\""),
          row({"route", "add", "10.0.0.0/8"}, "route add requires via GATEWAY or dev IFACE"),
          row({"route", "add", "10.0.0.0/8", "dev", "lo", "metric"},
              "missing value after \"metric\""),
          row({"route", "add", "10.0.0.0/8", "lo"}, "missing value after \"lo\""),
          row({"route", "add", "10.0.0.0/8", "table", "5"}, "unknown route option \"table\""),
          row({"route", "add", "10.0.0.0/8", "via", "fe80::1"},
              "route prefix has the wrong address family"),
          row({"-4", "route", "add", "2001:db8::/32", "dev", "lo"},
              "route prefix has the wrong address family"),
          row({"-6", "route", "add", "default", "via", "10.0.0.1"},
              "gateway has the wrong address family"),
          row({"route", "add", "2001:db8::/32", "via", "10.0.0.1"},
              "route prefix has the wrong address family"),
          row({"route", "add", "::ffff:10.0.0.0/100", "dev", "lo"},
              "invalid route prefix \"::ffff:10.0.0.0/100\""),
          row({"route", "rem", "10.0.0.0/8"}, "unknown route command \"rem\""),
          row({"route", "add"}, "missing route prefix"),
          row({"route", "del"}, "missing route prefix"),
          row({"route", "add", "10.0.0.0/8", "dev", "lo", "dev", "lo"}, "duplicate dev"),
          row({"route", "add", "default", "via", "10.0.0.1", "via", "10.0.0.2"}, "duplicate via"),
          row({"route", "add", "default", "via", "gw"}, "invalid gateway \"gw\""),
          row({"route", "add", "10.0.0.0/8", "dev", "lo", "metric", "4294967296"},
              "invalid metric \"4294967296\""),
          row({"route", "add", "10.0.0.0/8", "dev", "lo", "metric", "-1"}, "invalid metric \"-1\""),
          row({"route", "add", "10.0.0.0/8", "dev", "lo", "metric", "+1"}, "invalid metric \"+1\""),
          row({"route", "add", "10.0.0.0/33", "dev", "lo"}, "invalid route prefix \"10.0.0.0/33\""),
          row({"route", "add", "10.0.0.0/8", "dev", "nosuch"},
              "device \"nosuch\": no such network interface"),
          row({"route", "show", "table", "main"}, "expected 'dev IFACE'"),
          row({"route", "show", "dev", "nosuch"}, "device \"nosuch\": no such network interface"),
          row({"route", "get", "a", "b"}, "usage: ip route get ADDRESS"),
          row({"route", "get"}, "usage: ip route get ADDRESS"),
          row({"route", "get", "foo"}, "invalid destination \"foo\""),
          row({"route", "get", "10.0.0.0/8"}, "invalid destination \"10.0.0.0/8\""),
          row({"-6", "route", "get", "192.0.2.9"}, "destination has the wrong address family"),
          // Abbreviations reach the kernel: a lookup and a delete it refuses.
          row({"route", "g", "10.0.0.1"}, "network is unreachable"),
          row({"r", "d", "10.0.0.0/8"}, "no such process"),
      },
      filtered(*n));
}

// One route is added, listed, added again and deleted, then an address is put on lo to compare the
// listing with the lookup. The order matters: the empty listings hold only after the delete.
NAMESPACE_TEST_F(IpRouteTest, AddListDeleteOnLoopback) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  const RunOptions o = filtered(*n);
  // "proto boot" comes from the protocol 3 that an add sends, and "scope link" from the missing
  // gateway.
  const std::string line = "198.51.100.0/24 dev lo proto boot scope link metric 100\n";
  EXPECT_EQ(kez({"ip", "route", "add", "198.51.100.0/24", "dev", "lo", "metric", "100"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(linked("ip", {"-4", "route"}, o), (RunResult{line, "", 0}));
  EXPECT_EQ(kez({"ip", "r", "s", "dev", "lo"}, o), (RunResult{line, "", 0}));
  // The same add again is refused by the kernel, because the request is flagged as exclusive.
  EXPECT_EQ(kez({"ip", "route", "add", "198.51.100.0/24", "dev", "lo", "metric", "100"}, o),
            (RunResult{"", "ip: file exists\n", 1}));
  // The delete names no metric and still removes the route added with metric 100, since a request
  // without a priority matches whatever the route has.
  EXPECT_EQ(kez({"ip", "route", "del", "198.51.100.0/24", "dev", "lo"}, o), (RunResult{"", "", 0}));
  // An empty table is a success with no output, not an error.
  EXPECT_EQ(kez({"ip", "-4", "route"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "route", "get", "192.0.2.9"}, o),
            (RunResult{"", "ip: network is unreachable\n", 1}));
  // An address on lo puts its prefix in the local table, which is not listed,
  // yet the lookup finds it.
  EXPECT_EQ(kez({"ip", "addr", "add", "192.0.2.5/24", "dev", "lo"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "route"}, o), (RunResult{"", "", 0}));
  // The answer opens with the address asked for and names the source the kernel would use, the
  // address just given to lo. There is no "via", as no gateway is involved.
  EXPECT_EQ(linked("ip", {"route", "get", "192.0.2.9"}, o),
            (RunResult{"192.0.2.9 dev lo src 192.0.2.5\n", "", 0}));
  // The IPv4-mapped form is looked up and printed as plain IPv4, so the output is the same as
  // above.
  EXPECT_EQ(kez({"ip", "route", "get", "::ffff:192.0.2.9"}, o),
            (RunResult{"192.0.2.9 dev lo src 192.0.2.5\n", "", 0}));
}

NAMESPACE_TEST_F(IpRouteTest, RoutesOnAVethEnd) {
  std::optional<VethPair> pair = VethPair::make(
      {.dir = dir(), .interfaces = {"veth0", "veth1"}, .addresses = {"", "10.99.0.1/24"}});
  if (!pair) return;
  const RunOptions o = filtered(pair->side(0));
  const std::string kernel = "10.99.0.0/24 dev veth0 proto kernel scope link src 10.99.0.5\n";
  EXPECT_EQ(kez({"ip", "addr", "add", "10.99.0.5/24", "dev", "veth0"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "route"}, o), (RunResult{kernel, "", 0}));
  EXPECT_EQ(kez({"ip", "route", "get", "10.99.0.9"}, o),
            (RunResult{"10.99.0.9 dev veth0 src 10.99.0.5\n", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "route", "show", "dev", "veth0"}, o), (RunResult{kernel, "", 0}));
  // The only IPv4 route in the main table goes out through veth0, so the filter on lo leaves
  // nothing.
  EXPECT_EQ(kez({"ip", "-4", "route", "show", "dev", "lo"}, o), (RunResult{"", "", 0}));
  // What the DHCP client adds, and a route through a gateway.
  EXPECT_EQ(kez({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "veth0"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "route", "add", "10.1.2.3/16", "via", "10.99.0.1"}, o),
            (RunResult{"", "", 0}));
  // The two added routes show no "scope link", since a route through a gateway is sent with scope
  // 0. The lines stand in the order of the kernel's dump; the command does not sort them.
  EXPECT_EQ(kez({"ip", "-4", "route"}, o),
            (RunResult{"default via 10.99.0.1 dev veth0 proto boot\n"
                       "10.1.0.0/16 via 10.99.0.1 dev veth0 proto boot\n" +
                           kernel,
                       "", 0}));
  EXPECT_EQ(kez({"ip", "route", "get", "8.8.8.8"}, o),
            (RunResult{"8.8.8.8 via 10.99.0.1 dev veth0 src 10.99.0.5\n", "", 0}));
  EXPECT_EQ(kez({"ip", "route", "add", "default", "via", "10.99.0.1", "dev", "veth0"}, o),
            (RunResult{"", "ip: file exists\n", 1}));
  // IPv6: a default route through a link-local gateway, listed with the rest.
  EXPECT_EQ(kez({"ip", "route", "add", "default", "via", "fe80::1", "dev", "veth0"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-6", "route", "add", "2001:db8::/32", "dev", "veth0", "metric", "7"}, o),
            (RunResult{"", "", 0}));
  // Asking for veth0 keeps routes of other interfaces out of the comparison.
  RunResult six = kez({"ip", "-6", "route", "show", "dev", "veth0"}, o);
  // The default route was added without a metric and is listed with 1024, the kernel's own choice
  // for IPv6. The route without a gateway was sent with link scope, yet no "scope link" is
  // expected, because the kernel does not report that scope for IPv6 routes.
  EXPECT_EQ(six.out,
            "2001:db8::/32 dev veth0 proto boot metric 7\n"
            "fe80::/64 dev veth0 proto kernel metric 256\n"
            "default via fe80::1 dev veth0 proto boot metric 1024\n")
      << six;
}

// Compares the requests byte for byte without sending them. It still runs in a namespace, because
// planning looks up the index of lo, which is 1 in a fresh one.
NAMESPACE_TEST_F(IpRouteTest, RouteMessages) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  RunResult r = n->run([] {
    // The flag is true for an add and false for a delete. The words are what follows the command
    // word on the command line.
    const std::vector<std::pair<bool, std::vector<std::string>>> commands = {
        {true, {"default", "via", "192.168.1.1", "dev", "lo"}},
        {true, {"10.1.2.3/8", "via", "192.168.1.1"}},
        {false, {"10.0.0.0/8"}},
        {true, {"10.0.0.0/8", "dev", "lo", "metric", "1", "metric", "100"}},
        {true, {"0.0.0.0/0", "via", "::ffff:192.168.1.1"}},
        {true, {"default", "via", "fe80::1", "dev", "lo"}},
    };
    for (const auto& [add, words] : commands) {
      // Family 0 leaves the family open, so the words have to settle it.
      Result<RouteSpec> spec = parseRouteSpec(0, words);
      // Status 1 means a command did not parse and 2 that its device was not found, so the status
      // check below tells which step failed.
      if (!spec.ok()) return 1;
      Result<NetlinkChange> c = planRouteChange(add, spec.value);
      if (!c.ok()) return 2;
      printf("%d %#x %s\n", c.value.type, c.value.flags, hex(c.value.payload).c_str());
    }
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
  // Attributes read as length, type, value in little-endian order: 08000500 is 8 bytes of type 5.
  // In the delete, fe00ff00 is table 254 and then the wildcards for protocol, scope and type. Of
  // the metrics 1 and 100 just 64000000, which is 100, is left. The mapped gateway shrinks to four
  // bytes, while the IPv6 one has length 0x14, a 4-byte attribute header and 16 bytes of address.
  EXPECT_EQ(r.out,
            // rtmsg {2, 0, 0, 0, 254, 3, 0, 1}, flags 0; RTA_GATEWAY; RTA_OIF; no RTA_DST.
            "24 0x605 02000000fe030001"
            "00000000"
            "08000500c0a80101"
            "0800040001000000\n"
            "24 0x605 02080000fe030001"
            "00000000"
            "080001000a000000"
            "08000500c0a80101\n"
            "25 0x5 02080000fe00ff00"
            "00000000"
            "080001000a000000\n"
            "24 0x605 02080000fe03fd01"
            "00000000"
            "080001000a000000"
            "0800040001000000"
            "0800060064000000\n"
            "24 0x605 02000000fe030001"
            "00000000"
            "08000500c0a80101\n"
            "24 0x605 0a000000fe030001"
            "00000000"
            "14000500fe800000000000000000000000000001"
            "0800040001000000\n");
}

// An IPv4-mapped prefix is an IPv4 route, its length counted in 32 bits.
TEST(RouteSpecs, MappedPrefixesCountAsIPv4) {
  struct Row {
    uint8_t family;
    std::vector<std::string> words;
    const char* want;  // "FAMILY DESTINATION/LENGTH" or the error
  };
  // The same length is judged by the family of its address: /100 is refused on a mapped prefix,
  // where 32 is the limit, and accepted on 2001:db8::. Lengths 32 and 33 stand on either side of
  // that limit. A mapped prefix also clashes with an IPv6 family, whether asked for or taken from
  // the gateway.
  const Row rows[] = {
      {0, {"::ffff:10.0.0.0/100", "dev", "lo"}, "invalid route prefix \"::ffff:10.0.0.0/100\""},
      {0, {"::ffff:10.0.0.0/33", "via", "10.0.0.1"}, "invalid route prefix \"::ffff:10.0.0.0/33\""},
      {0, {"::ffff:10.1.2.3/16", "dev", "lo"}, "2 10.1.0.0/16"},
      {0, {"::ffff:10.1.2.3/32", "via", "::ffff:10.0.0.1"}, "2 10.1.2.3/32"},
      {kFamilyIPv6,
       {"::ffff:10.1.2.3/16", "dev", "lo"},
       "route prefix has the wrong address family"},
      {0, {"::ffff:10.1.2.3/16", "via", "fe80::1"}, "route prefix has the wrong address family"},
      {0, {"10.0.0.0/33", "dev", "lo"}, "invalid route prefix \"10.0.0.0/33\""},
      {0, {"2001:db8::/100", "dev", "lo"}, "10 2001:db8::/100"},
  };
  for (const Row& r : rows) {
    Result<RouteSpec> spec = parseRouteSpec(r.family, r.words);
    // Success and failure both become one string, so a single comparison covers a wrong value, a
    // wrong message and an unexpected outcome.
    std::string got = spec.ok() ? std::to_string(spec.value.family) + " " +
                                      formatIP(spec.value.destination) + "/" +
                                      std::to_string(spec.value.prefixLength)
                                : spec.err.str();
    EXPECT_EQ(got, r.want) << r.words[0];
    if (spec.ok()) {
      // The stored bytes have to be in the short form as well; the printed text alone would not
      // show a mapped address kept at 16 bytes.
      EXPECT_EQ(spec.value.destination.size(), spec.value.family == 2 ? 4u : 16u);
    }
  }
}

// Builds one route dump message.
struct RouteMessage {
  // The defaults describe a route that gets listed: IPv4, length 0, main table, unicast. A test
  // row changes just the fields it is about.
  uint8_t family = 2, destinationLength = 0, table = 254, protocol = 3, scope = 0, type = 1;
  Bytes attributes;
  // Lays out the 12-byte header, whose last four bytes are the flags, and appends the attributes.
  // Passing another message type gives a message the listing has to skip.
  NetlinkMessage message(uint16_t messageType = kRtmNewRoute) const {
    NetlinkMessage m{messageType,
                     0,
                     1,
                     0,
                     {family, destinationLength, 0, 0, table, protocol, scope, type, 0, 0, 0, 0}};
    for (uint8_t b : attributes) m.data.push_back(b);
    return m;
  }
};

// Runs the listing on a hand-made dump. The prefix lengths serve as labels, so an unexpected line
// in the output points to the message it came from.
TEST(RouteListing, SyntheticDump) {
  const Bytes dst10 = attr(1, {10, 0, 0, 0});
  const std::vector<NetlinkMessage> msgs = {
      RouteMessage{.destinationLength = 8, .attributes = dst10 + attr(4, u32(2))}.message(),
      // The table attribute counts over the header byte, either way.
      RouteMessage{.destinationLength = 8, .attributes = dst10 + attr(15, u32(255))}.message(),
      RouteMessage{.destinationLength = 9, .table = 255, .attributes = dst10 + attr(15, u32(254))}
          .message(),
      RouteMessage{.destinationLength = 10, .table = 0, .attributes = dst10 + attr(15, {254})}
          .message(),
      RouteMessage{.destinationLength = 11, .table = 100, .attributes = dst10}.message(),
      // Broadcast, local and unreachable routes are not listed.
      RouteMessage{.destinationLength = 12, .type = 3, .attributes = dst10}.message(),
      RouteMessage{.destinationLength = 13, .type = 2, .attributes = dst10}.message(),
      RouteMessage{.destinationLength = 14, .type = 7, .attributes = dst10}.message(),
      // Other messages, and one too short for its header.
      RouteMessage{.destinationLength = 15, .attributes = dst10}.message(kRtmNewLink),
      NetlinkMessage{kRtmNewRoute, 0, 1, 0, {2, 8, 0, 0, 254, 3, 0, 1}},
      // Protocols, scope, source, metric, an unknown interface, repeated attributes.
      RouteMessage{.protocol = 0, .attributes = attr(5, {10, 0, 0, 1})}.message(),
      RouteMessage{.destinationLength = 24,
                   .protocol = 42,
                   .scope = 253,
                   .attributes = dst10 + attr(4, u32(1)) + attr(4, u32(9)) + attr(4, {2}) +
                                 attr(7, {10, 0, 0, 5}) + attr(6, u32(4294967295))}
          .message(),
      RouteMessage{.family = 10,
                   .destinationLength = 64,
                   .protocol = 2,
                   .attributes = attr(1, *parseIP("fe80::")) + attr(4, u32(1)) + attr(6, u32(256))}
          .message(),
  };
  // Index 9 is left out on purpose: the /24 route ends up with it, because its one-byte interface
  // attribute is ignored, and so it is printed without "dev".
  const std::map<int, std::string> names = {{1, "lo"}, {2, "eth0"}};
  // Returns the text and passes the error out through err, because a failed listing also leaves
  // lines behind that need checking.
  auto listing = [&](uint8_t family, int oif, const std::vector<NetlinkMessage>& m,
                     std::string* err) {
    return test::captureWriter(
        [&](Writer& out) { *err = writeRouteLines(out, m, family, oif, names).str(); }, 4096);
  };
  std::string err;
  // Six of the thirteen messages remain. /9 and /10 are listed since their table attribute says
  // 254 against the header byte, and the second /8 is dropped since its attribute says 255. The
  // default route has protocol 0 and therefore no "proto".
  EXPECT_EQ(listing(0, -1, msgs, &err),
            "10.0.0.0/8 dev eth0 proto boot\n"
            "10.0.0.0/9 proto boot\n"
            "10.0.0.0/10 proto boot\n"
            "default via 10.0.0.1\n"
            "10.0.0.0/24 proto 42 scope link src 10.0.0.5 metric 4294967295\n"
            "fe80::/64 dev lo proto kernel metric 256\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(listing(10, -1, msgs, &err), "fe80::/64 dev lo proto kernel metric 256\n");
  // Just the first message has interface 2 and table 254. The one-byte 2 in the /24 route does not
  // count.
  EXPECT_EQ(listing(2, 2, msgs, &err), "10.0.0.0/8 dev eth0 proto boot\n");
  // Routes without an interface count as index 0.
  EXPECT_EQ(listing(2, 0, msgs, &err),
            "10.0.0.0/9 proto boot\n10.0.0.0/10 proto boot\ndefault via 10.0.0.1\n");
  // A malformed attribute list ends the listing there.
  std::vector<NetlinkMessage> bad = {msgs[0], RouteMessage{.attributes = {9, 0, 1, 0}}.message(),
                                     msgs[3]};
  // The middle message claims an attribute of 9 bytes where 4 are present. The line before it is
  // kept, and the /10 route after it, which would be listed otherwise, is not reached.
  EXPECT_EQ(listing(0, -1, bad, &err), "10.0.0.0/8 dev eth0 proto boot\n");
  EXPECT_EQ(err, "invalid netlink attribute length 9");

  EXPECT_EQ(routeProtocolName(0), "");
  EXPECT_EQ(routeProtocolName(4), "static");
  EXPECT_EQ(routeProtocolName(9), "ra");
  EXPECT_EQ(routeProtocolName(16), "dhcp");
  // A number without a name falls through to decimal.
  EXPECT_EQ(routeProtocolName(255), "255");
}

}  // namespace
}  // namespace kez
