// traceroute and the UDP probe under it (also mtr's UDP prober): datagrams
// with rising hop limits on ordinary connected UDP sockets, the answers read
// from the socket error queue, so no raw socket or privilege is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/applet.h"
#include "frame/bytes.h"
#include "frame/error.h"

namespace kez {

struct TraceOptions {
  int maxHops = 30;                                         // 1 to 255
  int probes = 3;                                           // per hop, 1 to 255
  std::chrono::nanoseconds wait = std::chrono::seconds(1);  // per probe, (0, 60 s]
  bool numeric = false;
  int family = 0;  // 0 any, 4 or 6
};

struct TraceCommand {
  TraceOptions options;
  std::string host;
};
// Whole two-byte words only: -n, -4, -6, -m N, -q N, -w SECONDS; one host.
Result<TraceCommand> parseTraceOptions(const Args& args);

struct TraceTarget {
  Bytes address;  // 4 bytes for family 4, 16 for family 6
  int family = 0;
};
// The first address of the forward lookup that fits family (0: either).
Result<TraceTarget> resolveTraceHost(std::string_view host, int family);

// The outcome of one probe.
struct TraceReply {
  std::string address;  // who answered
  std::chrono::nanoseconds delay{};
  bool reached = false;  // the target itself answered "port unreachable"
  bool ok = false;       // an answer came in time
  Error err;             // the probe itself failed
};

// The destination port of probe p at hop limit t.
inline uint16_t traceProbePort(int hopLimit, int probe) {
  return static_cast<uint16_t>(33434 + 8 * hopLimit + probe);
}

// One datagram to target with the hop limit, its answer from the error queue
// within timeout. The socket is closed on every way out.
TraceReply runTraceProbe(ByteView target, int family, int hopLimit, int probe,
                         std::chrono::nanoseconds timeout);

struct TraceAnswer {
  std::string address;
  bool reached = false;
};
// The first extended socket error of the family in the control bytes of an
// error-queue receive.
Result<TraceAnswer> parseTraceErrorQueue(ByteView control, int family, ByteView target);

// The offender's address after the 16-byte error record, or "".
std::string traceOffenderAddress(ByteView rest, int family);

class ReverseNames;
// The address, or with a reverse name "name (address)". names is the run's
// own, so that an address that answers again is not asked again; null with
// numeric output.
std::string traceAddressName(std::string_view address, ReverseNames* names);

}  // namespace kez
