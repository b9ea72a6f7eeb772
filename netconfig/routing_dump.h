// The routing-information dump: one RTM_GET* request with NLM_F_DUMP and all
// its reply messages. Listings (links, addresses, routes, neighbours, rules)
// read through it; its requests are numbered by a counter of its own, not by
// netlinkSequence.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/error.h"
#include "netconfig/netlink.h"

namespace kez {

// rtnetlink message types the listings ask for and read.
inline constexpr uint16_t kRtmNewLink = 16;
inline constexpr uint16_t kRtmGetLink = 18;
inline constexpr uint16_t kRtmNewAddr = 20;
inline constexpr uint16_t kRtmDelAddr = 21;
inline constexpr uint16_t kRtmGetAddr = 22;
inline constexpr uint16_t kRtmNewRoute = 24;
inline constexpr uint16_t kRtmDelRoute = 25;
inline constexpr uint16_t kRtmGetRoute = 26;
inline constexpr uint16_t kRtmNewNeigh = 28;
inline constexpr uint16_t kRtmDelNeigh = 29;
inline constexpr uint16_t kRtmGetNeigh = 30;
inline constexpr uint16_t kRtmNewRule = 32;
inline constexpr uint16_t kRtmDelRule = 33;
inline constexpr uint16_t kRtmGetRule = 34;

// Every message the kernel answers a dump of messageType for family (0: every
// family) with, in arrival order, up to NLMSG_DONE. Replies come only from the
// kernel and carry the request's number; a refused or interrupted dump is
// the kernel's error.
Result<std::vector<NetlinkMessage>> routingDump(uint16_t messageType, uint8_t family);

// The same over a given transport with the number already taken.
Result<std::vector<NetlinkMessage>> routingDumpOver(NetlinkTransport& t, uint16_t messageType,
                                                    uint8_t family, uint32_t sequence);

}  // namespace kez
