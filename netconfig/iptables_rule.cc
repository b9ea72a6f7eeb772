// The nf_tables form of the iptables rules: table, base chains, rule
// messages and the readers of the dumps.
#include "netconfig/iptables_rule.h"

#include <cerrno>

#include "frame/output.h"

namespace kez {

namespace {

constexpr uint8_t kFamilyIPv4 = 2;
constexpr uint16_t kNested = 0x8000;
constexpr uint16_t kNewTable = 0, kNewChain = 3, kNewRule = 6;
// 0x600 is create (0x400) with exclusive (0x200), so a table or chain that exists is reported as
// EEXIST. 0xC00 is create with append (0x800), which puts a rule at the end of its chain.
constexpr uint16_t kCreateExclusive = 0x600, kCreateAppend = 0xC00;
constexpr uint16_t kTableName = 1;
constexpr uint16_t kChainTable = 1, kChainName = 3, kChainHook = 4, kChainPolicy = 5,
                   kChainType = 7;
constexpr uint16_t kHookNumber = 1, kHookPriority = 2;
constexpr uint16_t kRuleTable = 1, kRuleChain = 2, kRuleHandle = 3, kRuleExpressions = 4,
                   kRuleUserdata = 7;
constexpr uint16_t kListElement = 1, kExprName = 1, kExprData = 2, kDataValue = 1, kDataVerdict = 2,
                   kVerdictCode = 1;
// Every match loads, masks and compares through register 1, so a load must stand directly before
// the expressions that use it. The verdict has a register of its own, number 0.
constexpr uint32_t kRegisterVerdict = 0, kRegister1 = 8;
constexpr uint32_t kBaseNetwork = 1, kBaseTransport = 2;
constexpr uint32_t kPolicyDrop = 0, kPolicyAccept = 1;

struct BaseChain {
  const char* name;
  uint32_t hook;
};
// The hook numbers are the kernel's for IPv4. The names must agree with isIptablesChain, since the
// policy reader seeds its map from this table and filters with that function.
constexpr BaseChain kBaseChains[] = {{"INPUT", 1}, {"FORWARD", 2}, {"OUTPUT", 3}};

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Family, version and a two-byte resource id, in front of the attributes of each message. The dump
// readers skip the same four bytes.
Bytes nfgenmsg() { return Bytes{kFamilyIPv4, 0, 0, 0}; }

Bytes nested(uint16_t type, ByteView value) { return netlinkAttribute(kNested | type, value); }

Bytes u32Attrs(std::initializer_list<std::pair<uint16_t, uint32_t>> attrs) {
  Bytes out;
  for (const auto& [type, value] : attrs) append(out, nftU32Attr(type, value));
  return out;
}

// Anything but icmp and tcp becomes 17, udp. The caller must handle "all" first, and names outside
// the four must be refused before a rule is encoded.
uint8_t protocolNumber(std::string_view protocol) {
  if (protocol == "icmp") return 1;
  if (protocol == "tcp") return 6;
  return 17;
}

// Reads the first n bytes, so the caller checks that v has that many. {0, 0, 0, 0, 0, 0, 1, 4}
// with n = 8 gives 1 * 256 + 4 = 260.
uint64_t bigEndian(ByteView v, size_t n) {
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = x << 8 | v[i];
  return x;
}

std::string userdataText(ByteView v) {
  size_t n = v.size();
  while (n > 0 && v[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}

}  // namespace

bool isIptablesChain(std::string_view name) {
  return name == "INPUT" || name == "FORWARD" || name == "OUTPUT";
}

Bytes iptablesTablePayload() {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kTableName, kIptablesTable));
  return p;
}

Bytes iptablesChainPayload(std::string_view chain, uint32_t hook) {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kChainTable, kIptablesTable));
  append(p, nftStringAttr(kChainName, chain));
  append(p, nftStringAttr(kChainType, "filter"));
  append(p, nested(kChainHook, u32Attrs({{kHookNumber, hook}, {kHookPriority, 0}})));
  // The policy takes effect only when the chain is created: with the exclusive flag an existing
  // chain answers EEXIST and keeps its own.
  append(p, nftU32Attr(kChainPolicy, kPolicyAccept));
  return p;
}

// The table comes first because a chain can't be made without it. Each object is its own
// transaction, so after a failure the earlier ones stay, and the next call passes over them as
// EEXIST and makes the rest.
Error ensureIptablesRuleset() {
  Error e = nftTransaction(kNewTable, kCreateExclusive, iptablesTablePayload());
  if (e && e.code() != EEXIST) return e;
  for (const BaseChain& c : kBaseChains) {
    Error ce = nftTransaction(kNewChain, kCreateExclusive, iptablesChainPayload(c.name, c.hook));
    if (ce && ce.code() != EEXIST) return ce;
  }
  return {};
}

Bytes iptablesRulePayload(const IptablesCommand& command) {
  Bytes p = nfgenmsg();
  append(p, nftStringAttr(kRuleTable, kIptablesTable));
  append(p, nftStringAttr(kRuleChain, command.chain));
  append(p, nested(kRuleExpressions, buildIptablesExpressions(command)));
  std::string userdata(kIptablesTag);
  userdata.append(iptablesRuleText(command));
  // The length is given explicitly and no zero byte is added, unlike the string attributes above.
  append(p, netlinkAttribute(kRuleUserdata, bytesOf(userdata.data(), userdata.size())));
  return p;
}

// The chain must exist already. Without the exclusive flag an equal rule is no error: it is added
// a second time.
Error appendIptablesRule(const IptablesCommand& command) {
  return nftTransaction(kNewRule, kCreateAppend, iptablesRulePayload(command));
}

Bytes nftExpression(std::string_view name, ByteView data) {
  Bytes element = nftStringAttr(kExprName, name);
  append(element, nested(kExprData, data));
  return nested(kListElement, element);
}

Bytes nftPayloadExpression(uint32_t base, uint32_t offset, uint32_t length) {
  return nftExpression("payload", u32Attrs({{1, kRegister1}, {2, base}, {3, offset}, {4, length}}));
}

// Operation 0 is "equal". When the register differs from data, the kernel leaves the rule and goes
// on with the next one, so the expressions of a rule are joined by "and".
Bytes nftCmpExpression(ByteView data) {
  Bytes d = u32Attrs({{1, kRegister1}, {2, 0}});
  append(d, nested(3, netlinkAttribute(kDataValue, data)));
  return nftExpression("cmp", d);
}

// Network byte order, as in the packet: 1024 becomes {4, 0}.
Bytes nftPortBytes(uint16_t port) {
  return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

int iptablesPrefixLength(const IptablesNetwork& network) {
  uint32_t m = static_cast<uint32_t>(bigEndian(network.mask, 4));
  int length = 0;
  while (length < 32 && (m & (0x80000000u >> length))) ++length;
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t ones = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return m == ones ? length : 0;
}

Bytes nftNetworkExpressions(const std::optional<IptablesNetwork>& network, uint32_t offset) {
  if (!network) return {};
  int length = iptablesPrefixLength(*network);
  if (length == 0) return {};
  Bytes out = nftPayloadExpression(kBaseNetwork, offset, 4);
  // A /32 compares the whole address, so it needs no mask step.
  if (length < 32) {
    // Source register, destination register and length, then mask and xor: the kernel computes
    // (value & mask) ^ xor, and the zero xor leaves just the masked value.
    Bytes d = u32Attrs({{1, kRegister1}, {2, kRegister1}, {3, 4}});
    append(d, nested(4, netlinkAttribute(kDataValue, network->mask)));
    const uint8_t zeros[4] = {};
    append(d, nested(5, netlinkAttribute(kDataValue, zeros)));
    append(out, nftExpression("bitwise", d));
  }
  uint8_t masked[4];
  for (int i = 0; i < 4; ++i) masked[i] = network->address[i] & network->mask[i];
  append(out, nftCmpExpression(masked));
  return out;
}

Bytes buildIptablesExpressions(const IptablesCommand& command) {
  Bytes out;
  if (command.protocol != "all") {
    // Offset 9 of the IPv4 header is the one-byte protocol; 12 and 16 below are the source and
    // destination addresses.
    append(out, nftPayloadExpression(kBaseNetwork, 9, 1));
    const uint8_t number = protocolNumber(command.protocol);
    append(out, nftCmpExpression(ByteView(&number, 1)));
  }
  append(out, nftNetworkExpressions(command.source, 12));
  append(out, nftNetworkExpressions(command.destination, 16));
  // TCP and UDP both begin with the source port at offset 0 and the destination port at 2. The
  // offsets mean ports only after a protocol match, so a command with ports must name tcp or udp.
  if (command.sourcePort) {
    append(out, nftPayloadExpression(kBaseTransport, 0, 2));
    append(out, nftCmpExpression(nftPortBytes(*command.sourcePort)));
  }
  if (command.destinationPort) {
    append(out, nftPayloadExpression(kBaseTransport, 2, 2));
    append(out, nftCmpExpression(nftPortBytes(*command.destinationPort)));
  }
  // The target comes last, after the matches that guard it. REJECT is an expression of its own
  // because it sends an answer; the others just set a verdict.
  if (command.target == "REJECT") {
    // Type 0 is ICMP unreachable; the code is one byte: 3, port unreachable.
    Bytes d = nftU32Attr(1, 0);
    const uint8_t code = 3;
    append(d, netlinkAttribute(2, ByteView(&code, 1)));
    append(out, nftExpression("reject", d));
  } else {
    Bytes d = nftU32Attr(1, kRegisterVerdict);
    // ACCEPT is 1, and any other target that gets here is a drop.
    const uint32_t verdict = command.target == "ACCEPT" ? 1 : 0;
    append(d, nested(2, nested(kDataVerdict, nftU32Attr(kVerdictCode, verdict))));
    append(out, nftExpression("immediate", d));
  }
  return out;
}

std::string formatIptablesNetwork(const std::optional<IptablesNetwork>& network) {
  if (!network) return "0.0.0.0/0";
  const auto& a = network->address;
  return strf("%u.%u.%u.%u/%d", a[0], a[1], a[2], a[3], iptablesPrefixLength(*network));
}

// The order is fixed and the protocol and both networks are written even when they match
// everything, so the order of the options doesn't change the text. The text is stored with the
// rule in the kernel: after a change of format, rules added earlier would no longer equal the text
// of the same command.
std::string iptablesRuleText(const IptablesCommand& command) {
  std::string t;
  t.append("-p ").append(command.protocol);
  t.append(" -s ").append(formatIptablesNetwork(command.source));
  t.append(" -d ").append(formatIptablesNetwork(command.destination));
  if (command.sourcePort) t.append(" --sport ").append(std::to_string(*command.sourcePort));
  if (command.destinationPort)
    t.append(" --dport ").append(std::to_string(*command.destinationPort));
  t.append(" -j ").append(command.target);
  return t;
}

// Keeps the order of the replies. It doesn't look at the table attribute, so the dump must be of
// this table alone. One message with malformed attributes fails the whole read, while one too
// short for the header is skipped.
Result<std::vector<NftRuleRecord>> readIptablesRules(const std::vector<NetlinkMessage>& replies) {
  std::vector<NftRuleRecord> records;
  for (const NetlinkMessage& m : replies) {
    if (m.data.size() < 4) continue;
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(4));
    if (!attrs.ok()) return attrs.err;
    NftRuleRecord r;
    for (const RawNetlinkAttribute& a : attrs.value) {
      if (a.typeID == kRuleChain) r.chain = netlinkString(a.value);
      if (a.typeID == kRuleHandle && a.value.size() >= 8) r.handle = bigEndian(a.value, 8);
      if (a.typeID == kRuleUserdata) r.userdata = userdataText(a.value);
    }
    // A rule can be addressed only by chain and handle, so a record without either is left out. A
    // handle shorter than 8 bytes was not read above and counts as missing.
    if (!r.chain.empty() && r.handle != 0) records.push_back(std::move(r));
  }
  return records;
}

Result<IptablesPolicies> readIptablesPolicies(const std::vector<NetlinkMessage>& replies) {
  IptablesPolicies policies;
  // Starting from ACCEPT means that the result has all three chains even when the dump lacks some.
  for (const BaseChain& c : kBaseChains) policies[c.name] = "ACCEPT";
  for (const NetlinkMessage& m : replies) {
    if (m.data.size() < 4) continue;
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(4));
    if (!attrs.ok()) return attrs.err;
    std::string table, chain;
    // Reset for each message, so a chain that reports no policy counts as ACCEPT.
    uint32_t policy = kPolicyAccept;
    for (const RawNetlinkAttribute& a : attrs.value) {
      if (a.typeID == kChainTable) table = netlinkString(a.value);
      if (a.typeID == kChainName) chain = netlinkString(a.value);
      if (a.typeID == kChainPolicy && a.value.size() >= 4)
        policy = static_cast<uint32_t>(bigEndian(a.value, 4));
    }
    // Only the base chains are shown, and only this table's: a chain of the
    // same name elsewhere says nothing about ours.
    if (table == kIptablesTable && isIptablesChain(chain) && policy == kPolicyDrop)
      policies[chain] = "DROP";
  }
  return policies;
}

}  // namespace kez
