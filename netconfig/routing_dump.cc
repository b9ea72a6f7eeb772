#include "netconfig/routing_dump.h"

#include <atomic>

namespace kez {

namespace {
std::atomic<uint32_t> routingDumpSequence{0};
}  // namespace

Result<std::vector<NetlinkMessage>> routingDumpOver(NetlinkTransport& t, uint16_t messageType,
                                                    uint8_t family, uint32_t sequence) {
  // rtgenmsg: the family byte, padded to 4. The kernel reads a payload this
  // short as a request for the whole table.
  const uint8_t rtgen[4] = {family, 0, 0, 0};
  Bytes request = netlinkMessage(messageType, kNlmFRequest | kNlmFDump, sequence, rtgen);
  if (Error e = t.send(request)) return e;
  return collectNetlinkDump(t, sequence, "short netlink error response", true);
}

Result<std::vector<NetlinkMessage>> routingDump(uint16_t messageType, uint8_t family) {
  Result<std::unique_ptr<NetlinkSocket>> s = NetlinkSocket::open(kNetlinkRoute);
  if (!s.ok()) return s.err;
  return routingDumpOver(*s.value, messageType, family, routingDumpSequence.fetch_add(1) + 1);
}

}  // namespace kez
