// iftop's pieces: byte counters of the interfaces from /proc/net/dev.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "frame/error.h"
#include "frame/output.h"

namespace kez {

struct InterfaceCounters {
  uint64_t receive = 0;
  uint64_t transmit = 0;
};
using InterfaceSample = std::map<std::string, InterfaceCounters>;

// One sample; an error comes back with what was read before it.
Result<InterfaceSample> readInterfaceCounters(const std::string& path);

// new - old, or 0 when the counter went back (a reset or a wrap).
inline uint64_t counterDelta(uint64_t old, uint64_t now) { return now < old ? 0 : now - old; }

// The heading and one row per interface of the second sample (only the
// named one when interface is not empty), rates over the nominal interval;
// false when the named interface is not in the second sample.
bool writeIftopReport(Writer& out, const InterfaceSample& first, const InterfaceSample& second,
                      std::chrono::nanoseconds interval, const std::string& interface);

}  // namespace kez
