#include "process/signal_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kez {

namespace {

// The handler's state: plain atomics and a descriptor, all it may touch.
std::atomic<int> kept{0};
std::atomic<int> wakeFd{-1};

void keepSignal(int sig) {
  int saved = errno;
  int none = 0;
  if (kept.compare_exchange_strong(none, sig)) {
    char byte = 1;
    int fd = wakeFd.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Error SignalQueue::catchSignals(std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::fromErrno("pipe");
  readFd_ = fds[0];
  kept.store(0);
  wakeFd.store(fds[1]);
  struct sigaction sa = {};
  sa.sa_handler = keepSignal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int sig : signals) {
    struct sigaction old;
    if (::sigaction(sig, &sa, &old) != 0) {
      Error e = Error::fromErrno("sigaction");
      release();
      return e;
    }
    previous_.emplace_back(sig, old);
  }
  return {};
}

int SignalQueue::take() {
  // The wake-up byte goes first: a signal that arrives in between is then
  // taken now, and at worst leaves a byte for one empty wake-up later.
  char buf[16];
  while (readFd_ >= 0 && ::read(readFd_, buf, sizeof buf) > 0) {
  }
  return kept.exchange(0);
}

void SignalQueue::release() {
  for (const auto& [sig, old] : previous_) ::sigaction(sig, &old, nullptr);
  previous_.clear();
  int fd = wakeFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (readFd_ >= 0) ::close(readFd_);
  readFd_ = -1;
  kept.store(0);
}

SignalQueue::~SignalQueue() { release(); }

}  // namespace kez
