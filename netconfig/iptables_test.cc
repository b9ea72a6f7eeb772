/*
 * Checks the iptables applet first as bytes, then against a real kernel. The encoding tests
 * compare messages with bytes put together by small local builders, and feed made-up dump replies
 * to the readers. The IptablesTest cases run kez in a network namespace and use the nft tool as a
 * second view of what the kernel holds; they are skipped when either can't be had. Inside such a
 * test the steps share the kernel's tables, so each one relies on what the earlier ones left. The
 * last test sends traffic over loopback to see that the rules take effect.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "netconfig/ip_fixture.h"
#include "netconfig/iptables.h"
#include "netconfig/iptables_rule.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using namespace iptest;
using test::CliTest;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;

// An ASSERT can't be used in a function that returns a value, so a failed parse is recorded and
// the test goes on with whatever value the result holds.
IptablesCommand parsed(std::vector<std::string> args) {
  Result<IptablesCommand> c = parseIptables(args);
  EXPECT_TRUE(c.ok()) << c.err.str();
  return c.value;
}

// Attribute builders for the expected bytes, written out by hand.
Bytes str(const char* s) { return Bytes(s, s + strlen(s) + 1); }
Bytes be32(uint32_t v) { return nftU32(v); }
// Sets the nested flag as the encoder does, so a container sent without the flag shows up as a
// difference.
Bytes nest(uint16_t type, const Bytes& v) { return attr(0x8000 | type, v); }
// One entry of a rule's expression list: the name as attribute 1, then the expression's own
// attributes nested in attribute 2.
Bytes element(const char* name, const Bytes& data) {
  return nest(1, attr(1, str(name)) + nest(2, data));
}
Bytes payload(uint32_t base, uint32_t offset, uint32_t length) {
  return element("payload", attr(1, be32(8)) + attr(2, be32(base)) + attr(3, be32(offset)) +
                                attr(4, be32(length)));
}
// Register 8 is the one that payload() loads into, and operation 0 is "equal".
Bytes cmp(const Bytes& data) {
  return element("cmp", attr(1, be32(8)) + attr(2, be32(0)) + nest(3, attr(1, data)));
}
// The two nested levels share the number 2 but differ in meaning: the outer one is the data of
// "immediate", the inner one marks that data as a verdict. Code 1 accepts and 0 drops.
Bytes verdict(uint32_t code) {
  return element("immediate", attr(1, be32(0)) + nest(2, nest(2, attr(1, be32(code)))));
}

TEST(IptablesEncoding, GoldenExpressions) {
  const Bytes accept = verdict(1);
  const Bytes reject = element("reject", attr(1, be32(0)) + attr(2, Bytes{3}));
  // The protocol byte at offset 9 of the network header, compared with 6 for tcp.
  const Bytes tcp = payload(1, 9, 1) + cmp({6});
  struct Row {
    std::vector<std::string> args;
    Bytes expressions;
    std::string text;
  };
  const Row rows[] = {
      {{"-A", "INPUT", "-j", "accept"}, accept, "-p all -s 0.0.0.0/0 -d 0.0.0.0/0 -j ACCEPT"},
      {{"-A", "INPUT", "-j", "DROP"}, verdict(0), "-p all -s 0.0.0.0/0 -d 0.0.0.0/0 -j DROP"},
      {{"-A", "INPUT", "-j", "REJECT"}, reject, "-p all -s 0.0.0.0/0 -d 0.0.0.0/0 -j REJECT"},
      {{"-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
       tcp + payload(2, 2, 2) + cmp({0, 22}) + accept,
       "-p tcp -s 0.0.0.0/0 -d 0.0.0.0/0 --dport 22 -j ACCEPT"},
      {{"-A", "OUTPUT", "-d", "192.168.1.7", "-j", "DROP"},
       payload(1, 16, 4) + cmp({192, 168, 1, 7}) + verdict(0),
       "-p all -s 0.0.0.0/0 -d 192.168.1.7/32 -j DROP"},
      {{"-A", "INPUT", "-s", "10.1.2.3/8", "-j", "ACCEPT"},
       payload(1, 12, 4) +
           element("bitwise", attr(1, be32(8)) + attr(2, be32(8)) + attr(3, be32(4)) +
                                  nest(4, attr(1, {255, 0, 0, 0})) +
                                  nest(5, attr(1, {0, 0, 0, 0}))) +
           cmp({10, 0, 0, 0}) + accept,
       "-p all -s 10.1.2.3/8 -d 0.0.0.0/0 -j ACCEPT"},
      {{"-A", "INPUT", "-s", "10.0.0.0/0", "-j", "ACCEPT"},
       accept,
       "-p all -s 10.0.0.0/0 -d 0.0.0.0/0 -j ACCEPT"},
      {{"-A", "INPUT", "-s", "anywhere", "-d", "0.0.0.0/0", "-j", "ACCEPT"},
       accept,
       "-p all -s 0.0.0.0/0 -d 0.0.0.0/0 -j ACCEPT"},
      {{"-A", "INPUT", "--dport", "80", "--sport", "1024", "-p", "UDP", "-j", "DROP"},
       payload(1, 9, 1) + cmp({17}) + payload(2, 0, 2) + cmp({4, 0}) + payload(2, 2, 2) +
           cmp({0, 80}) + verdict(0),
       "-p udp -s 0.0.0.0/0 -d 0.0.0.0/0 --sport 1024 --dport 80 -j DROP"},
  };
  for (const Row& r : rows) {
    // Names the row's command line in a failure, since the loop runs the same checks for all rows.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    IptablesCommand c = parsed(r.args);
    // Compared as hex text so that a failure shows readable bytes.
    EXPECT_EQ(hex(buildIptablesExpressions(c)), hex(r.expressions));
    EXPECT_EQ(iptablesRuleText(c), r.text);
    // The whole message: table, chain, expressions, and the user data
    // without a zero byte.
    std::string userdata = "kez:iptables:v1\t" + r.text;
    Bytes message = Bytes{2, 0, 0, 0} + attr(1, str("kez_iptables")) +
                    attr(2, str(c.chain.c_str())) + nest(4, r.expressions) +
                    attr(7, Bytes(userdata.begin(), userdata.end()));
    EXPECT_EQ(hex(iptablesRulePayload(c)), hex(message));
  }
  // The element lengths as the kernel reads them.
  EXPECT_EQ(readU16(accept.data()), 48);
  // Attributes are padded to 4 bytes inside their container. The name takes 4 + 7, padded to 12;
  // the data takes 4 + 8 for the type and 5 padded to 8 for the code, 20 in all; with the
  // element's header that is 4 + 12 + 20 = 36.
  EXPECT_EQ(readU16(reject.data()), 36);
  EXPECT_EQ(readU16(payload(1, 9, 1).data()), 52);
  // The name takes 8 bytes. The data is 4 + 8 + 8 for register and operation, plus 12 for the
  // nested one-byte value with its padding, which makes 32; 4 + 8 + 32 = 44.
  EXPECT_EQ(readU16(cmp({6}).data()), 44);
  // The list adds just its own 4-byte header to the 48 bytes of the element.
  EXPECT_EQ(nest(4, accept).size(), 52u);
  // Hook 2 with priority 0, and policy 1, which is accept.
  EXPECT_EQ(hex(iptablesChainPayload("FORWARD", 2)),
            hex(Bytes{2, 0, 0, 0} + attr(1, str("kez_iptables")) + attr(3, str("FORWARD")) +
                attr(7, str("filter")) + nest(4, attr(1, be32(2)) + attr(2, be32(0))) +
                attr(5, be32(1))));
  EXPECT_EQ(hex(iptablesTablePayload()), hex(Bytes{2, 0, 0, 0} + attr(1, str("kez_iptables"))));
}

TEST(IptablesEncoding, DumpReaders) {
  // Puts the four header bytes in front, which the readers skip before they parse attributes.
  auto reply = [](const Bytes& attrs) {
    NetlinkMessage m;
    m.data = Bytes{2, 0, 0, 0} + attrs;
    return m;
  };
  // Big-endian 1 * 256 + 4, the 260 expected below.
  Bytes handle4 = {0, 0, 0, 0, 0, 0, 1, 4};
  // Only the first reply makes a record. The others each lack something a record needs, and the
  // last has no data at all; they are passed over without failing the read.
  std::vector<NetlinkMessage> rules = {
      reply(attr(1, str("kez_iptables")) + attr(2, str("INPUT")) + attr(3, handle4) +
            attr(7, Bytes{'a', 'b', 0, 0})),
      reply(attr(2, str("OUTPUT")) + attr(3, {0, 0, 0, 0, 0, 0, 0, 0})),  // no handle
      reply(attr(3, handle4)),                                            // no chain
      reply(attr(2, str("X")) + attr(3, {0, 0, 0, 9})),                   // short handle
      NetlinkMessage{},
  };
  Result<std::vector<NftRuleRecord>> r = readIptablesRules(rules);
  ASSERT_TRUE(r.ok()) << r.err.str();
  // The two zero bytes at the end of the user data are gone.
  EXPECT_EQ(r.value, (std::vector<NftRuleRecord>{{"INPUT", 260, "ab"}}));
  // The attribute claims 9 bytes where 4 are left. That is an error for the whole read, unlike the
  // incomplete but well-formed replies above.
  EXPECT_FALSE(readIptablesRules({reply(Bytes{9, 0, 1, 0})}).ok());

  // Three replies carry policy 0, drop, but only FORWARD may show it: the first belongs to another
  // table and "mine" is no base chain. OUTPUT reports no policy at all.
  std::vector<NetlinkMessage> chains = {
      reply(attr(1, str("other")) + attr(3, str("INPUT")) + attr(5, be32(0))),
      reply(attr(1, str("kez_iptables")) + attr(3, str("FORWARD")) + attr(5, be32(0))),
      reply(attr(1, str("kez_iptables")) + attr(3, str("OUTPUT"))),
      reply(attr(1, str("kez_iptables")) + attr(3, str("mine")) + attr(5, be32(0))),
  };
  Result<IptablesPolicies> p = readIptablesPolicies(chains);
  ASSERT_TRUE(p.ok()) << p.err.str();
  // INPUT has no reply from this table, so its ACCEPT is the reader's default.
  EXPECT_EQ(p.value,
            (IptablesPolicies{{"FORWARD", "DROP"}, {"INPUT", "ACCEPT"}, {"OUTPUT", "ACCEPT"}}));
}

// Gives each test a namespace of its own, so rules don't pass from one test to the next and the
// host's tables are not touched.
class IptablesTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    nftTool = test::systemTool("nft");
    // GTEST_SKIP returns from SetUp and the test body doesn't run, so the tests may use ns without
    // checking it.
    if (nftTool.empty()) GTEST_SKIP() << "no nft to look at the kernel's tables";
    std::optional<NetNamespace> made = NetNamespace::make("");
    if (!made) GTEST_SKIP() << "no network namespace";
    ns.emplace(std::move(*made));
    o = ns->join({.keepFilter = true});
  }
  // Runs the system's nft in the same namespace, independent of kez's own netlink code. It is used
  // both to inspect the tables and to make objects that kez doesn't manage.
  RunResult nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return test::runProgram(nftTool, args, withDefaults(ns->join()));
  }
  // Adds the applet name in front, so the tests write only the options.
  RunResult ipt(std::vector<std::string> args) {
    args.insert(args.begin(), "iptables");
    return kez(args, o);
  }
  std::optional<NetNamespace> ns;
  std::string nftTool;
  RunOptions o;
};

// Each command line here must be refused before the kernel is asked for anything.
NAMESPACE_TEST_F(IptablesTest, ParseErrorsMakeNothing) {
  // Each case expects no output, one line of error after the applet's prefix, and status 2, which
  // sets a parse error apart from the status 1 of a failed operation.
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "iptables");
    return test::Case{args, "", "", "iptables: " + err + "\n", 2};
  };
  // Some rows fix details of the parser. "foo" is reported as "foo/32" because the prefix is added
  // before the address is read. "-D INPUT 1 -j ACCEPT" fails because a rule is given by number or
  // by matches, not both. An IPv6 address is refused even in its IPv4-mapped form.
  checkCases(
      {
          row({}, "one of -L, -A, -D, -F, or -P is required"),
          row({"-h"}, "unsupported option or operand \"-h\""),
          row({"-L", "foo"}, "unsupported option or operand \"foo\""),
          row({"-L", "--line-numbers", "INPUT"}, "unsupported option or operand \"INPUT\""),
          row({"-A", "INPUT", "--dport", "80", "-j", "DROP"}, "ports require -p tcp or -p udp"),
          row({"-A", "INPUT", "-p", "icmp", "--sport", "1", "-j", "DROP"},
              "ports require -p tcp or -p udp"),
          row({"-D", "INPUT", "1", "-j", "ACCEPT"}, "unsupported option or operand \"1\""),
          row({"-D", "INPUT", "0"}, "unsupported option or operand \"0\""),
          row({"-D", "INPUT", "-1"}, "unsupported option or operand \"-1\""),
          row({"-A", "INPUT", "-s", "foo", "-j", "DROP"}, "invalid IPv4 network \"foo/32\""),
          row({"-A", "INPUT", "-s", "10.0.0.1/33", "-j", "DROP"},
              "invalid IPv4 network \"10.0.0.1/33\""),
          row({"-A", "INPUT", "-d", "2001:db8::1", "-j", "DROP"},
              "invalid IPv4 network \"2001:db8::1/32\""),
          row({"-A", "INPUT", "-d", "::ffff:10.0.0.0/104", "-j", "DROP"},
              "invalid IPv4 network \"::ffff:10.0.0.0/104\""),
          row({"-A", "INPUT", "--dport", "0", "-p", "tcp", "-j", "DROP"}, "invalid port \"0\""),
          row({"-A", "INPUT", "-p", "tcp", "--sport", "65536", "-j", "DROP"},
              "invalid port \"65536\""),
          row({"-A", "INPUT", "-p", "tcp", "--sport", "+1", "-j", "DROP"}, "invalid port \"+1\""),
          row({"-P", "INPUT", "ACCEPT", "-j", "REJECT"}, "REJECT is not a valid chain policy"),
          row({"-P", "INPUT", "REJECT"}, "policy must be ACCEPT or DROP"),
          row({"-P", "INPUT"}, "-P requires an argument"),
          row({"--append"}, "--append requires an argument"),
          row({"-A", "INPUT", "--jump"}, "--jump requires an argument"),
          row({"-A", "nat", "-j", "DROP"}, "unsupported chain \"nat\""),
          row({"-A", "INPUT", "-p", "sctp", "-j", "DROP"}, "unsupported protocol \"sctp\""),
          row({"-A", "INPUT", "-j", "LOG"}, "unsupported target \"LOG\""),
          row({"-A", "INPUT", "-- ", "-j", "ACCEPT"}, "unsupported option or operand \"-- \""),
          row({"-A", "INPUT", "--", "-j", "ACCEPT"}, "unexpected operand \"-j\""),
          row({"-A", "INPUT"}, "a rule requires -j TARGET"),
          row({"-D", "INPUT", "-p", "tcp"}, "a rule requires -j TARGET"),
          row({"-L", "-A", "INPUT"}, "only one command may be specified"),
          row({"-L", "-p", "tcp"}, "rule matches are not valid with this command"),
          row({"-F", "INPUT", "-j", "DROP"}, "rule matches are not valid with this command"),
          row({"-P", "INPUT", "DROP", "-s", "10.0.0.1"},
              "rule matches are not valid with this command"),
          row({"-A", "INPUT", "--source-port=1", "-j", "DROP"},
              "unsupported option or operand \"--source-port=1\""),
      },
      o);
  // The namespace began empty, so an empty list shows that none of the commands above made the
  // table.
  EXPECT_EQ(nft({"list", "tables"}), (RunResult{"", "", 0}));
}

NAMESPACE_TEST_F(IptablesTest, FreshListingAndRecreation) {
  // A blank line stands between chains, and none follows the last.
  const std::string fresh =
      "Chain INPUT (policy ACCEPT)\n\nChain FORWARD (policy ACCEPT)\n\nChain OUTPUT (policy "
      "ACCEPT)\n";
  // Listing in an empty namespace also creates the table and its chains, which the nft listing
  // below then finds.
  EXPECT_EQ(ipt({"-L"}), (RunResult{fresh, "", 0}));
  RunResult table = nft({"list", "table", "ip", "kez_iptables"});
  // nft prints priority 0 of a filter chain by the name "filter".
  for (const char* hook : {"input", "forward", "output"})
    EXPECT_NE(table.out.find(std::string("type filter hook ") + hook +
                             " priority filter; policy accept;"),
              std::string::npos)
        << table;
  // The policy is accepted in lower case, and so is the chain name in the next command.
  EXPECT_EQ(ipt({"-P", "FORWARD", "drop"}), (RunResult{"", "", 0}));
  // The numeric, verbose and IPv4 options are accepted, even repeated, and the output stays the
  // same.
  EXPECT_EQ(ipt({"-n", "-v", "-4", "--list", "forward", "--numeric", "--verbose"}),
            (RunResult{"Chain FORWARD (policy DROP)\n", "", 0}));
  // Another table's chain of the same name says nothing about ours, and an
  // existing chain keeps its policy.
  ASSERT_EQ(nft({"add", "table", "ip", "other"}).status, 0);
  // Same chain name, opposite policy: if the table were not checked, the listing of INPUT below
  // would say DROP.
  ASSERT_EQ(nft({"add", "chain", "ip", "other", "INPUT",
                 "{ type filter hook input priority 0; policy drop; }"})
                .status,
            0);
  EXPECT_EQ(ipt({"-L", "INPUT"}), (RunResult{"Chain INPUT (policy ACCEPT)\n", "", 0}));
  EXPECT_EQ(ipt({"-L", "FORWARD"}), (RunResult{"Chain FORWARD (policy DROP)\n", "", 0}));
  RunOptions full = o;
  // Writing to /dev/full fails with "no space left", so a listing that can't be delivered must end
  // with status 1 and a message.
  full.stdoutFile = "/dev/full";
  RunResult failed = kez({"iptables", "-L"}, full);
  EXPECT_EQ(failed.status, 1) << failed;
  EXPECT_TRUE(failed.err.starts_with("iptables: ")) << failed;
  // With the table goes the DROP policy set on FORWARD; the next listing makes everything anew and
  // shows ACCEPT again.
  ASSERT_EQ(nft({"delete", "table", "ip", "kez_iptables"}).status, 0);
  EXPECT_EQ(ipt({"-L"}), (RunResult{fresh, "", 0}));
  // Now only one chain is missing. The final listing shows it back with ACCEPT, next to the DROP
  // just set on INPUT.
  ASSERT_EQ(nft({"delete", "chain", "ip", "kez_iptables", "OUTPUT"}).status, 0);
  EXPECT_EQ(ipt({"-P", "INPUT", "DROP"}), (RunResult{"", "", 0}));
  EXPECT_EQ(ipt({"-L"}).out,
            "Chain INPUT (policy DROP)\n\nChain FORWARD (policy ACCEPT)\n\nChain OUTPUT (policy "
            "ACCEPT)\n");
}

NAMESPACE_TEST_F(IptablesTest, AppendListDeleteFlush) {
  const std::string ssh = "-p tcp -s 0.0.0.0/0 -d 0.0.0.0/0 --dport 22 -j ACCEPT";
  // Protocol and target are given in mixed case; the listing shows them as "tcp" and "ACCEPT".
  EXPECT_EQ(ipt({"-A", "INPUT", "-p", "TCP", "--dport", "22", "-j", "accept"}),
            (RunResult{"", "", 0}));
  EXPECT_EQ(ipt({"-L", "INPUT", "--line-numbers"}),
            (RunResult{"Chain INPUT (policy ACCEPT)\nnum  rule\n1    " + ssh + "\n", "", 0}));
  // The options stand in another order than when the rule was added. It is still found, because
  // both command lines give the same text.
  EXPECT_EQ(ipt({"-D", "INPUT", "--dport", "22", "-p", "tcp", "-j", "ACCEPT"}),
            (RunResult{"", "", 0}));
  // The rule is gone, so the same command now fails with status 1, not the 2 of a parse error.
  EXPECT_EQ(ipt({"-D", "INPUT", "--dport", "22", "-p", "tcp", "-j", "ACCEPT"}),
            (RunResult{"", "iptables: matching rule does not exist\n", 1}));

  // Two equal rules around another: -D takes the first only; a rule whose
  // network differs only in host bits is another rule.
  const std::string net = "-p all -s 10.1.2.3/8 -d 0.0.0.0/0 -j ACCEPT";
  // Leaves INPUT with ssh, net, ssh in this order. The rows also cover the long option names and a
  // closing "--".
  for (auto args : std::vector<std::vector<std::string>>{
           {"-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT", "--"},
           {"--append", "INPUT", "--source", "10.1.2.3/8", "--jump", "ACCEPT"},
           {"-A", "INPUT", "--destination-port", "22", "--protocol", "tcp", "-j", "ACCEPT"},
           {"-A", "OUTPUT", "-j", "REJECT"}})
    ASSERT_EQ(ipt(args), (RunResult{"", "", 0})) << ::testing::PrintToString(args);
  EXPECT_EQ(ipt({"-D", "INPUT", "-s", "10.0.0.0/8", "-j", "ACCEPT"}).status, 1);
  EXPECT_EQ(ipt({"-D", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}),
            (RunResult{"", "", 0}));
  // Net before ssh shows that the first of the two equal rules was taken; had the last one gone,
  // ssh would be listed first.
  EXPECT_EQ(ipt({"-L", "INPUT"}).out, "Chain INPUT (policy ACCEPT)\n" + net + "\n" + ssh + "\n");

  // A rule made elsewhere is listed by handle, numbered, and deleted by number.
  ASSERT_EQ(nft({"insert", "rule", "ip", "kez_iptables", "INPUT", "counter"}).status, 0);
  // The insert put the counter rule at the head, so the chain now reads counter, net, ssh,
  // numbered 1 to 3.
  RunResult listed = ipt({"-L", "INPUT", "--line-numbers"});
  ASSERT_EQ(listed.status, 0) << listed;
  // Only the start of the line is compared, because the kernel chooses the handle.
  size_t at = listed.out.find("1    [unmanaged nft rule handle ");
  EXPECT_NE(at, std::string::npos) << listed;
  // The sign is accepted in a rule number, though a port refuses it. Number 1 is the unmanaged
  // rule, so net and ssh move up to 1 and 2.
  EXPECT_EQ(ipt({"-D", "INPUT", "+1"}), (RunResult{"", "", 0}));
  // Two rules are left, so 3 is past the end.
  EXPECT_EQ(ipt({"-D", "INPUT", "3"}),
            (RunResult{"", "iptables: matching rule does not exist\n", 1}));
  EXPECT_EQ(ipt({"-D", "INPUT", "2"}), (RunResult{"", "", 0}));
  EXPECT_EQ(ipt({"-L", "INPUT"}).out, "Chain INPUT (policy ACCEPT)\n" + net + "\n");

  // A chain that kez didn't make, inside its table, to see how far a flush reaches.
  ASSERT_EQ(nft({"add", "chain", "ip", "kez_iptables", "mine"}).status, 0);
  ASSERT_EQ(nft({"add", "rule", "ip", "kez_iptables", "mine", "counter"}).status, 0);
  // Flushing one chain removes the REJECT rule from OUTPUT and leaves net in INPUT.
  EXPECT_EQ(ipt({"-F", "OUTPUT"}), (RunResult{"", "", 0}));
  EXPECT_EQ(ipt({"-L", "OUTPUT"}).out, "Chain OUTPUT (policy ACCEPT)\n");
  EXPECT_EQ(ipt({"-L", "INPUT"}).out, "Chain INPUT (policy ACCEPT)\n" + net + "\n");
  // Without a chain name the flush covers the whole table, "mine" included.
  EXPECT_EQ(ipt({"--flush"}), (RunResult{"", "", 0}));
  RunResult table = nft({"list", "table", "ip", "kez_iptables"});
  EXPECT_EQ(table.out.find("counter"), std::string::npos) << table;
  // A rule line ends in "accept", while the chains' policy lines end in "accept;", so the line
  // break keeps the policies from matching.
  EXPECT_EQ(table.out.find("accept\n"), std::string::npos) << table;
}

// Runs kez ARGS from inside a child already in the namespace.
int runKez(std::vector<std::string> args) {
  args.insert(args.begin(), "kez");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change until the process has been
  // spawned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The spawned process inherits the namespace of its caller, so it works on the same tables as
  // the sockets around it.
  if (posix_spawn(&pid, test::kezBinary().c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Exit statuses are 0 to 255, so -1 stands apart for a process that was ended by a signal or
  // could not be run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NAMESPACE_TEST_F(IptablesTest, RulesReallyFilter) {
  // A dropped datagram never arrives: the receiver's first datagram is the
  // one sent after the rule is gone (loopback delivers before send returns).
  ASSERT_EQ(ipt({"-A", "INPUT", "-p", "udp", "--dport", "18099", "-j", "DROP"}),
            (RunResult{"", "", 0}));
  // Each step that can fail returns its own number, so the status shows how far the run got.
  RunResult udp = ns->run([] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18099);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = socket(AF_INET, SOCK_DGRAM, 0), s = socket(AF_INET, SOCK_DGRAM, 0);
    // The receiver is bound before anything is sent, so a missing first datagram can be due only
    // to the rule.
    if (r < 0 || s < 0 || bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    auto send = [&](const char* text) {
      return sendto(s, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    // The rule drops on the way in, after the datagram has left the sender, so the send itself
    // succeeds.
    if (send("dropped") < 0) return 4;
    // The rule is removed by its text between the two sends; both datagrams use the same sockets,
    // and only the rule differs.
    if (runKez({"iptables", "-D", "INPUT", "-p", "udp", "--dport", "18099", "-j", "DROP"}) != 0)
      return 5;
    if (send("passed") < 0) return 6;
    char buf[32];
    // Returns the oldest datagram in the queue. If the rule had not worked, this would be
    // "dropped".
    ssize_t n = recv(r, buf, sizeof buf, 0);
    if (n < 0) return 7;
    printf("%.*s\n", static_cast<int>(n), buf);
    return 0;
  });
  EXPECT_EQ(udp, (RunResult{"passed\n", "", 0}));

  // REJECT answers a connection attempt at once.
  ASSERT_EQ(
      ipt({"-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.1", "--dport", "18099", "-j", "REJECT"}),
      (RunResult{"", "", 0}));
  RunResult tcp = ns->run([] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18099);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // The listener is up before the first attempt. Without it the kernel itself would refuse the
    // connection, and the test couldn't tell that from the rule's answer.
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0)
      return 3;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int rc = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The rule answers with ICMP port unreachable, which connect reports as ECONNREFUSED. Under
    // DROP it would get no answer and keep trying until it timed out.
    printf("rejected: %s\n", rc != 0 && errno == ECONNREFUSED ? "yes" : "no");
    // A flush without a chain name also reaches OUTPUT, where the rule is.
    if (runKez({"iptables", "-F"}) != 0) return 5;
    // A new socket, because the state of one whose connect failed is not something to rely on.
    int c2 = socket(AF_INET, SOCK_STREAM, 0);
    // Nobody calls accept: the kernel completes the handshake for a listening socket, up to its
    // backlog, so connect succeeds all the same.
    printf("passed: %s\n",
           connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? "yes" : "no");
    return 0;
  });
  EXPECT_EQ(tcp, (RunResult{"rejected: yes\npassed: yes\n", "", 0}));
}

}  // namespace
}  // namespace kez
