// The iptables rule model and its nf_tables form: the one table kez keeps
// ("kez_iptables", family ip) with its three base chains, the parsed command
// line that doubles as the rule, the rule's canonical text, and the encoding
// of a rule as nf_tables expressions.
//
// Design: a managed rule carries the user data "kez:iptables:v1", a tab and
// its canonical text, so listing and deletion by rule never have to decode
// expressions back into matches; the text is the rule's identity. Rules
// without that tag are shown and deleted by handle only.
//
// Threat: the rule and chain dumps are outside input; their readers walk
// attributes only inside each message and take every value at the length it
// has.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "netconfig/netlink.h"

namespace kez {

inline constexpr char kIptablesTable[] = "kez_iptables";
// The user data tag of a managed rule, the tab included (16 bytes).
inline constexpr std::string_view kIptablesTag = "kez:iptables:v1\t";

// An IPv4 network as written: the address keeps its host bits.
struct IptablesNetwork {
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 4> mask{};
  bool operator==(const IptablesNetwork&) const = default;
};

// The parsed command line, which is also the rule.
struct IptablesCommand {
  char command = 0;   // A, D, F, L or P; 0 before parsing
  std::string chain;  // upper case; empty when -L or -F name none
  std::string protocol = "all";
  std::optional<IptablesNetwork> source, destination;
  std::optional<uint16_t> sourcePort, destinationPort;
  std::string target;       // ACCEPT, DROP, REJECT, or the policy of -P
  uint64_t ruleNumber = 0;  // -D by number: 1-based; 0 otherwise
  bool lineNumbers = false;
};

// One rule of the table as a dump returns it.
struct NftRuleRecord {
  std::string chain;
  uint64_t handle = 0;
  std::string userdata;  // trailing zero bytes removed
  bool operator==(const NftRuleRecord&) const = default;
};

// Chain name to ACCEPT or DROP.
using IptablesPolicies = std::map<std::string, std::string>;

// Exactly INPUT, FORWARD or OUTPUT.
bool isIptablesChain(std::string_view name);

// Creates the table and the base chains that are missing; existing ones keep
// their policy and rules.
Error ensureIptablesRuleset();
// Adds the command's rule after the last rule of its chain.
Error appendIptablesRule(const IptablesCommand& command);

// The messages' payloads, for the exchanges above and for tests.
Bytes iptablesTablePayload();
Bytes iptablesChainPayload(std::string_view chain, uint32_t hook);
Bytes iptablesRulePayload(const IptablesCommand& command);

Bytes buildIptablesExpressions(const IptablesCommand& command);
// The expressions matching one address at a network-header offset; none for
// no network or a prefix of length 0.
Bytes nftNetworkExpressions(const std::optional<IptablesNetwork>& network, uint32_t offset);
Bytes nftPayloadExpression(uint32_t base, uint32_t offset, uint32_t length);
Bytes nftCmpExpression(ByteView data);
Bytes nftExpression(std::string_view name, ByteView data);
Bytes nftPortBytes(uint16_t port);

// The leading one bits of a mask; 0 for a mask that is not ones then zeros.
int iptablesPrefixLength(const IptablesNetwork& network);
std::string iptablesRuleText(const IptablesCommand& command);
std::string formatIptablesNetwork(const std::optional<IptablesNetwork>& network);

// Readers of the rule and chain dumps of the table.
Result<std::vector<NftRuleRecord>> readIptablesRules(const std::vector<NetlinkMessage>& replies);
Result<IptablesPolicies> readIptablesPolicies(const std::vector<NetlinkMessage>& replies);

}  // namespace kez
