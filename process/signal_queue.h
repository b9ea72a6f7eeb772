// Signals caught into a queue of one entry, for applets that wait on a
// clock or a child and must act on an interrupt at a point of their own
// choosing rather than inside a handler.
//
// While a SignalQueue lives, the signals it was made for are caught: the
// first one is kept and its arrival makes fd() readable; more signals while
// one is kept are dropped. Programs started by the start rules get every
// signal at its default again. Only one queue may exist at a time.
#pragma once

#include <initializer_list>
#include <vector>

#include <signal.h>

#include "frame/error.h"

namespace kez {

class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  // Puts the previous handlers back.
  ~SignalQueue();

  // Starts catching signals; the error is that of making the wake-up pipe or
  // of installing a handler (then nothing stays installed).
  [[nodiscard]] Error catchSignals(std::initializer_list<int> signals);
  // Readable while a signal is kept.
  int fd() const { return readFd_; }
  // The kept signal, taken out of the queue, or 0 when none is kept.
  int take();
  // Stops catching and drops what was kept.
  void release();

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
  int readFd_ = -1;
};

}  // namespace kez
