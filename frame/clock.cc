#include "frame/clock.h"

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace kez {

namespace {

// CLOCK_MONOTONIC nanoseconds as a timespec; counts are never negative here.
timespec toTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void sleepUntilNanos(int64_t ns) {
  timespec end = toTimespec(ns < 0 ? 0 : ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace

void sleepUntil(std::chrono::steady_clock::time_point t) {
  sleepUntilNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t start = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  int64_t end = d.count() > INT64_MAX - start ? INT64_MAX : start + d.count();
  sleepUntilNanos(end);
}

}  // namespace kez
