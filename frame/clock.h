// Sleeping on the monotonic clock, which wall-clock changes do not move.
#pragma once

#include <chrono>
#include <string_view>

#include "frame/error.h"

namespace kez {

// Sleeps until t on CLOCK_MONOTONIC (the clock of std::chrono::steady_clock),
// going back to sleep after each signal handler until t is reached. A time
// already past returns at once.
void sleepUntil(std::chrono::steady_clock::time_point t);

// Sleeps for d (nothing for d <= 0), measured from the call. Signals caught
// on the way do not shorten it: the wait is for a fixed end, so interruptions
// add no drift either. A span too long for the clock sleeps as long as it can.
void sleepFor(std::chrono::nanoseconds d);

// The durations of sleep and timeout.
// A non-negative number of seconds with an optional unit letter at the end:
// s (seconds, the default), m, h or d. The number is a decimal or hexadecimal
// floating-point number with optional sign and exponent, without blanks.
// Negative, infinite, NaN and unparsable values, and values too large for a
// double, fail with "invalid duration". The product with the unit is not
// checked: callers test the range they can handle.
Result<double> parseSleepDuration(std::string_view text);

}  // namespace kez
