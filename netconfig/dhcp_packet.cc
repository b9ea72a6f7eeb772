/*
 * Builds DHCP request packets as byte vectors and turns received datagrams back into a lease. A
 * request is a zeroed fixed header filled in by offset, followed by options appended one at a time
 * and an end marker. A reply is matched against the request's transaction id and hardware address
 * before its options are walked into a map, from which the lease is picked. Parsing doesn't judge
 * the offered address: dhcpAddressUsable is a separate step, which relies on dhcpPrefixLength for
 * the subnet size. Nothing here keeps state between calls.
 */
#include "netconfig/dhcp_packet.h"

#include <string>

#include "frame/output.h"
#include "netconfig/ip_literal.h"

namespace kez {

namespace {

// 236 bytes of fixed fields plus the 4 cookie bytes, so options start at this offset in both
// directions.
constexpr size_t kHeaderSize = 240;
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint8_t kOptSubnetMask = 1, kOptRouter = 3, kOptDNS = 6, kOptHostname = 12,
                  kOptRequestedIP = 50, kOptMessageType = 53, kOptServerID = 54,
                  kOptParameterList = 55, kOptClientID = 61, kOptEnd = 255;

// The 4 bytes of an IPv4 address, plain or mapped; empty for anything else.
ByteView ipv4Of(ByteView ip) {
  // The result is a view into the argument, not a copy. An empty result makes appendDHCPOption
  // leave the option out.
  if (ip.size() == 4) return ip;
  if (isIPv4Mapped(ip)) return ip.subspan(12);
  return {};
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void appendDHCPOption(Bytes& packet, uint8_t code, ByteView value) {
  // The length travels in one byte, so a longer value can't be encoded and is dropped whole, not
  // cut.
  if (value.empty() || value.size() > 255) return;
  packet.push_back(code);
  packet.push_back(static_cast<uint8_t>(value.size()));
  for (uint8_t b : value) packet.push_back(b);
}

Bytes buildDHCPPacket(uint32_t xid, ByteView hardwareAddress, uint8_t messageType,
                      std::string_view hostname, ByteView requested, ByteView serverID) {
  Bytes p(kHeaderSize, 0);
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  p[2] = 6;
  putU32(&p[4], xid);
  p[10] = 0x80;  // answer by broadcast: there is no address to answer to yet
  for (size_t i = 0; i < hardwareAddress.size() && i < 16; ++i) p[28 + i] = hardwareAddress[i];
  for (int i = 0; i < 4; ++i) p[236 + i] = kCookie[i];

  const uint8_t type[1] = {messageType};
  appendDHCPOption(p, kOptMessageType, type);
  // The leading 1 is the Ethernet hardware type, as in p[1]; a 6-byte address gives a 7-byte
  // value.
  Bytes clientID = {1};
  for (size_t i = 0; i < hardwareAddress.size() && i < 6; ++i)
    clientID.push_back(hardwareAddress[i]);
  appendDHCPOption(p, kOptClientID, clientID);
  appendDHCPOption(p, kOptHostname,
                   bytesOf(hostname.data(), std::min<size_t>(hostname.size(), 63)));
  if (messageType == kDhcpDiscover) {
    const uint8_t wanted[] = {kOptSubnetMask, kOptRouter, kOptDNS, 15, 51, kOptServerID};
    appendDHCPOption(p, kOptParameterList, wanted);
  }
  if (messageType == kDhcpRequest) {
    appendDHCPOption(p, kOptRequestedIP, ipv4Of(requested));
    appendDHCPOption(p, kOptServerID, ipv4Of(serverID));
  }
  p.push_back(kOptEnd);
  return p;
}

Result<std::map<uint8_t, Bytes>> parseDHCPOptions(ByteView options) {
  std::map<uint8_t, Bytes> out;
  size_t i = 0;
  while (i < options.size()) {
    uint8_t code = options[i];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == kOptEnd) break;
    if (i + 1 >= options.size()) return Error::text("truncated DHCP option");
    size_t length = options[i + 1];
    // The check above guarantees i + 2 <= size, so this subtraction can't wrap. With 5 bytes left
    // at i, a length of 3 fits and 4 is an error.
    if (length > options.size() - i - 2) return Error::text(strf("truncated DHCP option %d", code));
    ByteView value = options.subspan(i + 2, length);
    out[code] = Bytes(value.begin(), value.end());
    i += 2 + length;
  }
  return out;
}

Result<DhcpReply> parseDHCPReply(ByteView d, uint32_t xid, ByteView hardwareAddress) {
  uint8_t wantXid[4];
  putU32(wantXid, xid);
  // The size test comes first and later loops stop once related is false, so no short datagram is
  // indexed.
  bool related = d.size() >= kHeaderSize && d[0] == 2 && hardwareAddress.size() >= 6;
  for (int i = 0; related && i < 4; ++i)
    related = d[4 + i] == wantXid[i] && d[236 + i] == kCookie[i];
  for (int i = 0; related && i < 6; ++i) related = d[28 + i] == hardwareAddress[i];
  if (!related) return Error::text("unrelated DHCP packet");

  Result<std::map<uint8_t, Bytes>> options = parseDHCPOptions(d.subspan(kHeaderSize));
  if (!options.ok()) return options.err;
  const std::map<uint8_t, Bytes>& o = options.value;
  DhcpReply r;
  r.lease.address.assign(d.begin() + 16, d.begin() + 20);
  // An option of the wrong size leaves its field unset; it doesn't reject the reply.
  if (auto it = o.find(kOptServerID); it != o.end() && it->second.size() == 4)
    r.lease.serverID = it->second;
  if (auto it = o.find(kOptSubnetMask); it != o.end() && it->second.size() == 4)
    r.lease.subnetMask = it->second;
  if (auto it = o.find(kOptRouter); it != o.end() && it->second.size() >= 4)
    r.lease.router = Bytes(it->second.begin(), it->second.begin() + 4);
  // A trailing partial address is ignored: 10 bytes give two servers.
  if (auto it = o.find(kOptDNS); it != o.end())
    for (size_t i = 0; i + 4 <= it->second.size(); i += 4)
      r.lease.dnsServers.emplace_back(it->second.begin() + i, it->second.begin() + i + 4);
  auto type = o.find(kOptMessageType);
  if (type == o.end() || type->second.size() != 1 || type->second[0] == 0)
    return Error::text("incomplete DHCP reply");
  r.type = type->second[0];
  return r;
}

int dhcpPrefixLength(const DhcpLease& lease) {
  if (!lease.subnetMask) return 24;
  return maskPrefixLength(*lease.subnetMask).value_or(24);
}

bool dhcpAddressUsable(const DhcpLease& lease) {
  if (lease.address.size() != 4) return false;
  const Bytes& a = lease.address;
  uint32_t v = static_cast<uint32_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
  if (v == 0 || v == 0xffffffff) return false;
  if ((a[0] & 0xf0) == 224 || a[0] == 127) return false;
  int prefix = dhcpPrefixLength(lease);
  if (prefix < 31) {
    uint32_t host = prefix == 0 ? 0xffffffff : 0xffffffffu >> prefix;
    if ((v & host) == host) return false;
  }
  return true;
}

}  // namespace kez
