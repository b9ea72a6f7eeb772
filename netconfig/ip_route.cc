// ip route: listing, adding and deleting the unicast routes of the main
// table, and the route lookup.
#include <optional>

#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"

namespace kez {

namespace {

// Attributes start right after these 12 bytes (eight single-byte fields and a 32-bit flags word),
// so a message has to be at least this long before its attributes are read.
constexpr size_t kRtmsgSize = 12;
constexpr uint16_t kRtaDst = 1, kRtaOif = 4, kRtaGateway = 5, kRtaPriority = 6, kRtaPrefsrc = 7,
                   kRtaTable = 15;
constexpr uint8_t kTableMain = 254;
constexpr uint8_t kTypeUnicast = 1;
constexpr uint8_t kScopeLink = 253;

Bytes zeroAddress(uint8_t family) { return Bytes(family == kFamilyIPv4 ? 4 : 16, 0); }

// What a route message says, the last of a repeated attribute winning.
struct RouteAttributes {
  // Views that own no bytes: the message they were read from must outlive this struct. Empty means
  // the attribute was absent or had no value.
  ByteView destination, gateway, source;
  // Optional, so that an absent attribute differs from a zero one. Without a table attribute, for
  // example, the listing falls back to the table byte in the header.
  std::optional<uint32_t> oif, priority, table;
};

// The message must hold at least kRtmsgSize bytes, or the subspan would start past its end. Both
// paths that lead here, the listing and the lookup, test the size first.
Result<RouteAttributes> readRouteAttributes(const NetlinkMessage& m) {
  Result<std::vector<RawNetlinkAttribute>> attrs =
      parseRawNetlinkAttributes(ByteView(m.data).subspan(kRtmsgSize));
  if (!attrs.ok()) return attrs.err;
  RouteAttributes r;
  for (const RawNetlinkAttribute& a : attrs.value) {
    switch (a.typeID) {
      case kRtaDst: r.destination = a.value; break;
      case kRtaGateway: r.gateway = a.value; break;
      case kRtaPrefsrc: r.source = a.value; break;
      case kRtaOif:
        // A value under four bytes is skipped and leaves an earlier one standing: indexes 1 and 9
        // followed by a one-byte attribute give 9.
        if (a.value.size() >= 4) r.oif = readU32(a.value.data());
        break;
      case kRtaPriority:
        if (a.value.size() >= 4) r.priority = readU32(a.value.data());
        break;
      case kRtaTable:
        // Unlike the fields above, a short table value still counts, by its first byte: a single
        // byte 254 means table 254.
        if (!a.value.empty()) r.table = a.value.size() >= 4 ? readU32(a.value.data()) : a.value[0];
        break;
    }
  }
  return r;
}

}  // namespace

// An empty name tells the listing to leave out "proto" altogether. A number with no name here is
// printed in decimal, so 42 becomes "42".
std::string routeProtocolName(uint8_t protocol) {
  switch (protocol) {
    case 0: return "";
    case 2: return "kernel";
    case 3: return "boot";
    case 4: return "static";
    case 9: return "ra";
    case 16: return "dhcp";
  }
  return std::to_string(protocol);
}

// Reads the options before the prefix in words[0], because "default" has no family of its own and
// may take it from the gateway: "default via fe80::1" becomes an IPv6 route with a 16-byte zero
// destination.
Result<RouteSpec> parseRouteSpec(uint8_t family, IPWords words) {
  if (words.empty()) return Error::text("missing route prefix");
  RouteSpec spec;
  spec.family = family;
  bool hasVia = false;
  for (size_t i = 1; i < words.size(); i += 2) {
    const std::string& option = words[i];
    // Checked before the option is recognised, so a stray last word such as "lo" is reported as
    // lacking a value, not as unknown.
    if (i + 1 >= words.size())
      return Error::text(strf("missing value after %s", quote(option).c_str()));
    const std::string& value = words[i + 1];
    if (option == "dev") {
      if (spec.hasDevice) return Error::text("duplicate dev");
      spec.hasDevice = true;
      spec.device = value;
    } else if (option == "via") {
      if (hasVia) return Error::text("duplicate via");
      hasVia = true;
      std::optional<Bytes> gateway = parseIP(value);
      if (!gateway) return Error::text(strf("invalid gateway %s", quote(value).c_str()));
      spec.gateway = std::move(*gateway);
    } else if (option == "metric") {
      std::optional<uint32_t> metric = parseDecimalU32(value);
      if (!metric) return Error::text(strf("invalid metric %s", quote(value).c_str()));
      // A repeated metric replaces the one before it, while a second dev or via is an error:
      // "metric 1 metric 100" gives 100.
      spec.metric = metric;
    } else {
      return Error::text(strf("unknown route option %s", quote(option).c_str()));
    }
  }
  // The gateway decides only when the caller left the family open. A family that was asked for
  // stays, and the check at the end compares the gateway with it.
  if (spec.family == kFamilyAny && spec.gateway) spec.family = familyOfIP(*spec.gateway);
  const std::string& prefix = words[0];
  if (prefix == "default") {
    if (spec.family == kFamilyAny) spec.family = kFamilyIPv4;
    spec.prefixLength = 0;
    spec.destination = zeroAddress(spec.family);
  } else {
    std::optional<IPPrefix> p = parseFamilyPrefix(prefix);
    if (!p) return Error::text(strf("invalid route prefix %s", quote(prefix).c_str()));
    uint8_t prefixFamily = familyOfIP(p->address);
    if (spec.family != kFamilyAny && spec.family != prefixFamily)
      return Error::text("route prefix has the wrong address family");
    spec.family = prefixFamily;
    spec.prefixLength = static_cast<uint8_t>(p->length);
    spec.destination = maskedAddress(ipBytesForFamily(p->address, spec.family), p->length);
  }
  // Can fail only for a family given by the caller; an open one was taken from this same gateway
  // above.
  if (spec.gateway && familyOfIP(*spec.gateway) != spec.family)
    return Error::text("gateway has the wrong address family");
  return spec;
}

// Builds the request without sending it or looking anything up. The index counts only when the
// spec names a device.
NetlinkChange routeChange(bool add, const RouteSpec& spec, int index) {
  // The netlink flags 0x605 are request, acknowledge, exclusive and create (0x1 + 0x4 + 0x200 +
  // 0x400). Exclusive makes the kernel refuse a route that exists already. A delete needs just the
  // first two.
  NetlinkChange c{add ? kRtmNewRoute : kRtmDelRoute, static_cast<uint16_t>(add ? 0x605 : 0x5), {}};
  // On a delete, protocol 0, scope 255 and type 0 act as wildcards, so the route is found whoever
  // added it. On an add, a route without a gateway gets link scope, as its destinations are
  // directly on the link.
  uint8_t protocol = add ? 3 : 0;
  uint8_t scope = add ? (spec.gateway ? 0 : kScopeLink) : 255;
  uint8_t type = add ? kTypeUnicast : 0;
  c.payload = {spec.family, spec.prefixLength, 0, 0, kTableMain, protocol, scope, type};
  // The flags word completes the 12-byte header and has to come before the first attribute.
  appendU32(c.payload, 0);
  // A default route is expressed by length 0 alone, with no destination attribute.
  if (spec.prefixLength != 0)
    appendNetlinkAttribute(c.payload, kRtaDst, ipBytesForFamily(spec.destination, spec.family));
  if (spec.gateway)
    appendNetlinkAttribute(c.payload, kRtaGateway, ipBytesForFamily(*spec.gateway, spec.family));
  if (spec.hasDevice) {
    uint32_t oif = static_cast<uint32_t>(index);
    appendNetlinkAttribute(c.payload, kRtaOif, bytesOf(&oif, 4));
  }
  if (spec.metric) appendNetlinkAttribute(c.payload, kRtaPriority, bytesOf(&*spec.metric, 4));
  return c;
}

// Turns the device name into an index, so an unknown name fails before anything is sent.
Result<NetlinkChange> planRouteChange(bool add, const RouteSpec& spec) {
  int index = 0;
  if (spec.hasDevice) {
    Result<int> found = ipDeviceIndex(spec.device);
    if (!found.ok()) return found.err;
    index = found.value;
  }
  return routeChange(add, spec, index);
}

Error changeRoute(bool add, const RouteSpec& spec) {
  Result<NetlinkChange> c = planRouteChange(add, spec);
  if (!c.ok()) return c.err;
  return sendNetlinkChange(c.value);
}

// Abbreviations go through ipMatches, but "remove" has to be written in full: "del" deletes and
// "rem" is an unknown command.
Error ipRoute(uint8_t family, IPWords words) {
  if (words.empty() || ipMatches(words[0], {"show", "list", "lst"})) {
    // With no words there is nothing to skip, and subspan(1) of an empty span would be out of
    // range.
    Result<std::string> name = parseShowDev(words.empty() ? words : words.subspan(1));
    if (!name.ok()) return name.err;
    return showRoutes(family, name.value);
  }
  bool add;
  if (ipMatches(words[0], {"add"})) {
    add = true;
  } else if (ipMatches(words[0], {"delete"}) || words[0] == "remove") {
    add = false;
  } else if (ipMatches(words[0], {"get"})) {
    return routeGet(family, words.subspan(1));
  } else {
    return Error::text(strf("unknown route command %s", quote(words[0]).c_str()));
  }
  Result<RouteSpec> spec = parseRouteSpec(family, words.subspan(1));
  if (!spec.ok()) return spec.err;
  // A delete may name just the prefix; an add has to say where the packets go.
  if (add && !spec.value.gateway && !spec.value.hasDevice)
    return Error::text("route add requires via GATEWAY or dev IFACE");
  return changeRoute(add, spec.value);
}

// Writes a line for each unicast route of the main table that passes the filters. A negative oif
// means no device filter. On a malformed message it stops and returns the error, with the earlier
// lines already in the writer.
Error writeRouteLines(Writer& out, const std::vector<NetlinkMessage>& msgs, uint8_t family, int oif,
                      const std::map<int, std::string>& names) {
  std::string line;
  for (const NetlinkMessage& m : msgs) {
    if (m.type != kRtmNewRoute || m.data.size() < kRtmsgSize) continue;
    const uint8_t routeFamily = m.data[0], destinationLength = m.data[1];
    const uint8_t protocol = m.data[5], scope = m.data[6], type = m.data[7];
    if (family != kFamilyAny && routeFamily != family) continue;
    if (type != kTypeUnicast) continue;
    Result<RouteAttributes> attrs = readRouteAttributes(m);
    if (!attrs.ok()) return attrs.err;
    const RouteAttributes& a = attrs.value;
    // The header has one byte for the table, too small for numbers above 255, so the attribute
    // takes precedence when present.
    if (a.table.value_or(m.data[4]) != kTableMain) continue;
    // A route without an interface counts as index 0 here.
    if (oif >= 0 && a.oif.value_or(0) != static_cast<uint32_t>(oif)) continue;

    line.clear();
    if (destinationLength != 0) {
      line += formatIP(normalizeIP(a.destination, routeFamily));
      line += '/';
      line += std::to_string(destinationLength);
    } else {
      line += "default";
    }
    if (!a.gateway.empty()) line += " via " + formatIP(normalizeIP(a.gateway, routeFamily));
    if (a.oif) {
      // An index missing from the map drops the "dev" part and keeps the rest of the line.
      auto name = names.find(static_cast<int>(*a.oif));
      if (name != names.end()) line += " dev " + name->second;
    }
    if (std::string proto = routeProtocolName(protocol); !proto.empty()) line += " proto " + proto;
    if (scope == kScopeLink) line += " scope link";
    if (!a.source.empty()) line += " src " + formatIP(normalizeIP(a.source, routeFamily));
    if (a.priority) line += " metric " + std::to_string(*a.priority);
    line += '\n';
    out.write(line);
  }
  return {};
}

Error showRoutes(uint8_t family, const std::string& name) {
  int oif = -1;
  if (!name.empty()) {
    Result<int> found = ipDeviceIndex(name);
    if (!found.ok()) return found.err;
    oif = found.value;
  }
  Result<std::vector<NetlinkMessage>> routes = routingDump(kRtmGetRoute, family);
  if (!routes.ok()) return routes.err;
  Result<std::map<int, std::string>> names = interfaceNames();
  if (!names.ok()) return names.err;
  Writer out(1, 4096);
  if (Error e = writeRouteLines(out, routes.value, family, oif, names.value)) {
    (void)out.flush();
    return e;
  }
  return out.flush();
}

// Asks the kernel to resolve one address instead of dumping a table, so the answer can come from
// tables the listing leaves out, such as local.
Error routeGet(uint8_t family, IPWords words) {
  if (words.size() != 1) return Error::text("usage: ip route get ADDRESS");
  std::optional<Bytes> address = parseIP(words[0]);
  if (!address) return Error::text(strf("invalid destination %s", quote(words[0]).c_str()));
  uint8_t f = familyOfIP(*address);
  if (family != kFamilyAny && family != f)
    return Error::text("destination has the wrong address family");
  // A full-length destination, 32 or 128 bits, stands for the single address.
  Bytes payload = {f, static_cast<uint8_t>(f == kFamilyIPv4 ? 32 : 128), 0, 0, 0, 0, 0, 0};
  appendU32(payload, 0);
  appendNetlinkAttribute(payload, kRtaDst, ipBytesForFamily(*address, f));
  Result<std::vector<NetlinkMessage>> reply = netlinkQuery(kRtmGetRoute, 0x1, payload);
  if (!reply.ok()) return reply.err;
  for (const NetlinkMessage& m : reply.value)
    if (m.type == kRtmNewRoute && m.data.size() >= kRtmsgSize) return printRouteGet(m, f, *address);
  return Error::text(strf("no route to %s", formatIP(*address).c_str()));
}

// The line opens with the address asked for, not with the prefix that matched. If the interface
// lookup fails, just the "dev" part is missing.
Error printRouteGet(const NetlinkMessage& reply, uint8_t family, ByteView asked) {
  Result<RouteAttributes> attrs = readRouteAttributes(reply);
  if (!attrs.ok()) return attrs.err;
  const RouteAttributes& a = attrs.value;
  std::string line = formatIP(normalizeIP(asked, family));
  if (!a.gateway.empty()) line += " via " + formatIP(normalizeIP(a.gateway, family));
  if (a.oif) {
    Result<NetInterface> ifc = interfaceByIndex(static_cast<int>(*a.oif));
    if (ifc.ok()) line += " dev " + ifc.value.name;
  }
  if (!a.source.empty()) line += " src " + formatIP(normalizeIP(a.source, family));
  line += '\n';
  // ip's own wording for a failed write: the bare error, as its lists give it.
  return writeAll(1, line, "/dev/stdout");
}

}  // namespace kez
