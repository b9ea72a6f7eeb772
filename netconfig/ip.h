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

#include "frame/error.h"
#include "frame/output.h"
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

// True when word is not empty and begins some candidate (case matters).
bool ipMatches(std::string_view word, std::initializer_list<std::string_view> candidates);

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

}  // namespace kez
