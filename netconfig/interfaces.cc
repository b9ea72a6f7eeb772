/*
 * Turns rtnetlink dumps into lists of interfaces and of their addresses. The two parse functions
 * work only on messages already received, and the list functions fetch a dump and hand it to them.
 * Each lookup by name or index, and the name map, reads the whole link list anew and scans it, so
 * nothing is cached between calls. An address carries just its interface's index, which callers
 * match against the interface list.
 */
#include "netconfig/interfaces.h"

#include <sys/socket.h>

#include "netconfig/routing_dump.h"

namespace kez {

namespace {

constexpr size_t kIfinfomsgSize = 16;
constexpr size_t kIfaddrmsgSize = 8;
constexpr uint16_t kIflaAddress = 1, kIflaIfname = 3, kIflaMtu = 4;
constexpr uint16_t kIfaAddress = 1, kIfaLocal = 2;

Error noSuchInterface() { return Error::text("no such network interface"); }

}  // namespace

Result<std::vector<NetInterface>> parseLinkMessages(const std::vector<NetlinkMessage>& msgs) {
  std::vector<NetInterface> out;
  for (const NetlinkMessage& m : msgs) {
    // The size test comes before the fixed-offset reads: the index is at byte 4 and the flags at
    // byte 8 of the 16-byte header, with the attributes after it.
    if (m.type != kRtmNewLink || m.data.size() < kIfinfomsgSize) continue;
    NetInterface ifc;
    ifc.index = static_cast<int>(readU32(m.data.data() + 4));
    ifc.flags = readU32(m.data.data() + 8);
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(kIfinfomsgSize));
    // One malformed attribute list fails the whole call, and the interfaces gathered so far are
    // dropped.
    if (!attrs.ok()) return attrs.err;
    for (const RawNetlinkAttribute& a : attrs.value) {
      switch (a.typeID) {
        case kIflaAddress: ifc.hardwareAddress.assign(a.value.begin(), a.value.end()); break;
        case kIflaIfname: ifc.name = netlinkString(a.value); break;
        case kIflaMtu:
          // A value shorter than 4 bytes is ignored, leaving the MTU at 0.
          if (a.value.size() >= 4) ifc.mtu = readU32(a.value.data());
          break;
      }
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

Result<std::vector<InterfaceAddress>> parseAddressMessages(
    const std::vector<NetlinkMessage>& msgs) {
  std::vector<InterfaceAddress> out;
  for (const NetlinkMessage& m : msgs) {
    if (m.type != kRtmNewAddr || m.data.size() < kIfaddrmsgSize) continue;
    InterfaceAddress a;
    a.family = m.data[0];
    a.prefixLength = m.data[1];
    a.index = static_cast<int>(readU32(m.data.data() + 4));
    // 0 marks a family that is neither IPv4 nor IPv6; such a message is dropped further down.
    size_t want = a.family == AF_INET ? 4 : a.family == AF_INET6 ? 16 : 0;
    Result<std::vector<RawNetlinkAttribute>> attrs =
        parseRawNetlinkAttributes(ByteView(m.data).subspan(kIfaddrmsgSize));
    if (!attrs.ok()) return attrs.err;
    // The interface's own address: IFA_LOCAL for IPv4 (IFA_ADDRESS is the
    // peer on a point-to-point link), IFA_ADDRESS for IPv6.
    ByteView address, local;
    for (const RawNetlinkAttribute& attr : attrs.value) {
      if (attr.typeID == kIfaAddress) address = attr.value;
      if (attr.typeID == kIfaLocal) local = attr.value;
    }
    ByteView chosen = a.family == AF_INET ? (local.empty() ? address : local)
                                          : (address.empty() ? local : address);
    // The test for 0 is needed on its own: without it, an unknown family with neither attribute
    // would match on an empty value.
    if (want == 0 || chosen.size() != want) continue;
    a.address.assign(chosen.begin(), chosen.end());
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<NetInterface>> listInterfaces() {
  Result<std::vector<NetlinkMessage>> msgs = routingDump(kRtmGetLink, 0);
  if (!msgs.ok()) return msgs.err;
  return parseLinkMessages(msgs.value);
}

Result<NetInterface> interfaceByName(std::string_view name) {
  Result<std::vector<NetInterface>> all = listInterfaces();
  if (!all.ok()) return all.err;
  // The first match wins. The entry can be moved out because the list is local to this call.
  for (NetInterface& i : all.value)
    if (i.name == name) return std::move(i);
  return noSuchInterface();
}

Result<NetInterface> interfaceByIndex(int index) {
  Result<std::vector<NetInterface>> all = listInterfaces();
  if (!all.ok()) return all.err;
  for (NetInterface& i : all.value)
    if (i.index == index) return std::move(i);
  return noSuchInterface();
}

Result<std::map<int, std::string>> interfaceNames() {
  Result<std::vector<NetInterface>> all = listInterfaces();
  if (!all.ok()) return all.err;
  std::map<int, std::string> names;
  // Should an index occur twice, the later name replaces the earlier one.
  for (NetInterface& i : all.value) names[i.index] = std::move(i.name);
  return names;
}

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  Result<std::vector<NetlinkMessage>> msgs = routingDump(kRtmGetAddr, 0);
  if (!msgs.ok()) return msgs.err;
  return parseAddressMessages(msgs.value);
}

}  // namespace kez
