// The pieces of udhcpc: its options, the exchange, the reply readers, and
// the configuration of a lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/applet.h"
#include "frame/error.h"
#include "netconfig/dhcp_packet.h"
#include "netconfig/socket_deadline.h"

namespace kez {

struct UdhcpcOptions {
  std::string interface = "eth0";
  int64_t retries = 3;
  int64_t timeoutSeconds = 3;
  std::string hostname;  // the system's host name unless -x names one
  bool noConfigure = false;
};
// The options read left to right, a later one winning. An error with empty
// text stands for a missing value after -t, -T or -x, which prints nothing.
Result<UdhcpcOptions> parseUdhcpcOptions(const Args& args);

// SO_BROADCAST, then SO_BINDTODEVICE; the first failure's error number.
Error prepareDHCPSocket(int fd, const std::string& interface);
// The first datagram that passes the reply checks, other datagrams being
// dropped, until the deadline (ETIMEDOUT).
Result<DhcpReply> readAnyDHCPReply(int fd, uint32_t xid, ByteView hardwareAddress,
                                   Deadline deadline);
// The lease of the first accepted reply of the wanted type.
Result<DhcpLease> readDHCPReply(int fd, uint32_t xid, ByteView hardwareAddress, uint8_t wanted,
                                Deadline deadline);
// The answer to a REQUEST: the first ACK or NAK from the server it named
// (serverID, when the OFFER gave one; else from any). OFFERs, late ones for
// an earlier DISCOVER or another server's, and the answers of servers never
// asked are passed over while the wait goes on.
Result<DhcpReply> readDHCPAnswer(int fd, uint32_t xid, ByteView hardwareAddress,
                                 const std::optional<Bytes>& serverID, Deadline deadline);
// DISCOVER, OFFER, REQUEST, ACK on the interface, up to retries attempts of
// two waits each; the ACK's lease.
Result<DhcpLease> acquireDHCPLease(const std::string& interface, int64_t retries,
                                   int64_t timeoutSeconds, const std::string& hostname);
// The address, the default route (when the lease names a router) through
// cmdIP, then the name servers (when there are any) into /etc/resolv.conf.
Error configureDHCPLease(const std::string& interface, const DhcpLease& lease);
// Replaces /etc/resolv.conf, or the file its links lead to, by one rename of
// a fresh file of mode 0644 beside it; a file mounted over that name, which
// no rename can replace, is rewritten in place instead.
Error replaceResolverConfiguration(std::string_view content);

}  // namespace kez
