// watch and timeout: the applets that run a program under a clock. watch
// runs a command again and again, an interval after each run ends; timeout
// runs one in a process group of its own and signals that group when a
// deadline passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

class SignalQueue;

struct WatchOptions {
  int64_t interval = 2'000'000'000;  // nanoseconds
  bool noTitle = false;
  std::vector<std::string> command;
};

// Errors: "option %s requires an argument", "unsupported option %q",
// "missing command" and those of parseWatchInterval.
Result<WatchOptions> parseWatchOptions(const Args& args);

// Seconds as a floating-point text, at least 0.1, to nanoseconds. Errors:
// "interval must be at least 0.1 seconds" for a text that does not read or a
// smaller value, "invalid interval %q" for one that is no positive count of
// nanoseconds in 64 bits (not a number, infinite, too large).
Result<int64_t> parseWatchInterval(std::string_view text);

// Nanoseconds as seconds in the shortest fixed decimal that reads back,
// then "s": "2s", "0.5s".
std::string formatWatchInterval(int64_t interval);

// The cycles of watch until a signal arrives on signals; always 0.
int runWatch(int64_t interval, bool noTitle, const std::vector<std::string>& command,
             SignalQueue& signals);

// The monotonic clock in nanoseconds, and the time span from now on
// (the largest time when that is beyond the range).
int64_t monotonicNanos();
int64_t monotonicDeadline(int64_t span);

// A duration of timeout to nanoseconds; "invalid duration" when it does not
// read or does not fit in 64 bits. 0 means no deadline.
Result<int64_t> commandDuration(std::string_view text);

}  // namespace kez
