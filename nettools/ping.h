// ICMP echo pieces shared by ping and mtr's ICMP prober.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "frame/bytes.h"

namespace kez {

// The Internet checksum of an ICMP message (one's complement of the folded
// sum of its big-endian 16-bit words; an odd last byte is a high byte).
uint16_t icmpChecksum(ByteView message);

// Where the ICMP message of a received packet starts: after the IP header
// when an IPv4 raw socket delivered one, else at byte 0.
size_t icmpOffset(ByteView packet, int family);

// The ICMP message length when packet, received from sender, is the echo
// reply with identifier (none: the kernel matched it already) and sequence
// to a request sent to target; -1 for anything else. A reply from another
// address is someone else's: another ping of another host uses the same
// sequences.
int matchPingReply(ByteView packet, int family, ByteView sender, ByteView target,
                   std::optional<uint16_t> identifier, uint16_t sequence);

// The address bytes of a received packet's sender when it is of family,
// else nothing; a view into from.
ByteView icmpSender(const sockaddr_storage& from, int family);

// The lost share in whole percent, truncated: 66 for 1 reply of 3.
int64_t pingLoss(int64_t count, int64_t received);

}  // namespace kez
