/*
 * Tests the neighbour commands at two levels. The IpNeighTest cases run the ip command against a
 * veth pair in a network namespace and compare its output, error text and exit code, so they
 * depend on the kernel's own neighbour table. The other tests need no device: they compare the
 * exact bytes of change requests built from parsed words, and feed hand-built dump messages to
 * neighborListing to reach states and malformed entries that are awkward to get from a live
 * kernel.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "netconfig/ip.h"
#include "netconfig/ip_fixture.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"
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

// The kernel dumps a device's entries newest first: compare them sorted.
std::string sortedLines(const std::string& text) {
  // getline drops the newline, so it is put back on each line before sorting, and the joined text
  // compares equal to whole expected lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

class IpNeighTest : public CliTest {
 protected:
  std::optional<VethPair> pair() {
    return VethPair::make({.dir = dir(),
                           .interfaces = {"veth0", "veth1"},
                           .addresses = {"10.99.0.1/24", "10.99.0.2/24"}});
  }
  static RunOptions filtered(const NetNamespace& n) { return n.join({.keepFilter = true}); }
};

// Each row must fail with status 1, print nothing on standard output and give one line that starts
// with "ip: ".
NAMESPACE_TEST_F(IpNeighTest, CommandErrors) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "ip");
    return test::Case{args, "", "", "ip: " + err + "\n", 1};
  };
  const std::string mac = "00:11:22:33:44:55";
  // The rows also fix which error comes first. An IPv4 address under -6 is refused for its family
  // although lladdr is missing as well, and a missing lladdr is reported by the full command name
  // even when rep was typed. The last row gets past all parsing: its error is the kernel's answer
  // to deleting an entry that does not exist.
  checkCases(
      {
          row({"neigh", "add", "10.99.0.8", "dev", "veth0"},
              "neighbor add requires lladdr ADDRESS"),
          row({"neigh", "rep", "10.99.0.8", "dev", "veth0", "nud", "stale"},
              "neighbor replace requires lladdr ADDRESS"),
          row({"neigh", "dev", "veth0"}, "unknown neighbor command \"dev\""),
          row({"neighbour", "x"}, "unknown neighbor command \"x\""),
          row({"n", "Add"}, "unknown neighbor command \"Add\""),
          row({"neigh", "s", "dev", "veth0", "extra"}, "expected 'dev IFACE'"),
          row({"neigh", "add", "10.0.0.2", "dev", "veth0", "nud", "bogus"},
              "invalid neighbor state \"bogus\""),
          row({"-6", "neigh", "add", "10.0.0.2", "dev", "veth0"},
              "neighbor has the wrong address family"),
          row({"-4", "neigh", "del", "fe80::1", "dev", "veth0"},
              "neighbor has the wrong address family"),
          row({"neigh", "add", "10.0.0.2", "dev", "veth0", "lladdr"},
              "missing value after \"lladdr\""),
          row({"neigh", "add"}, "missing neighbor address"),
          row({"neigh", "add", "10.0.0.0/8", "dev", "veth0"},
              "invalid neighbor address \"10.0.0.0/8\""),
          row({"neigh", "add", "10.0.0.2", "lladdr", mac}, "neighbor requires dev IFACE"),
          row({"neigh", "add", "10.0.0.2", "dev", "veth0", "lladdr", "00:11"},
              "invalid link-layer address \"00:11\""),
          row({"neigh", "add", "10.0.0.2", "dev", "veth0", "proxy", "1"},
              "unknown neighbor option \"proxy\""),
          row({"neigh", "add", "10.0.0.2", "dev", "nosuch", "lladdr", mac},
              "device \"nosuch\": no such network interface"),
          row({"neigh", "show", "dev", "nosuch"}, "device \"nosuch\": no such network interface"),
          row({"neigh", "del", "10.99.0.9", "dev", "veth0"}, "no such file or directory"),
      },
      filtered(p->side(0)));
}

// The steps build on each other: entries 7, 8 and fe80::7 are created, listed through different
// filters, and the two IPv4 ones deleted again. Moving a step changes what later listings must
// show.
NAMESPACE_TEST_F(IpNeighTest, AddReplaceDeleteOnAVethEnd) {
  std::optional<VethPair> p = pair();
  if (!p) return;
  const RunOptions o = filtered(p->side(0));
  // No nud is given in the add, so PERMANENT here checks the default state.
  const std::string seven = "10.99.0.7 dev veth0 lladdr 00:11:22:33:44:55 PERMANENT\n";
  EXPECT_EQ(
      kez({"ip", "neigh", "add", "10.99.0.7", "dev", "veth0", "lladdr", "00:11:22:33:44:55"}, o),
      (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "neigh", "show", "dev", "veth0"}, o), (RunResult{seven, "", 0}));
  // The same add again must fail, which shows that add does not overwrite. The replace that
  // follows changes both the link-layer address and the state of this entry.
  EXPECT_EQ(
      kez({"ip", "neigh", "add", "10.99.0.7", "dev", "veth0", "lladdr", "00:11:22:33:44:55"}, o),
      (RunResult{"", "ip: file exists\n", 1}));
  EXPECT_EQ(kez({"ip", "neigh", "r", "10.99.0.7", "dev", "veth0", "lladdr", "00:11:22:33:44:66",
                 "nud", "STALE"},
                o),
            (RunResult{"", "", 0}));
  const std::string stale = "10.99.0.7 dev veth0 lladdr 00:11:22:33:44:66 STALE\n";
  const std::string eight = "10.99.0.8 dev veth0 lladdr 00:11:22:33:44:77 NOARP\n";
  const std::string six = "fe80::7 dev veth0 lladdr 00:11:22:33:44:88 PERMANENT\n";
  EXPECT_EQ(linked("ip",
                   {"neigh", "replace", "10.99.0.8", "lladdr", "00:11:22:33:44:77", "nud", "noarp",
                    "dev", "veth0"},
                   o),
            (RunResult{"", "", 0}));
  // The dotted hardware address is stored as the same six bytes and listed with colons.
  EXPECT_EQ(kez({"ip", "neigh", "a", "fe80::7", "dev", "veth0", "lladdr", "0011.2233.4488"}, o),
            (RunResult{"", "", 0}));
  RunResult r = kez({"ip", "-4", "neigh", "list", "dev", "veth0"}, o);
  EXPECT_EQ(sortedLines(r.out), stale + eight) << r;
  r = kez({"ip", "-6", "neigh"}, o);
  // IPv6 listings are searched rather than compared whole, so other entries the kernel keeps do
  // not matter. The absence of 10.99.0. shows that -6 filters out IPv4.
  EXPECT_NE(r.out.find(six), std::string::npos) << r;
  EXPECT_EQ(r.out.find("10.99.0."), std::string::npos) << r;
  r = kez({"ip", "neigh", "lst"}, o);
  EXPECT_NE(r.out.find(stale), std::string::npos) << r;
  EXPECT_NE(r.out.find(six), std::string::npos) << r;
  EXPECT_EQ(kez({"ip", "-4", "neigh", "show", "dev", "lo"}, o), (RunResult{"", "", 0}));
  // The delete gives no lladdr, while the remove after it does; both are accepted.
  EXPECT_EQ(kez({"ip", "neigh", "d", "10.99.0.7", "dev", "veth0"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(
      kez({"ip", "neigh", "remove", "10.99.0.8", "dev", "veth0", "lladdr", "00:11:22:33:44:77"}, o),
      (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "neigh", "show", "dev", "veth0"}, o), (RunResult{"", "", 0}));
}

// Attribute lengths count their own 4-byte header. 0800 0100 is length 8 and type 1, followed by
// four address bytes. 0a00 0200 is length 10 and type 2: six address bytes, then two zeros that
// pad to a multiple of four. The expected numbers are little-endian, as on the host.
TEST(NeighborMessages, GoldenBytes) {
  // Parses the words as the command would, sets replace by hand as ipNeighbor does, and uses the
  // fixed index 3, so no interface has to exist. The result holds type, flags and payload as text.
  auto change = [](const std::vector<std::string>& words, bool add, bool replace = false,
                   uint8_t family = 0) {
    Result<NeighborSpec> spec = parseNeighborSpec(family, words);
    EXPECT_TRUE(spec.ok()) << spec.err.str();
    spec.value.replace = replace;
    NetlinkChange c = neighborChange(add, spec.value, 3);
    return std::to_string(c.type) + " " + strf("%#x", c.flags) + " " + hex(c.payload);
  };
  // ndmsg {2, 0, 0, index 3, state 128, flags 0, type 1}, NDA_DST, NDA_LLADDR.
  EXPECT_EQ(change({"10.0.0.2", "dev", "eth0", "lladdr", "00:11:22:33:44:55"}, true),
            "28 0x605 020000000300000080000001"
            "080001000a000002"
            "0a0002000011223344550000");
  // Without lladdr the second attribute is left out altogether, not sent empty.
  EXPECT_EQ(change({"10.0.0.2", "dev", "eth0"}, false),
            "29 0x5 020000000300000080000001"
            "080001000a000002");
  // dev and nud are given twice and must parse without error. The device name does not show in the
  // bytes, because the index is passed in separately. Upper and mixed case both name state 2.
  EXPECT_EQ(change({"10.0.0.2", "dev", "x", "nud", "REACHABLE", "dev", "eth0", "lladdr",
                    "00-11-22-33-44-55", "nud", "Reachable"},
                   true, true),
            "28 0x505 020000000300000002000001"
            "080001000a000002"
            "0a0002000011223344550000");
  // A mapped address counts as IPv4: it passes a request for family 2 and goes out as four bytes.
  EXPECT_EQ(change({"::ffff:10.0.0.2", "dev", "eth0"}, false, false, 2),
            "29 0x5 020000000300000080000001"
            "080001000a000002");
  // Here the attribute length is 0x14, or 20: the 4-byte header and a full 16-byte address.
  EXPECT_EQ(change({"fe80::1", "dev", "eth0"}, false, false, 10),
            "29 0x5 0a0000000300000080000001"
            "14000100fe800000000000000000000000000001");
  // Runs each name in the table through the parser, so the names accepted after nud cannot drift
  // from the values.
  for (const NeighborState& s : neighborStates) {
    Result<NeighborSpec> spec = parseNeighborSpec(
        0, std::vector<std::string>{"10.0.0.2", "dev", "eth0", "nud", std::string(s.name)});
    EXPECT_EQ(spec.value.state, s.value) << s.name;
  }
}

// Builds one dump entry with the 12-byte header that neighborListing expects and appends the
// attributes as given, unchecked, so a test can pass malformed ones.
NetlinkMessage neighborMessage(uint8_t family, int index, uint16_t state, const Bytes& attributes,
                               uint16_t type = kRtmNewNeigh) {
  NetlinkMessage m{type, 0, 1, 0, {family, 0, 0, 0}};
  appendU32(m.data, static_cast<uint32_t>(index));
  appendU16(m.data, state);
  m.data.push_back(0);
  m.data.push_back(1);
  m.data.insert(m.data.end(), attributes.begin(), attributes.end());
  return m;
}

TEST(NeighborListing, SyntheticDump) {
  const Bytes v4 = attr(1, {10, 0, 0, 2});
  const Bytes mac = attr(2, {0, 0x11, 0x22, 0x33, 0x44, 0x55});
  // The entries cover state 0 and the combined state 0x82, which have no name, a second
  // destination that replaces the first, index 42, which is missing from names, and an entry
  // without attributes. The short message has 11 bytes, one less than the header.
  const std::vector<NetlinkMessage> msgs = {
      neighborMessage(2, 2, 0, v4 + mac),
      neighborMessage(2, 2, 0x82, v4 + attr(1, {10, 0, 0, 3})),
      neighborMessage(10, 2, 4, attr(1, *parseIP("fe80::1"))),
      neighborMessage(2, 42, 128, v4 + mac),
      neighborMessage(2, 2, 64, {}),
      // Skipped: another type, a short message.
      neighborMessage(2, 2, 128, v4, kRtmNewRoute),
      NetlinkMessage{kRtmNewNeigh, 0, 1, 0, Bytes(11, 2)},
  };
  const std::map<int, std::string> names = {{1, "lo"}, {2, "veth0"}};
  const std::string lines[] = {
      "10.0.0.2 dev veth0 lladdr 00:11:22:33:44:55 0x0\n",
      "10.0.0.3 dev veth0 0x82\n",
      "fe80::1 dev veth0 STALE\n",
      "10.0.0.2 dev 42 lladdr 00:11:22:33:44:55 PERMANENT\n",
      "<nil> dev veth0 NOARP\n",
  };
  // Family 0 and index -1 switch a filter off. The last row sets both, and since no entry is on
  // index 1 it expects empty text, not an error.
  const struct {
    uint8_t family;
    int index;
    std::string out;
  } rows[] = {
      {0, -1, lines[0] + lines[1] + lines[2] + lines[3] + lines[4]},
      {2, -1, lines[0] + lines[1] + lines[3] + lines[4]},
      {10, -1, lines[2]},
      {0, 42, lines[3]},
      {10, 1, ""},
  };
  for (const auto& row : rows) {
    Result<std::string> text = neighborListing(msgs, row.family, row.index, names);
    EXPECT_TRUE(text.ok()) << text.err.str();
    EXPECT_EQ(text.value, row.out) << int(row.family) << " " << row.index;
  }
  // A malformed entry fails the listing, lines before it included.
  std::vector<NetlinkMessage> bad = msgs;
  // The bad entry goes in second, after one that lists well, so the empty text below proves that
  // finished lines are dropped. Its three attribute bytes are fewer than an attribute header
  // needs.
  bad.insert(bad.begin() + 1, neighborMessage(2, 2, 128, {5, 0, 1}));
  Result<std::string> text = neighborListing(bad, 0, -1, names);
  EXPECT_EQ(text.err.str(), "short netlink attribute header");
  EXPECT_EQ(text.value, "");
  // Entries of other families and devices are not read.
  EXPECT_TRUE(neighborListing(bad, 10, -1, names).ok());

  EXPECT_EQ(neighborStateName(1), "INCOMPLETE");
  // Several bits are set, so no row matches and the number is printed.
  EXPECT_EQ(neighborStateName(0xffff), "0xffff");
}

}  // namespace
}  // namespace kez
