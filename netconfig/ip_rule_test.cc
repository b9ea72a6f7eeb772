/*
 * Runs the rule command inside private network namespaces and compares output, errors and exit
 * status, then tests both halves of the command without a kernel. On the way out, words pass
 * through parseRuleSpec into ruleChange, whose netlink type, flags and payload are compared as
 * hex. On the way back, hand-built dump messages go through ruleListing. The kernel holds the
 * rules between commands, so the steps of AddListDelete depend on the ones before them.
 */
#include <cstdio>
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

class IpRuleTest : public CliTest {
 protected:
  static RunOptions filtered(const NetNamespace& n) { return n.join({.keepFilter = true}); }
};

NAMESPACE_TEST_F(IpRuleTest, CommandErrors) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  // Takes the words by value so it can put "ip" in front. Each row expects empty output, one
  // prefixed error line and status 1.
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "ip");
    return test::Case{args, "", "", "ip: " + err + "\n", 1};
  };
  // 4294967296 is 2^32, one more than a table number can hold. A missing value is noticed before
  // an unknown name: a trailing "iif" lacks a value, while "iif lo" is unknown. The /104 is 96 +
  // 8, an IPv4 /8 counted in 128 bits, and is refused. The last row parses, and its error is the
  // kernel's ENOENT for an absent rule.
  checkCases(
      {
          row({"rule", "show", "all"}, "rule show takes no arguments"),
          row({"rule", "l", "x", "y"}, "rule show takes no arguments"),
          row({"rule", "add", "table", "Main"}, "invalid route table \"Main\""),
          row({"rule", "add", "table", "4294967296"}, "invalid route table \"4294967296\""),
          row({"rule", "add", "priority", "-1"}, "invalid priority \"-1\""),
          row({"rule", "add", "pref", "1x"}, "invalid priority \"1x\""),
          row({"rule", "add", "from"}, "missing value after \"from\""),
          row({"rule", "add", "from", "all", "iif"}, "missing value after \"iif\""),
          row({"rule", "add", "iif", "lo"}, "unknown rule option \"iif\""),
          row({"rule", "add", "From", "all"}, "unknown rule option \"From\""),
          row({"rule", "add", "from", "10.0.0.0/8", "to", "2001:db8::/32"},
              "rule prefix has the wrong address family"),
          row({"-6", "rule", "add", "from", "10.0.0.0/8"},
              "rule prefix has the wrong address family"),
          row({"rule", "add", "from", "10.0.0.0/33"}, "invalid rule prefix \"10.0.0.0/33\""),
          row({"rule", "add", "to", "any"}, "invalid rule prefix \"any\""),
          row({"rule", "add", "to", "::ffff:10.0.0.0/104"},
              "invalid rule prefix \"::ffff:10.0.0.0/104\""),
          row({"rule", "rem", "pref", "5"}, "unknown rule command \"rem\""),
          row({"rule", "flush"}, "unknown rule command \"flush\""),
          row({"rule", "del", "pref", "5"}, "no such file or directory"),
      },
      filtered(*n));
}

NAMESPACE_TEST_F(IpRuleTest, AddListDelete) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  const RunOptions o = filtered(*n);
  // The IPv4 rules a new namespace starts with, kept in two strings because the rules added below
  // list between them.
  const std::string local = "0:\tfrom all lookup local\n";
  const std::string tail = "32766:\tfrom all lookup main\n32767:\tfrom all lookup default\n";
  EXPECT_EQ(kez({"ip", "-4", "rule"}, o), (RunResult{local + tail, "", 0}));
  EXPECT_EQ(kez({"ip", "rule", "add", "pref", "100", "from", "10.1.2.3/8", "table", "100"}, o),
            (RunResult{"", "", 0}));
  const std::string hundred = "100:\tfrom 10.0.0.0/8 lookup 100\n";
  EXPECT_EQ(linked("ip", {"-4", "rule", "show"}, o), (RunResult{local + hundred + tail, "", 0}));
  // An add carries the exclusive flag, 0x200 within 0x605, so the kernel refuses an identical rule
  // instead of storing it twice.
  EXPECT_EQ(kez({"ip", "rule", "add", "pref", "100", "from", "10.1.2.3/8", "table", "100"}, o),
            (RunResult{"", "ip: file exists\n", 1}));
  EXPECT_EQ(kez({"ip", "rule", "del", "pref", "100", "from", "10.0.0.0/8", "table", "100"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-4", "rule", "lst"}, o), (RunResult{local + tail, "", 0}));
  // A bare address becomes a /32. Table 1000 is above 255, so it has to travel in an attribute
  // rather than in the header's one-byte field.
  EXPECT_EQ(kez({"ip", "rule", "add", "pref", "200", "to", "192.168.1.1", "lookup", "1000"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "rule", "a", "lookup", "main", "priority", "300", "from", "192.0.2.0/24",
                 "to", "198.51.100.0/24"},
                o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(
      kez({"ip", "-6", "rule", "add", "pref", "400", "from", "2001:db8::/32", "table", "7"}, o),
      (RunResult{"", "", 0}));
  const std::string two = "200:\tfrom all to 192.168.1.1/32 lookup 1000\n";
  const std::string three = "300:\tfrom 192.0.2.0/24 to 198.51.100.0/24 lookup main\n";
  const std::string four = "400:\tfrom 2001:db8::/32 lookup 7\n";
  EXPECT_EQ(kez({"ip", "-4", "rule"}, o), (RunResult{local + two + three + tail, "", 0}));
  // The default IPv6 rules depend on the kernel, so only the added line is searched for; "192."
  // would betray an IPv4 rule.
  RunResult six = kez({"ip", "-6", "rule"}, o);
  EXPECT_NE(six.out.find(four), std::string::npos) << six;
  EXPECT_EQ(six.out.find("192."), std::string::npos) << six;
  // Every family: this kernel's IPv6 rules as well.
  RunResult all = kez({"ip", "rule", "l"}, o);
  // IPv4 rules come first when both families are listed, so a prefix of exactly their length can
  // be compared whole.
  EXPECT_EQ(all.out.substr(0, local.size() + two.size() + three.size() + tail.size()),
            local + two + three + tail)
      << all;
  EXPECT_NE(all.out.find(four), std::string::npos) << all;
  EXPECT_EQ(kez({"ip", "rule", "remove", "pref", "200", "to", "192.168.1.1", "table", "1000"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-6", "rule", "d", "pref", "400", "from", "2001:db8::/32", "table", "7"}, o),
            (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "-6", "rule"}, o).out.find(four), std::string::npos);
}

TEST(RuleMessages, GoldenBytes) {
  // Turns words into "TYPE FLAGS HEX". Type 32 adds and 33 deletes; 0x605 is request, acknowledge,
  // exclusive and create, and a delete keeps only the first two, 0x5. Family 0 lets the prefix
  // decide, with IPv4 when there is none.
  auto change = [](const std::vector<std::string>& words, bool add = true, uint8_t family = 0) {
    Result<RuleSpec> spec = parseRuleSpec(family, words);
    EXPECT_TRUE(spec.ok()) << spec.err.str();
    NetlinkChange c = ruleChange(add, spec.value);
    return std::to_string(c.type) + " " + strf("%#x", c.flags) + " " + hex(c.payload);
  };
  // fib_rule_hdr {family, dst len, src len, tos, table, 0, 0, action 1, flags 0}.
  EXPECT_EQ(change({"from", "10.1.2.3/8", "table", "100"}),
            "32 0x605 0200080064000001"
            "00000000"
            "080002000a000000");
  // Table 1000 is 0x3e8: the header byte stays 0 and attribute 15 carries it as little-endian
  // e8030000. An attribute starts with its length and type, so 08000100 is eight bytes of type 1.
  EXPECT_EQ(change({"to", "192.168.1.1", "lookup", "1000"}),
            "32 0x605 0220000000000001"
            "00000000"
            "08000100c0a80101"
            "08000f00e8030000");
  EXPECT_EQ(change({"pref", "100"}, true, 10),
            "32 0x605 0a000000fe000001"
            "00000000"
            "0800060064000000");
  EXPECT_EQ(change({"from", "all"}), change({}));
  EXPECT_EQ(change({}),
            "32 0x605 02000000fe000001"
            "00000000");
  // A repeated option keeps its last value, synonyms included: priority 100 replaces 1, and local
  // (255, ff) replaces main.
  EXPECT_EQ(change({"pref", "1", "table", "main", "priority", "100", "lookup", "local"}, false),
            "33 0x5 02000000ff000001"
            "00000000"
            "0800060064000000");
  // The prefix alone sets the family to 0a. Bits past the first 32 are cleared, so the final 1 of
  // the address is gone; length 0x14 is 4 + 16.
  EXPECT_EQ(change({"from", "all", "to", "2001:db8::1/32", "table", "default"}),
            "32 0x605 0a200000fd000001"
            "00000000"
            "1400010020010db8000000000000000000000000");
  // A mapped prefix is an IPv4 one, its length counted in 32 bits.
  EXPECT_EQ(change({"from", "::ffff:10.1.2.3/8"}), change({"from", "10.1.2.3/8"}));
  for (const char* longer : {"::ffff:10.1.2.3/33", "::ffff:10.1.2.3/104"}) {
    std::vector<std::string> words = {"from", longer};
    Result<RuleSpec> spec = parseRuleSpec(0, words);
    EXPECT_EQ(spec.err.str(), strf("invalid rule prefix \"%s\"", longer)) << longer;
  }
  EXPECT_EQ(change({"from", "::ffff:10.1.2.3"}), change({"from", "10.1.2.3/32"}));
  EXPECT_EQ(change({"table", "4294967295"}),
            "32 0x605 0200000000000001"
            "00000000"
            "08000f00ffffffff");
}

NetlinkMessage ruleMessage(uint8_t family, uint8_t dstLen, uint8_t srcLen, uint8_t table,
                           const Bytes& attributes, uint16_t type = kRtmNewRule) {
  NetlinkMessage m{type, 0, 1, 0, {family, dstLen, srcLen, 0, table, 0, 0, 1, 0, 0, 0, 0}};
  for (uint8_t b : attributes) m.data.push_back(b);
  return m;
}

TEST(RuleListing, SyntheticDump) {
  // In the second message the header says table 254 but attribute 15 says 100000, and the
  // attribute wins. The last two are skipped: a route message, and one of eleven bytes, one short
  // of the header.
  const std::vector<NetlinkMessage> msgs = {
      ruleMessage(2, 0, 0, 255, {}),
      ruleMessage(2, 24, 8, 254,
                  attr(2, {10, 0, 0, 0}) + attr(1, {192, 0, 2, 0}) + attr(6, u32(5)) +
                      attr(15, u32(100000))),
      // Short values do not count; the header's table stands.
      ruleMessage(2, 0, 0, 9, attr(6, {1}) + attr(15, {1, 0})),
      ruleMessage(10, 0, 32, 253, attr(2, *parseIP("2001:db8::")) + attr(6, u32(7))),
      // An address the length promises but the message lacks.
      ruleMessage(2, 0, 16, 254, {}),
      ruleMessage(2, 0, 0, 254, {}, kRtmNewRoute),
      NetlinkMessage{kRtmNewRule, 0, 1, 0, Bytes(11, 2)},
  };
  const std::string lines[] = {
      "0:\tfrom all lookup local\n",     "5:\tfrom 10.0.0.0/8 to 192.0.2.0/24 lookup 100000\n",
      "0:\tfrom all lookup 9\n",         "7:\tfrom 2001:db8::/32 lookup default\n",
      "0:\tfrom <nil>/16 lookup main\n",
  };
  const struct {
    uint8_t family;
    std::string out;
  } rows[] = {
      {0, lines[0] + lines[1] + lines[2] + lines[3] + lines[4]},
      {2, lines[0] + lines[1] + lines[2] + lines[4]},
      {10, lines[3]},
  };
  // Messages keep their dump order, with priorities 0, 5, 0, 7, 0, and are only filtered by
  // family; 0 lets both families through.
  for (const auto& row : rows) {
    Result<std::string> text = ruleListing(msgs, row.family);
    EXPECT_TRUE(text.ok()) << text.err.str();
    EXPECT_EQ(text.value, row.out) << int(row.family);
  }
  // The added attribute claims eight bytes but has four. Asking for family 10 still succeeds, so a
  // message of another family is dropped before its attributes are read.
  std::vector<NetlinkMessage> bad = msgs;
  bad.push_back(ruleMessage(2, 0, 0, 254, {8, 0, 6, 0}));
  EXPECT_EQ(ruleListing(bad, 0).err.str(), "invalid netlink attribute length 8");
  EXPECT_TRUE(ruleListing(bad, 10).ok());

  EXPECT_EQ(routeTableName(0), "0");
  EXPECT_EQ(routeTableName(254), "main");
  EXPECT_EQ(formatRulePrefix(Bytes{10, 0, 0, 0}, 0, 2), "all");
  EXPECT_EQ(formatRulePrefix(*parseIP("::ffff:10.0.0.0"), 8, 2), "10.0.0.0/8");
}

}  // namespace
}  // namespace kez
