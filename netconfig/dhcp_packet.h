// DHCPv4 messages (RFC 2131, options of RFC 2132): the requests udhcpc sends
// and the reader of the replies it gets.
//
// Threat: every reply is outside input from anyone on the link. A reply
// counts only when it is a BOOTREPLY of at least 240 bytes carrying our
// transaction id, our hardware address and the magic cookie; options are
// walked only inside the datagram; and an offered address that no host can
// hold (unspecified, broadcast, multicast, loopback, its subnet's broadcast)
// is refused, so no server can make the client configure one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "netconfig/netlink.h"

namespace kez {

inline constexpr uint8_t kDhcpDiscover = 1;
inline constexpr uint8_t kDhcpOffer = 2;
inline constexpr uint8_t kDhcpRequest = 3;
inline constexpr uint8_t kDhcpAck = 5;
inline constexpr uint8_t kDhcpNak = 6;

// What one reply (OFFER or ACK) gives; addresses are 4 bytes.
struct DhcpLease {
  Bytes address;                    // yiaddr
  std::optional<Bytes> serverID;    // option 54 of exactly 4 bytes
  std::optional<Bytes> subnetMask;  // option 1 of exactly 4 bytes
  std::optional<Bytes> router;      // the first 4 bytes of option 3
  std::vector<Bytes> dnsServers;    // option 6 in 4-byte pieces
};

struct DhcpReply {
  uint8_t type = 0;  // option 53
  DhcpLease lease;
};

// A DISCOVER or REQUEST (messageType 1 or 3) from the hardware address,
// broadcast bit set, without padding after the end option. requested and
// serverID go into a REQUEST only, each when it is an IPv4 address (4 bytes
// or 16 in the IPv4-mapped form); the host name is cut to 63 bytes.
Bytes buildDHCPPacket(uint32_t xid, ByteView hardwareAddress, uint8_t messageType,
                      std::string_view hostname, ByteView requested, ByteView serverID);
// Appends code, length and value when the value is 1 to 255 bytes long.
void appendDHCPOption(Bytes& packet, uint8_t code, ByteView value);

// The options after the cookie: pads skipped, the end option or the end of
// the data ends them, a later occurrence of a code replaces an earlier one.
Result<std::map<uint8_t, Bytes>> parseDHCPOptions(ByteView options);
// The checks of a reply and its lease: "unrelated DHCP packet", "incomplete
// DHCP reply" (no one-byte, non-zero message type) or an option error.
Result<DhcpReply> parseDHCPReply(ByteView datagram, uint32_t xid, ByteView hardwareAddress);

// The lease's prefix length: that of a contiguous mask, else 24.
int dhcpPrefixLength(const DhcpLease& lease);
// Whether a host may hold the offered address: not 0.0.0.0, 255.255.255.255,
// multicast, loopback, nor the broadcast address of its subnet (prefix below 31).
bool dhcpAddressUsable(const DhcpLease& lease);

}  // namespace kez
