// What init's loops wait for: signals delivered into a queue, and a ticker.
//
// The signal handlers only put the signal's number into a non-blocking pipe
// (a self-pipe), so that arrival order and repeats are kept and nothing but
// the loop acts on a signal. At most kSignalQueueCapacity signals wait; one
// that arrives while that many wait is lost. The handlers restart
// interrupted system calls, so the waits for children in between need no
// care. Programs started meanwhile get default dispositions and an empty mask
// (process/program_start.h), never these handlers.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <vector>

#include "frame/error.h"

namespace kez {

inline constexpr int kSignalQueueCapacity = 32;

// One queue at a time per process: it owns the handlers of its signals
// until it goes, when their dispositions are put back as they were.
class InitSignalQueue {
 public:
  static Result<std::unique_ptr<InitSignalQueue>> open(const std::vector<int>& signals);
  ~InitSignalQueue();
  InitSignalQueue(const InitSignalQueue&) = delete;
  InitSignalQueue& operator=(const InitSignalQueue&) = delete;
  int fd() const;
  // The next signal that waits, or 0 when none does.
  int take();

 private:
  InitSignalQueue() = default;
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
};

// A ticker on the monotonic clock; ticks that fall due while nobody waits
// are not made up later (they count as one).
class InitTicker {
 public:
  static Result<std::unique_ptr<InitTicker>> open(std::chrono::milliseconds period);
  ~InitTicker();
  InitTicker(const InitTicker&) = delete;
  InitTicker& operator=(const InitTicker&) = delete;
  int fd() const { return fd_; }

 private:
  InitTicker() = default;
  int fd_ = -1;
};

// Waits for the next queued signal or tick, whichever comes first; the
// signal's number, or 0 for a tick.
int waitInitEvent(InitSignalQueue& queue, InitTicker& ticker);

}  // namespace kez
