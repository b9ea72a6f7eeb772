#include "frame/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kez {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(Clock, SleepsAtLeastTheSpan) {
  auto start = steady_clock::now();
  sleepFor(milliseconds(20));
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
  start = steady_clock::now();
  sleepUntil(start + milliseconds(20));
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
}

// Returning at once is seen as a state, not a time: the thread never gave up
// the processor of its own accord (a sleep, however short, would).
long voluntarySwitches() {
  rusage r = {};
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_nvcsw;
}

TEST(Clock, PastAndEmptySpansReturnAtOnce) {
  auto start = steady_clock::now();
  long before = voluntarySwitches();
  sleepFor(std::chrono::nanoseconds(0));
  sleepFor(std::chrono::nanoseconds(-5'000'000'000));
  sleepUntil(start - std::chrono::hours(1));
  sleepUntil(steady_clock::time_point{});
  sleepUntil(start);
  EXPECT_EQ(voluntarySwitches(), before);
}

extern "C" void countSignal(int) {}

TEST(Clock, SignalsDoNotShortenTheSleep) {
  struct sigaction sa = {};
  sa.sa_handler = countSignal;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::yield();
    }
  });
  auto start = steady_clock::now();
  sleepFor(milliseconds(50));
  auto slept = steady_clock::now() - start;
  done = true;
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, milliseconds(50));
}

}  // namespace
}  // namespace kez
