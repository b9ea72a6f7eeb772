/*
 * Checks link commands at three levels. The namespace tests run the real command against a kernel
 * and compare its output, errors and exit status. The byte tests take words through the parser and
 * the message builder and compare the payload in hexadecimal, with no kernel involved. The listing
 * test goes the other way, feeding handmade dump messages to the table reader and comparing the
 * printed lines. Within the loopback and veth tests the steps build on each other, since each
 * change alters the link that the next one shows.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "netconfig/ip.h"
#include "netconfig/ip_fixture.h"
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

// Names and kinds travel with a terminating zero, which the reader has to strip again.
Bytes text(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// One RTM_NEWLINK message of a link dump.
NetlinkMessage linkMessage(int index, uint32_t flags, const Bytes& attributes,
                           uint16_t type = kRtmNewLink) {
  // The data starts with four header bytes that parseLinkDetails skips, so the index appended next
  // lands at offset 4 and the flags at offset 8. The zero word after them is the change mask,
  // which completes the 16 bytes.
  NetlinkMessage m{type, 0, 1, 0, {1, 0, 1, 0}};
  appendU32(m.data, static_cast<uint32_t>(index));
  appendU32(m.data, flags);
  appendU32(m.data, 0);
  m.data.insert(m.data.end(), attributes.begin(), attributes.end());
  return m;
}

// The types 0x8002 and 0x8012 are 2 and 18 with the nested bit set, so a reader that failed to
// mask that bit would find no link information here.
Bytes linkInfo(std::string_view kind, const Bytes& data) {
  Bytes info = attr(1, text(kind));
  if (!data.empty()) info = info + attr(0x8002, data);
  return attr(0x8012, info);
}

std::vector<std::string> words(std::initializer_list<const char*> w) {
  return std::vector<std::string>(w.begin(), w.end());
}

class IpLinkTest : public CliTest {
 protected:
  static RunOptions filtered(const NetNamespace& n) { return n.join({.keepFilter = true}); }
};

// Each row expects exit status 1, nothing on standard output and one line of error. Most rows fail
// while the words are parsed; those with "nosuch" pass the parser and fail at the lookup of a
// name.
NAMESPACE_TEST_F(IpLinkTest, CommandErrors) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  // Without a namespace the test ends here with none of its rows run.
  if (!n) return;
  // Supplies what the rows share: the leading "ip" word, the "ip: " prefix and newline of the
  // error, and the exit status.
  auto row = [](std::vector<std::string> args, std::string err) {
    args.insert(args.begin(), "ip");
    return test::Case{args, "", "", "ip: " + err + "\n", 1};
  };
  // One byte over the alias limit of 255.
  const std::string name256(256, 'x');
  // Several rows sit right at a limit: VLAN IDs 0 and 4095 lie just outside 1 to 4094,
  // "abcdefghijklmnop" has 16 letters where 15 fit, and MTU 4294967296 is one more than 32 bits
  // hold. The row with ID 4094 gets as far as the parent lookup, which shows that the ID itself is
  // accepted. In "link del dev" the lone "dev" is looked up as a name.
  checkCases(
      {
          row({"link", "add", "link", "lo", "name", "lo.10", "type", "vlan", "id", "4095"},
              "invalid VLAN ID \"4095\""),
          row({"link", "add", "link", "lo", "lo.10", "type", "vlan", "id", "0"},
              "invalid VLAN ID \"0\""),
          row({"link", "add", "eth0.10", "link", "eth0", "type", "vlan", "id", "10"},
              "expected 'type bond' or 'type vlan'"),
          row({"link", "add", "abcdefghijklmnop", "type", "bond"},
              "invalid link name \"abcdefghijklmnop\""),
          row({"link", "add", "bond0", "type", "bond", "mode", "7"}, "invalid bond mode \"7\""),
          row({"link", "add", "bond0", "type", "bond", "mode", "802.3AD"},
              "invalid bond mode \"802.3AD\""),
          row({"link", "add", "bond0", "type", "bond", "miimon", "-1"},
              "invalid miimon value \"-1\""),
          row({"link", "add", "bond0", "type", "bond", "lacp_rate", "1"},
              "unknown bond option \"lacp_rate\""),
          row({"link", "add", "bond0", "type", "bond", "mode"}, "missing value after \"mode\""),
          row({"link", "add", "link", "lo", "bond0", "type", "bond"},
              "a bond cannot have a parent link"),
          row({"link", "add", "v10", "type", "vlan", "id", "x"}, "a VLAN requires 'link PARENT'"),
          row({"link", "add", "link", "lo", "v10", "type", "vlan"}, "a VLAN requires 'id VLAN_ID'"),
          row({"link", "add", "link", "lo", "v10", "type", "vlan", "id", "1", "x"},
              "a VLAN requires 'id VLAN_ID'"),
          row({"link", "add", "link", "nosuch", "v10", "type", "vlan", "id", "4094"},
              "parent device \"nosuch\": no such network interface"),
          row({"link", "add", "d0", "type", "dummy"}, "unsupported link type \"dummy\""),
          row({"link", "add", "d0", "type"}, "expected 'type bond' or 'type vlan'"),
          row({"link", "add"}, "missing link name"),
          row({"link", "add", "link"}, "missing parent after link"),
          row({"link", "add", "link", "lo", "name"}, "missing link name"),
          row({"link", "add", "link", "lo"}, "invalid link name \"\""),
          row({"link", "set", "lo"}, "usage: ip link set dev IFACE OPTION"),
          row({"link", "set", "dev", "lo"}, "usage: ip link set dev IFACE OPTION"),
          row({"link", "set", "lo", "mtu", "0"}, "invalid MTU \"0\""),
          row({"link", "set", "lo", "mtu", "4294967296"}, "invalid MTU \"4294967296\""),
          row({"link", "set", "lo", "mtu"}, "missing value after mtu"),
          row({"link", "set", "lo", "address"}, "missing value after address"),
          row({"link", "set", "lo", "alias"}, "missing value after alias"),
          row({"link", "set", "lo", "name"}, "missing value after name"),
          row({"link", "set", "lo", "master"}, "missing bond name after master"),
          row({"link", "set", "lo", "address", "00:11:22:33:44"},
              "invalid link address \"00:11:22:33:44\""),
          row({"link", "set", "lo", "alias", name256}, "invalid link alias"),
          row({"link", "set", "lo", "name", "abcdefghijklmnop"},
              "invalid link name \"abcdefghijklmnop\""),
          row({"link", "set", "lo", "up", "promisc", "on"}, "unknown link set option \"promisc\""),
          row({"link", "set", "nosuch", "up"}, "device \"nosuch\": no such network interface"),
          row({"link", "set", "lo", "master", "nosuch"},
              "master device \"nosuch\": no such network interface"),
          row({"link", "rem", "x"}, "unknown link command \"rem\""),
          row({"link", "up"}, "unknown link command \"up\""),
          row({"link", "delete", "a", "b"}, "expected one link name"),
          row({"link", "delete"}, "expected one link name"),
          row({"link", "del", "dev"}, "device \"dev\": no such network interface"),
          row({"link", "delete", "nosuch"}, "device \"nosuch\": no such network interface"),
          row({"link", "show", "dev", "nosuch"}, "device \"nosuch\" does not exist"),
          row({"link", "show", "lo"}, "expected 'dev IFACE'"),
          row({"link", "show", "up", "dev", "lo"}, "expected 'dev IFACE'"),
      },
      filtered(*n));
}

// Takes the loopback device down and up again, comparing the full line each time. This works
// because its index, address and starting MTU are the same in every new namespace.
NAMESPACE_TEST_F(IpLinkTest, LoopbackListingAndSet) {
  std::optional<NetNamespace> n = NetNamespace::make(dir());
  if (!n) return;
  const RunOptions o = filtered(*n);
  const std::string up =
      "1: lo: <UP,LOOPBACK,RUNNING,LOWER_UP> mtu 65536 state UNKNOWN address 00:00:00:00:00:00\n";
  // The MTU here is the one the set command below gives, and the flags that go with a running
  // device are gone.
  const std::string down = "1: lo: <LOOPBACK> mtu 9000 state DOWN address 00:00:00:00:00:00\n";
  checkCases(
      {
          {{"ip", "link", "show", "dev", "lo"}, "", up, "", 0},
          {{"ip", "link", "show", "dev", "lo", "up"}, "", up, "", 0},
      },
      o);
  // Every link by index, lo first.
  RunResult all = linked("ip", {"l", "sh"}, o);
  // Only the start is compared, because the kernel may place further links of its own in a new
  // namespace.
  EXPECT_EQ(all.out.substr(0, up.size()), up) << all;
  // No word after "link" must act like the listing command.
  EXPECT_EQ(kez({"ip", "link"}, o), all);
  // MTU and state go out in one request, and success prints nothing.
  EXPECT_EQ(kez({"ip", "link", "set", "lo", "mtu", "9000", "down"}, o), (RunResult{"", "", 0}));
  // Asking for links that are up while lo is down gives empty output and status 0, even when lo is
  // named, because the device does exist.
  checkCases(
      {
          {{"ip", "link", "show", "dev", "lo"}, "", down, "", 0},
          {{"ip", "link", "lst", "dev", "lo", "up"}, "", "", "", 0},
          {{"ip", "l", "sh", "up"}, "", "", "", 0},
      },
      o);
  // The single letter "s" has to mean set, not show. This also restores the state and MTU that the
  // next line expects.
  EXPECT_EQ(kez({"ip", "l", "s", "dev", "lo", "up", "mtu", "65536"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(kez({"ip", "link", "list", "dev", "lo"}, o), (RunResult{up, "", 0}));
}

// Follows one end of a veth pair through alias, rename and deletion. The other end lives in a
// second namespace and serves at the end to show what the deletion did.
NAMESPACE_TEST_F(IpLinkTest, VethChanges) {
  std::optional<VethPair> pair = VethPair::make({.dir = dir(), .interfaces = {"veth0", "veth1"}});
  if (!pair) return;
  const RunOptions o = filtered(pair->side(0));
  auto show = [&](const std::string& name) { return kez({"ip", "link", "show", "dev", name}, o); };
  // The alias holds a quotation mark, so the listing must escape it.
  EXPECT_EQ(kez({"ip", "link", "set", "veth0", "alias", "a\"b"}, o), (RunResult{"", "", 0}));
  RunResult r = show("veth0");
  // The index the kernel gave the end, which the rename keeps.
  const std::string index = r.out.substr(0, r.out.find(':'));
  // Compared only up to the MTU, because the address that follows was chosen by the kernel and is
  // not known here. The colon right after the name also shows that no "@" part is printed for a
  // veth.
  EXPECT_TRUE(
      r.out.starts_with(index + ": veth0: <UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP> mtu 1500 "))
      << r;
  EXPECT_TRUE(r.out.ends_with(" alias \"a\\\"b\" type veth\n")) << r;
  // The length is checked before a request is sent, so the message is the command's own and not a
  // kernel error.
  EXPECT_EQ(kez({"ip", "link", "set", "veth0", "alias", std::string(256, 'a')}, o),
            (RunResult{"", "ip: invalid link alias\n", 1}));
  const std::string longAlias(254, 'z');
  EXPECT_EQ(kez({"ip", "link", "set", "veth0", "alias", longAlias}, o), (RunResult{"", "", 0}));
  EXPECT_TRUE(show("veth0").out.ends_with(" alias \"" + longAlias + "\" type veth\n"));
  // An empty alias removes it.
  EXPECT_EQ(kez({"ip", "link", "set", "veth0", "alias", ""}, o), (RunResult{"", "", 0}));
  r = show("veth0");
  // Both conditions are needed: the first finds the type at the end of the line, the second makes
  // sure that no alias word remains before it.
  EXPECT_TRUE(r.out.ends_with(" type veth\n") && r.out.find(" alias ") == std::string::npos) << r;
  // State, name, address and MTU in one request.
  EXPECT_EQ(kez({"ip", "link", "set", "dev", "veth0", "down", "name", "kezlink", "address",
                 "02-00-00-00-00-01", "mtu", "1400"},
                o),
            (RunResult{"", "", 0}));
  // With the address set by the test the whole line is known. The index is still the old one, the
  // address given with dashes is shown with colons, and UP, RUNNING and LOWER_UP have gone with
  // the state.
  EXPECT_EQ(show("kezlink"),
            (RunResult{index + ": kezlink: <BROADCAST,MULTICAST> mtu 1400 state DOWN address "
                               "02:00:00:00:00:01 type veth\n",
                       "", 0}));
  // The old name must be gone, and the error is the one linkListing gives for a name not in its
  // table.
  EXPECT_EQ(show("veth0"), (RunResult{"", "ip: device \"veth0\" does not exist\n", 1}));
  // A kernel without bonds refuses with its error; one that has them makes
  // the link inside the test's namespace.
  RunResult bond = kez({"ip", "link", "add", "bond0", "type", "bond"}, o);
  EXPECT_TRUE(bond == (RunResult{"", "ip: operation not supported\n", 1}) ||
              bond == (RunResult{"", "", 0}))
      << bond;
  // Removing one end of a veth pair removes its peer as well, so veth1 must have vanished from the
  // other namespace too.
  EXPECT_EQ(kez({"ip", "link", "delete", "dev", "kezlink"}, o), (RunResult{"", "", 0}));
  EXPECT_EQ(show("kezlink"), (RunResult{"", "ip: device \"kezlink\" does not exist\n", 1}));
  EXPECT_EQ(kez({"ip", "link", "show", "dev", "veth1"}, filtered(pair->side(1))),
            (RunResult{"", "ip: device \"veth1\" does not exist\n", 1}));
}

// Compares payloads byte for byte. Numbers appear with the low byte first, so each attribute
// starts with its length and type in that order: "0a000300" is length 10, type 3. The length
// excludes the padding to four bytes.
TEST(LinkMessages, GoldenBytes) {
  // Passes the words through parser and builder and returns only the payload. The parent index is
  // handed in directly, which replaces the lookup in planLinkAdd.
  auto add = [](std::vector<std::string> w, int parent = 0) {
    Result<LinkAddSpec> spec = parseLinkAdd(w);
    EXPECT_TRUE(spec.ok()) << spec.err.str();
    NetlinkChange c = linkAddChange(spec.value, parent);
    // Type 16 serves for creating and for changing a link; the flags tell the two apart.
    EXPECT_EQ(c.type, 16);
    EXPECT_EQ(c.flags, 0x605);
    return hex(c.payload);
  };
  auto set = [](std::vector<std::string> w, uint32_t master = 0) {
    Result<LinkSetSpec> spec = parseLinkSet(w);
    EXPECT_TRUE(spec.ok()) << spec.err.str();
    // Index 2 stands for the link in all the set cases, and the master index is handed in where a
    // case needs one.
    NetlinkChange c = linkSetChange(spec.value, 2, master);
    EXPECT_EQ(c.type, 16);
    EXPECT_EQ(c.flags, 0x5);
    return hex(c.payload);
  };
  // The header of an add is 16 zero bytes, which makes 32 digits.
  const std::string zero(32, '0');
  // Length 10 is four bytes of attribute header, five letters and the zero; two more bytes pad it
  // to 12.
  const std::string bond0 = zero + "0a000300626f6e6430000000";
  // IFLA_LINKINFO (nested) {IFLA_INFO_KIND bond, IFLA_INFO_DATA (nested)
  // {IFLA_BOND_MODE 4 of length 5, IFLA_BOND_MIIMON 100}}.
  const std::string lacp = bond0 +
                           "24001280"
                           "09000100626f6e6400000000"
                           "14000280"
                           "0500010004000000"
                           "0800030064000000";
  EXPECT_EQ(add(words({"bond0", "type", "bond", "mode", "802.3ad", "miimon", "100"})), lacp);
  // Repeated options must leave no trace: the earlier miimon 5 and mode 1 are replaced, and the
  // bytes equal those of the plain command.
  EXPECT_EQ(add(words({"bond0", "type", "bond", "miimon", "5", "mode", "1", "miimon", "100", "mode",
                       "4"})),
            lacp);
  // With no options the details are absent, so the link information is 4 + 12 = 16 bytes, written
  // 1000.
  EXPECT_EQ(add(words({"bond0", "type", "bond"})), bond0 + "10001280" + "09000100626f6e6400000000");
  // The name has seven letters and a zero, so its attribute is 12 bytes without padding. The ID
  // attribute is 6 long, padded to 8, which makes the details 4 + 8 = 12 and the link information
  // 4 + 12 + 12 = 28, written 1c00.
  const std::string vlan = zero +
                           "0c000300657468302e313000"
                           "0800050002000000"
                           "1c001280"
                           "09000100766c616e00000000"
                           "0c000280"
                           "060001000a000000";
  EXPECT_EQ(add(words({"link", "eth0", "name", "eth0.10", "type", "vlan", "id", "10"}), 2), vlan);
  // The word "name" is optional and must not change the message.
  EXPECT_EQ(add(words({"link", "eth0", "eth0.10", "type", "vlan", "id", "10"}), 2), vlan);
  // The highest ID, 4094, is 0x0ffe and appears as fe0f.
  EXPECT_EQ(add(words({"link", "eth0", "eth0.10", "type", "vlan", "id", "4094"}), 2),
            zero + "0c000300657468302e313000" + "0800050002000000" + "1c001280" +
                "09000100766c616e00000000" + "0c000280" + "06000100fe0f0000");
  // The longest name, 15 letters and a zero, gives an attribute of 20 bytes. With the header of 16
  // and the link information of 16 that is 52 bytes, or 104 digits.
  EXPECT_EQ(add(words({"abcdefghijklmno", "type", "bond"})).size(), (16u + 20 + 16) * 2);

  // ifinfomsg {0, 0, 0, index 2, flags, change}, then the attributes.
  EXPECT_EQ(set(words({"eth0", "up"})), "00000000020000000100000001000000");
  // The later "down" wins: flags are 0, but the mask still has the up bit, which is what makes
  // this a request to go down.
  EXPECT_EQ(set(words({"dev", "eth0", "up", "down"})), "00000000020000000000000001000000");
  // 9000 is 0x2328, sent as 28230000. The state sits in the header, so "up" adds no attribute.
  EXPECT_EQ(set(words({"eth0", "mtu", "9000", "up"})),
            "00000000020000000100000001000000"
            "0800040028230000");
  // An empty alias is still sent, as an attribute of length 5 that holds a single zero byte.
  // Leaving it out would keep the old alias.
  EXPECT_EQ(set(words({"eth0", "alias", ""})),
            "00000000020000000000000000000000"
            "0500140000000000");
  EXPECT_EQ(set(words({"eth0", "nomaster"})),
            "00000000020000000000000000000000"
            "08000a0000000000");
  // The index 7 handed in must be ignored, since the later "nomaster" sends 0. The next case has
  // the words the other way round and does send 7.
  EXPECT_EQ(set(words({"eth0", "master", "bond0", "nomaster"}), 7),
            "00000000020000000000000000000000"
            "08000a0000000000");
  EXPECT_EQ(set(words({"eth0", "nomaster", "master", "bond0"}), 7),
            "00000000020000000000000000000000"
            "08000a0007000000");
  // Every attribute, in the fixed order whatever the order of the words.
  EXPECT_EQ(set(words({"eth0", "name", "wan", "alias", "x", "address", "0011.2233.4455", "mtu", "1",
                       "master", "bond0"}),
                7),
            "00000000020000000000000000000000"
            "08000a0007000000"
            "0800040001000000"
            "0a000100001122334455"
            "0000"
            "0600140078000000"
            "0800030077616e00");
}

// Stops at the planned message and sends nothing, yet it needs a namespace because planLinkDelete
// looks up the index. In a new namespace lo has index 1, so the payload is predictable.
NAMESPACE_TEST_F(IpLinkTest, DeleteMessage) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  RunResult r = n->run([] {
    for (const auto& w : {words({"lo"}), words({"dev", "lo"})}) {
      Result<std::string> name = parseLinkName(w);
      // Different return values tell a parser failure from a failed lookup in the compared result.
      if (!name.ok()) return 1;
      Result<NetlinkChange> c = planLinkDelete(name.value);
      if (!c.ok()) return 2;
      // The plan is printed so that it comes back as the output of the run, where the test can
      // compare it.
      printf("%d %#x %s\n", c.value.type, c.value.flags, hex(c.value.payload).c_str());
    }
    return 0;
  });
  EXPECT_EQ(r, (RunResult{"17 0x5 00000000010000000000000000000000\n"
                          "17 0x5 00000000010000000000000000000000\n",
                          "", 0}));
}

// Feeds messages that no kernel needs to send, so repeated, empty and malformed attributes can be
// checked along with the ordinary ones.
TEST(LinkListing, SyntheticDump) {
  const Bytes ether = attr(1, {0x02, 0, 0, 0, 0, 0x0a});
  // Of the ten messages six become links. The entries also cover finer rules: eth0 carries two
  // MTUs and the second counts, bond0 has the flag bit 0x400 that the listing has no name for, and
  // the state of bond9 is an empty value that must leave the default.
  const std::vector<NetlinkMessage> msgs = {
      // Out of order: the listing sorts by index.
      linkMessage(4, 0x1403,
                  attr(3, text("bond0")) + attr(4, u32(1500)) + attr(16, {6}) +
                      linkInfo("bond", attr(1, {4}) + attr(3, u32(100)))),
      linkMessage(2, 0x11043,
                  attr(3, text("eth0")) + attr(4, u32(9000)) + attr(4, u32(1500)) + attr(16, {6}) +
                      ether + attr(10, u32(4))),
      linkMessage(3, 0x1003,
                  attr(3, text("eth0.10")) + attr(4, u32(1500)) + attr(16, {2}) + attr(5, u32(2)) +
                      linkInfo("vlan", attr(1, {10, 0}))),
      linkMessage(5, 0,
                  attr(3, text("vlan9")) + attr(5, u32(9)) + attr(16, {7}) +
                      linkInfo("vlan", attr(1, {10, 0}))),
      linkMessage(6, 0x1,
                  attr(3, text("bond9")) + attr(20, text("a\"b")) + linkInfo("bond", attr(1, {9})) +
                      attr(16, {})),
      // Details of another kind are not read.
      linkMessage(7, 0x1,
                  attr(3, text("veth0")) + linkInfo("veth", attr(1, {4}) + attr(3, u32(1)))),
      // Dropped: no name, an empty name, another type, a short message.
      linkMessage(8, 0x1, attr(4, u32(1500))),
      linkMessage(9, 0x1, attr(3, {})),
      linkMessage(10, 0x1, attr(3, text("gone")), 17),
      NetlinkMessage{kRtmNewLink, 0, 1, 0, Bytes(15, 0)},
  };
  Result<LinkTable> t = linkTableOf(msgs);
  ASSERT_TRUE(t.ok()) << t.err.str();
  // Link 9 has an empty name and is missing here, so vlan9, whose parent has that index, is listed
  // without an "@" part.
  EXPECT_EQ(
      t.value.names,
      (std::map<int, std::string>{
          {2, "eth0"}, {3, "eth0.10"}, {4, "bond0"}, {5, "vlan9"}, {6, "bond9"}, {7, "veth0"}}));
  // What a message does not give falls back to a default or is omitted: vlan9 shows "<>" for no
  // flags and MTU 0, and its state 7 and the mode 9 of bond9 have no names and appear as numbers.
  const std::vector<std::string> lines = {
      "2: eth0: <UP,BROADCAST,RUNNING,MULTICAST,LOWER_UP> mtu 1500 master bond0 state UP address "
      "02:00:00:00:00:0a\n",
      "3: eth0.10@eth0: <UP,BROADCAST,MULTICAST> mtu 1500 state DOWN type vlan id 10\n",
      "4: bond0: <UP,BROADCAST,MULTICAST> mtu 1500 state UP type bond mode 802.3ad miimon 100\n",
      "5: vlan9: <> mtu 0 state 7 type vlan id 10\n",
      "6: bond9: <UP> mtu 0 state UNKNOWN alias \"a\\\"b\" type bond mode 9\n",
      "7: veth0: <UP> mtu 0 state UNKNOWN type veth\n",
  };
  std::string all;
  for (const std::string& l : lines) all += l;
  // The two rows for vlan9 differ in the filter only: the link is down, so asking for links that
  // are up gives empty text without an error. The name "gone" came in a message of another type
  // and therefore does not exist.
  const struct {
    std::string name;
    bool upOnly;
    std::string out, err;
  } rows[] = {
      {"", false, all, ""},
      {"", true, lines[0] + lines[1] + lines[2] + lines[4] + lines[5], ""},
      {"eth0.10", false, lines[1], ""},
      {"vlan9", false, lines[3], ""},
      {"vlan9", true, "", ""},
      {"gone", false, "", "device \"gone\" does not exist"},
  };
  for (const auto& row : rows) {
    Result<std::string> text = linkListing(t.value, row.name, row.upOnly);
    // Value and error are both compared in each row, so a failure must leave the text empty and a
    // success must leave the error empty.
    EXPECT_EQ(text.value, row.out) << row.name << " " << row.upOnly;
    EXPECT_EQ(text.err.str(), row.err) << row.name;
  }
  // One malformed attribute list, even in a link's details, fails the whole dump.
  for (const Bytes& bad :
       {Bytes{9, 0, 3, 0}, attr(18, {9, 0, 1, 0}), linkInfo("bond", {6, 0, 1, 0, 4, 0, 0, 0, 1})}) {
    std::vector<NetlinkMessage> m = msgs;
    // The three bad lists break at different depths: an attribute claiming 9 bytes where 4 are
    // present, the same fault inside the link information, and one stray byte after a complete
    // attribute in the bond details.
    m.push_back(linkMessage(11, 0, attr(3, text("bad")) + bad));
    Result<LinkTable> r = linkTableOf(m);
    EXPECT_FALSE(r.ok()) << hex(bad);
    // The good links of the same dump must not be handed out with the error.
    EXPECT_TRUE(r.value.links.empty());
  }

  // All bits are set, yet only the seven named flags appear, in table order.
  EXPECT_EQ(rawLinkFlags(0xffffffff),
            "UP,BROADCAST,LOOPBACK,POINTOPOINT,RUNNING,MULTICAST,LOWER_UP");
  EXPECT_EQ(linkStateName(5), "DORMANT");
  EXPECT_EQ(linkStateName(255), "255");
  // Each mode has to survive the way from number to name and back, and its decimal number must be
  // accepted in place of the name.
  for (const BondMode& m : bondModes) {
    EXPECT_EQ(bondModeName(m.number), m.name);
    EXPECT_EQ(parseBondMode(m.name).value, m.number);
    EXPECT_EQ(parseBondMode(std::to_string(m.number)).value, m.number);
  }
}

}  // namespace
}  // namespace kez
