// What init's loops wait for: signals delivered into a queue, and a ticker.
//
// The signal handlers only put the signal's number into a non-blocking pipe
// (a self-pipe), so that arrival order is kept and nothing but the loop
// acts on a signal. A signal that already waits there is not put in again:
// a waiting SIGCHLD already means "look at every child", a second request
// asks for what the first did. So each signal waits once at most, the
// queue never fills, and no signal is lost to a full queue (a boot that
// ends many entries would otherwise crowd a later SIGTERM out with
// SIGCHLD). The handlers restart interrupted system calls, so the waits for
// children in between need no care. Programs started meanwhile get default
// dispositions and an empty mask (process/program_start.h), never these
// handlers.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <vector>

#include "frame/error.h"

namespace kez {

// How many signals one queue handles at most, and so how many wait at once.
inline constexpr int kSignalQueueCapacity = 32;

// The signals that ask process 1 for a shutdown (ctrlaltdel and restart,
// halt, power-off, restart).
inline constexpr int kInitShutdownSignals[] = {SIGINT, SIGUSR1, SIGUSR2, SIGTERM};

// One queue at a time per process: it owns the handlers of its signals
// until it goes, when their dispositions are put back as they were.
class InitSignalQueue {
 public:
  static Result<std::unique_ptr<InitSignalQueue>> open(const std::vector<int>& signals);
  ~InitSignalQueue();
  InitSignalQueue(const InitSignalQueue&) = delete;
  InitSignalQueue& operator=(const InitSignalQueue&) = delete;
  int fd() const;
  // The next signal that waits, or 0 when none does; in order of first
  // arrival. One that arrives again while it is being taken is covered by
  // it (the loop acts on it after the take).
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

// Whether a signal that asks for a shutdown waits in this process's queue,
// not taken yet (false without a queue). A wait that must wake as soon as
// one arrives asks with those signals blocked and lets them in within the
// wait itself (ppoll), so that none arrives unseen in between.
bool initShutdownWaiting();

// Waits for the next queued signal or tick, whichever comes first; the
// signal's number, or 0 for a tick.
int waitInitEvent(InitSignalQueue& queue, InitTicker& ticker);

}  // namespace kez
