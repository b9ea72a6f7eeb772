// The ip applet's objects and the helpers they share: the keyword
// abbreviation rule, the listing filter, address parsing and the address
// forms of the messages. Object handlers return errors for cmdIP to print;
// they print nothing on failure themselves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/output.h"
#include "netconfig/ip_literal.h"
#include "netconfig/netlink.h"

namespace kez {

// Address families as cmdIP hands them on: 0 is no restriction.
inline constexpr uint8_t kFamilyAny = 0;
inline constexpr uint8_t kFamilyIPv4 = 2;
inline constexpr uint8_t kFamilyIPv6 = 10;

using IPWords = std::span<const std::string>;

// One change for netlinkRequest: message type, flags and payload.
struct NetlinkChange {
  uint16_t type = 0;
  uint16_t flags = 0;
  Bytes payload;
};
Error sendNetlinkChange(const NetlinkChange& change);

// A decimal number of 32 bits: digits only, at most ten of them.
std::optional<uint32_t> parseDecimalU32(std::string_view s);

// The names of the bits set in flags, in the table's order, joined by ",".
struct FlagName {
  uint32_t bit;
  const char* name;
};
std::string flagNames(uint32_t flags, std::span<const FlagName> table);

// True when word is not empty and begins some candidate (case matters).
bool ipMatches(std::string_view word, std::initializer_list<std::string_view> candidates);

// The index of the interface name; a failed lookup is "device %q: " and
// its error.
Result<int> ipDeviceIndex(const std::string& name);

// The words after a listing command: none (every interface) or exactly
// "dev" IFACE; anything else is "expected 'dev IFACE'".
Result<std::string> parseShowDev(IPWords words);

// An address, or ADDRESS/LENGTH (host bits kept): 16 bytes as parsed, the
// prefix length (32 or 128 without "/") and the family, which must fit the
// requested one unless that is 0.
struct ParsedAddress {
  Bytes address;
  uint8_t prefixLength = 0;
  uint8_t family = 0;
};
Result<ParsedAddress> parseAddress(std::string_view text, uint8_t family);

// ADDRESS/LENGTH with the length counted in the bits of the address's family
// as ip sees it: at most 32 for IPv4, an IPv4-mapped address included however
// it is written (the kernel gets 4 bytes and would refuse a longer length),
// and 128 for IPv6; bits is that width.
std::optional<IPPrefix> parseFamilyPrefix(std::string_view text);

// 2 for a 4-byte or IPv4-mapped address, else 10.
uint8_t familyOfIP(ByteView ip);
// The address in its family's length for a message: the 4 IPv4 bytes for
// family 2 (empty when it has none), 16 bytes for any other (a 4-byte address
// mapped); empty for an address of another length than 4 or 16.
Bytes ipBytesForFamily(ByteView ip, uint8_t family);
// The same selection, for printing addresses read from the kernel.
inline Bytes normalizeIP(ByteView ip, uint8_t family) { return ipBytesForFamily(ip, family); }

// The address object.
Error ipAddress(uint8_t family, IPWords words);
// An address add or delete as words (COMMAND ADDRESS dev IFACE), checked and
// turned into its message; the interface is looked up, nothing is sent.
Result<NetlinkChange> planAddressChange(uint8_t family, IPWords words);
NetlinkChange addressChange(bool add, uint8_t family, ByteView address, uint8_t prefixLength,
                            int index);
Error changeAddress(bool add, uint8_t family, ByteView address, uint8_t prefixLength, int index);
Error showAddresses(uint8_t family, const std::string& name);
// "UP", "BROADCAST", "LOOPBACK", "POINTOPOINT", "MULTICAST" as set, joined by ",".
std::string interfaceFlags(uint32_t flags);
// "host", "link" or "global", from the address alone.
std::string ipScope(ByteView ip);

// The route object: the main table's unicast routes.
Error ipRoute(uint8_t family, IPWords words);

// A route to add or delete, as parseRouteSpec reads it.
struct RouteSpec {
  uint8_t family = 0;  // 2 or 10 once parsed
  Bytes destination;   // the network address, host bits cleared; zeros for default
  uint8_t prefixLength = 0;
  std::optional<Bytes> gateway;
  bool hasDevice = false;
  std::string device;
  std::optional<uint32_t> metric;
};
// The words after add or delete: PREFIX and option pairs (dev, via, metric).
Result<RouteSpec> parseRouteSpec(uint8_t family, IPWords words);
// The route message of a spec with the device's index (0: none given).
NetlinkChange routeChange(bool add, const RouteSpec& spec, int index);
// The message for a spec, with its device looked up; nothing is sent.
Result<NetlinkChange> planRouteChange(bool add, const RouteSpec& spec);
Error changeRoute(bool add, const RouteSpec& spec);
Error showRoutes(uint8_t family, const std::string& name);
// The lines of showRoutes for the messages of a route dump: oif limits them
// to one outgoing interface (-1: any), names maps indexes to interface names.
// A malformed attribute list ends the listing with its error.
Error writeRouteLines(Writer& out, const std::vector<NetlinkMessage>& msgs, uint8_t family, int oif,
                      const std::map<int, std::string>& names);
// "" for 0, "kernel", "boot", "static", "ra", "dhcp", else the number.
std::string routeProtocolName(uint8_t protocol);

// The route lookup (ip route get ADDRESS) and its line.
Error routeGet(uint8_t family, IPWords words);
Error printRouteGet(const NetlinkMessage& reply, uint8_t family, ByteView asked);

// The link reader: one link of a link dump (netstat reads them too).
struct LinkDetails {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  uint32_t flags = 0;  // IFF_* bits
  uint8_t state = 0;   // operational state
  uint32_t master = 0;
  uint32_t parent = 0;
  std::string kind;
  std::optional<uint16_t> vlanID;
  std::optional<uint8_t> bondMode;
  std::optional<uint32_t> miimon;
  Bytes address;
  std::string alias;
};
// Every named link by ascending index, and the index-to-name map of them.
struct LinkTable {
  std::vector<LinkDetails> links;
  std::map<int, std::string> names;
};
Result<LinkTable> readLinks();
// The table of a link dump's messages: RTM_NEWLINK messages of 16 bytes or
// more; the first malformed attribute list fails the whole table.
Result<LinkTable> linkTableOf(const std::vector<NetlinkMessage>& msgs);
// One link message's data (ifinfomsg and attributes), the last of a
// repeated attribute winning.
Result<LinkDetails> parseLinkDetails(ByteView data);
// The kind and the bond or VLAN details of an IFLA_LINKINFO value.
Error parseLinkInfo(LinkDetails& link, ByteView info);

struct BondMode {
  std::string_view name;
  uint8_t number;
};
extern const BondMode bondModes[7];
// The names of the set flags among UP, BROADCAST, LOOPBACK, POINTOPOINT,
// RUNNING, MULTICAST and LOWER_UP, joined by ",".
std::string rawLinkFlags(uint32_t flags);
// UNKNOWN, NOTPRESENT, DOWN, LOWERLAYERDOWN, TESTING, DORMANT, UP; else decimal.
std::string linkStateName(uint8_t state);
std::string bondModeName(uint8_t mode);
// The listing lines of the links named name (every link when empty),
// without the down ones when upOnly; "device %q does not exist" when a
// name was given and no link has it.
Result<std::string> linkListing(const LinkTable& table, const std::string& name, bool upOnly);
Error showLinks(const std::string& name, bool upOnly);

// The link object.
Error ipLink(IPWords words);
// 1 to 15 bytes without a zero byte.
Error validateLinkName(std::string_view name);
// Link add: a bond, or a VLAN on a parent.
struct LinkAddSpec {
  std::string name;
  std::string kind;    // "bond" or "vlan"
  std::string parent;  // empty for a bond
  std::optional<uint16_t> vlanID;
  std::optional<uint8_t> bondMode;
  std::optional<uint32_t> miimon;
};
Result<LinkAddSpec> parseLinkAdd(IPWords words);
// A name of bondModes, or its number in decimal.
Result<uint8_t> parseBondMode(std::string_view text);
// The request with the parent's index (used for a VLAN only).
NetlinkChange linkAddChange(const LinkAddSpec& spec, int parentIndex);
Result<NetlinkChange> planLinkAdd(const LinkAddSpec& spec);
Error addLink(const LinkAddSpec& spec);
// The one link name after delete ("dev" before it dropped).
Result<std::string> parseLinkName(IPWords words);
Result<NetlinkChange> planLinkDelete(const std::string& name);
Error deleteLink(const std::string& name);
// Link set: every option of one command, the later of a kind winning.
struct LinkSetSpec {
  std::string name;
  std::optional<bool> up;
  std::string master;  // empty: none given
  bool noMaster = false;
  std::optional<uint32_t> mtu;
  Bytes address;
  std::optional<std::string> alias;
  std::string newName;
};
Result<LinkSetSpec> parseLinkSet(IPWords words);
// The request with the link's and the master's indexes.
NetlinkChange linkSetChange(const LinkSetSpec& spec, int index, uint32_t masterIndex);
Result<NetlinkChange> planLinkSet(const LinkSetSpec& spec);
Error setLink(const LinkSetSpec& spec);

// The neighbour object: the IPv4 and IPv6 neighbour tables.
Error ipNeighbor(uint8_t family, IPWords words);
struct NeighborState {
  std::string_view name;
  uint16_t value;
};
extern const NeighborState neighborStates[8];
// An entry to add, replace or delete.
struct NeighborSpec {
  uint8_t family = 0;  // 2 or 10, the address's
  Bytes address;       // 16 bytes as parsed
  std::string device;
  Bytes linkAddress;  // empty: none given
  uint16_t state = 128;
  bool replace = false;
};
// ADDRESS and the pairs dev, nud and lladdr, the later of a kind winning.
Result<NeighborSpec> parseNeighborSpec(uint8_t family, IPWords words);
// The request with the device's index.
NetlinkChange neighborChange(bool add, const NeighborSpec& spec, int index);
Result<NetlinkChange> planNeighborChange(bool add, const NeighborSpec& spec);
Error changeNeighbor(bool add, const NeighborSpec& spec);
// The listing lines of a neighbour dump's messages, of one family (0: any)
// and one interface index (-1: any); a malformed attribute list fails it.
Result<std::string> neighborListing(const std::vector<NetlinkMessage>& msgs, uint8_t family,
                                    int index, const std::map<int, std::string>& names);
Error showNeighbors(uint8_t family, const std::string& device);
// The upper-case name of a state of neighborStates, else "0x%x".
std::string neighborStateName(uint16_t state);

// The rule object: policy-routing rules.
Error ipRule(uint8_t family, IPWords words);
struct RuleSpec {
  uint8_t family = 0;  // 2 or 10 once parsed
  Bytes source;        // the family's length, host bits cleared
  uint8_t sourceLength = 0;
  Bytes destination;
  uint8_t destinationLength = 0;
  std::optional<uint32_t> priority;
  uint32_t table = 254;
};
// "all" (no address, length 0, the family given), a network ADDRESS/LENGTH
// or a plain address of full length.
struct RulePrefix {
  Bytes address;
  uint8_t length = 0;
  uint8_t family = 0;
};
Result<RulePrefix> parseRulePrefix(std::string_view text, uint8_t family);
// default, main, local, or a decimal number of 32 bits.
Result<uint32_t> parseRouteTable(std::string_view text);
// Pairs of from, to, priority or pref, table or lookup in any order.
Result<RuleSpec> parseRuleSpec(uint8_t family, IPWords words);
NetlinkChange ruleChange(bool add, const RuleSpec& spec);
Error changeRule(bool add, const RuleSpec& spec);
// The listing lines of a rule dump's messages of one family (0: any); a
// malformed attribute list fails it.
Result<std::string> ruleListing(const std::vector<NetlinkMessage>& msgs, uint8_t family);
Error showRules(uint8_t family);
// "all" for length 0, else ADDRESS/LENGTH.
std::string formatRulePrefix(ByteView address, uint8_t length, uint8_t family);
// default, main, local, else the number.
std::string routeTableName(uint32_t table);

}  // namespace kez
