// ip address: listing the interfaces' addresses and adding or deleting one,
// and the address forms every object of ip shares.
#include <net/if.h>

#include <optional>

#include "frame/output.h"
#include "frame/quote.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"

namespace kez {

namespace {

constexpr uint16_t kIfaAddress = 1, kIfaLocal = 2;
// The exclusive flag makes the kernel refuse an address that is already there instead of replacing
// it.
constexpr uint16_t kFlagsCreate = 0x605;  // request, acknowledgement, exclusive, create
constexpr uint16_t kFlagsDelete = 0x5;    // request, acknowledgement
constexpr uint8_t kScopeGlobal = 0, kScopeLink = 253, kScopeHost = 254;

}  // namespace

uint8_t familyOfIP(ByteView ip) {
  return ip.size() == 4 || isIPv4Mapped(ip) ? kFamilyIPv4 : kFamilyIPv6;
}

Bytes ipBytesForFamily(ByteView ip, uint8_t family) {
  if (family == kFamilyIPv4) {
    if (ip.size() == 4) return Bytes(ip.begin(), ip.end());
    // A mapped address is ten zero bytes, two 0xff bytes and then the IPv4 address, which
    // therefore starts at byte 12.
    if (isIPv4Mapped(ip)) return Bytes(ip.begin() + 12, ip.end());
    return {};
  }
  if (ip.size() == 16) return Bytes(ip.begin(), ip.end());
  if (ip.size() == 4) {
    Bytes mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    std::copy(ip.begin(), ip.end(), mapped.begin() + 12);
    return mapped;
  }
  return {};
}

std::optional<IPPrefix> parseFamilyPrefix(std::string_view text) {
  std::optional<IPPrefix> p = parseIPPrefix(text);
  if (!p) return std::nullopt;
  p->bits = familyOfIP(p->address) == kFamilyIPv4 ? 32 : 128;
  if (p->length > p->bits) return std::nullopt;
  return p;
}

// The address keeps the length the parser gave it; addressChange cuts it to the family's length
// when the message is built.
Result<ParsedAddress> parseAddress(std::string_view text, uint8_t family) {
  ParsedAddress p;
  if (text.find('/') == std::string_view::npos) {
    std::optional<Bytes> ip = parseIP(text);
    if (!ip) return Error::text(strf("invalid address %s", quote(text).c_str()));
    p.address = std::move(*ip);
    p.prefixLength = familyOfIP(p.address) == kFamilyIPv4 ? 32 : 128;
  } else {
    std::optional<IPPrefix> prefix = parseFamilyPrefix(text);
    if (!prefix) return Error::text(strf("invalid address %s", quote(text).c_str()));
    p.address = std::move(prefix->address);
    p.prefixLength = static_cast<uint8_t>(prefix->length);
  }
  p.family = familyOfIP(p.address);
  if (family != kFamilyAny && family != p.family)
    return Error::text("address has the wrong address family");
  return p;
}

std::string interfaceFlags(uint32_t flags) {
  static const FlagName kNames[] = {
      {IFF_UP, "UP"},
      {IFF_BROADCAST, "BROADCAST"},
      {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"},
      {IFF_MULTICAST, "MULTICAST"},
  };
  return flagNames(flags, kNames);
}

std::string ipScope(ByteView ip) {
  Bytes v4 = ipBytesForFamily(ip, kFamilyIPv4);
  if (v4.size() == 4) {
    if (v4[0] == 127) return "host";
    if ((v4[0] == 169 && v4[1] == 254) || (v4[0] == 224 && v4[1] == 0 && v4[2] == 0)) return "link";
    return "global";
  }
  if (ip.size() != 16) return "global";
  // Only ::1 passes: the last byte is 1 and the fifteen before it are zero.
  bool loopback = ip[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && ip[i] == 0;
  if (loopback) return "host";
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: febf:: matches,
  // fec0:: does not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "link";
  // In a multicast address the low four bits of the second byte are the scope, and 2 is
  // link-local. The flag bits above them are ignored, so ff12:: counts like ff02::.
  if (ip[0] == 0xff && (ip[1] & 0x0f) == 2) return "link";
  return "global";
}

NetlinkChange addressChange(bool add, uint8_t family, ByteView address, uint8_t prefixLength,
                            int index) {
  NetlinkChange c{add ? kRtmNewAddr : kRtmDelAddr, add ? kFlagsCreate : kFlagsDelete, {}};
  // The kernel refuses a second address on a subnet whose first has another
  // scope (127.0.0.2/8 beside 127.0.0.1/8), so a new address carries the
  // scope it is listed with.
  uint8_t scope = 0;
  if (add) {
    std::string name = ipScope(address);
    scope = name == "host" ? kScopeHost : name == "link" ? kScopeLink : kScopeGlobal;
  }
  // The fixed header is 8 bytes: family, prefix length, flags and scope at one byte each, then the
  // 4-byte index. The attributes must follow it.
  c.payload = {family, prefixLength, 0, scope};
  appendU32(c.payload, static_cast<uint32_t>(index));
  Bytes bytes = ipBytesForFamily(address, family);
  // Both attributes carry the same bytes, since no separate peer address is given.
  appendNetlinkAttribute(c.payload, kIfaLocal, bytes);
  appendNetlinkAttribute(c.payload, kIfaAddress, bytes);
  return c;
}

Error changeAddress(bool add, uint8_t family, ByteView address, uint8_t prefixLength, int index) {
  return sendNetlinkChange(addressChange(add, family, address, prefixLength, index));
}

// The checks run from cheap to costly: command, number of words, address, and last the interface,
// which needs a link dump. Mistyped words thus fail without asking the kernel.
Result<NetlinkChange> planAddressChange(uint8_t family, IPWords words) {
  bool add;
  if (words.empty()) {
    return Error::text("unknown address command \"\"");
  } else if (ipMatches(words[0], {"add"})) {
    add = true;
  } else if (ipMatches(words[0], {"delete"}) || words[0] == "remove") {
    add = false;
  } else {
    return Error::text(strf("unknown address command %s", quote(words[0]).c_str()));
  }
  if (words.size() != 4 || words[2] != "dev")
    return Error::text(strf("usage: ip addr %s ADDRESS dev IFACE", add ? "add" : "del"));
  Result<ParsedAddress> a = parseAddress(words[1], family);
  if (!a.ok()) return a.err;
  Result<int> index = ipDeviceIndex(words[3]);
  if (!index.ok()) return index.err;
  // The parsed address's family is passed on, because the requested one may be 0, for no
  // restriction.
  return addressChange(add, a.value.family, a.value.address, a.value.prefixLength, index.value);
}

Error ipAddress(uint8_t family, IPWords words) {
  // "lst" is a candidate so that "ls" works, which is not a prefix of "list". An empty first word
  // matches nothing and ends as an unknown command.
  if (words.empty() || ipMatches(words[0], {"show", "list", "lst"})) {
    // With no words the span is passed as it is, since subspan(1) of an empty span is undefined.
    Result<std::string> name = parseShowDev(words.empty() ? words : words.subspan(1));
    if (!name.ok()) return name.err;
    return showAddresses(family, name.value);
  }
  Result<NetlinkChange> change = planAddressChange(family, words);
  if (!change.ok()) return change.err;
  return sendNetlinkChange(change.value);
}

Error showAddresses(uint8_t family, const std::string& name) {
  Result<std::vector<NetInterface>> interfaces = listInterfaces();
  if (!interfaces.ok()) return interfaces.err;
  Writer out(1, 4096);
  // The optional tells "not read yet" from "read, but no addresses". If no interface matches the
  // name, the address dump is not requested at all.
  std::optional<std::vector<InterfaceAddress>> addresses;  // read once, when first needed
  bool found = false;
  for (const NetInterface& ifc : interfaces.value) {
    if (!name.empty() && ifc.name != name) continue;
    found = true;
    // This line is printed for each selected interface, even when the family filter then leaves it
    // without addresses.
    out.printf("%d: %s: <%s> mtu %u state %s\n", ifc.index, ifc.name.c_str(),
               interfaceFlags(ifc.flags).c_str(), ifc.mtu, ifc.flags & IFF_UP ? "UP" : "DOWN");
    if (!addresses) {
      Result<std::vector<InterfaceAddress>> all = listInterfaceAddresses();
      if (!all.ok()) return all.err;
      addresses = std::move(all.value);
    }
    for (const InterfaceAddress& a : *addresses) {
      if (a.index != ifc.index) continue;
      // The listed family is again judged by the bytes, so a 16-byte mapped address appears as
      // inet and passes -4.
      uint8_t f = familyOfIP(a.address);
      if (family != kFamilyAny && family != f) continue;
      out.printf("    %s %s/%d scope %s %s\n", f == kFamilyIPv4 ? "inet" : "inet6",
                 formatIP(a.address).c_str(), a.prefixLength, ipScope(a.address).c_str(),
                 ifc.name.c_str());
    }
  }
  // Without a name, an empty interface list is a normal result; only a name that matched nothing
  // is an error.
  if (!name.empty() && !found)
    return Error::text(strf("device %s does not exist", quote(name).c_str()));
  return out.flush();
}

}  // namespace kez
