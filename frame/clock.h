// Sleeping on the monotonic clock, which wall-clock changes do not move.
#pragma once

#include <chrono>

namespace kez {

// Sleeps until t on CLOCK_MONOTONIC (the clock of std::chrono::steady_clock),
// going back to sleep after each signal handler until t is reached. A time
// already past returns at once.
void sleepUntil(std::chrono::steady_clock::time_point t);

// Sleeps for d (nothing for d <= 0), measured from the call. Signals caught
// on the way do not shorten it: the wait is for a fixed end, so interruptions
// add no drift either. A span too long for the clock sleeps as long as it can.
void sleepFor(std::chrono::nanoseconds d);

}  // namespace kez
