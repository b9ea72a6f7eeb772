#include "sysadmin/init_events.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kez {

namespace {

// The handlers' state: global, since a handler has no other way to it.
int queueRead = -1, queueWrite = -1;
// Whether the signal of this number waits in the pipe: set by the handler
// that writes it, cleared by the take that reads it. The pipe so holds each
// number once at most, far below what it takes without blocking.
std::atomic<bool> waiting[NSIG];
static_assert(std::atomic<bool>::is_always_lock_free);

void queueSignal(int sig) {
  int saved = errno;
  if (sig > 0 && sig < NSIG && !waiting[sig].exchange(true)) {
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(queueWrite, &byte, 1) != 1) waiting[sig].store(false);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<InitSignalQueue>> InitSignalQueue::open(const std::vector<int>& signals) {
  if (signals.size() > static_cast<size_t>(kSignalQueueCapacity)) {
    return Error::sys(EINVAL, "signal queue");
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error::fromErrno("pipe");
  queueRead = fds[0];
  queueWrite = fds[1];
  for (std::atomic<bool>& w : waiting) w.store(false);
  std::unique_ptr<InitSignalQueue> q(new InitSignalQueue);
  struct sigaction action {};
  action.sa_handler = queueSignal;
  action.sa_flags = SA_RESTART;
  // One handler at a time: a second signal waits for the first to be queued.
  sigfillset(&action.sa_mask);
  for (int sig : signals) {
    struct sigaction old {};
    if (sigaction(sig, &action, &old) != 0) return Error::fromErrno("sigaction");
    q->signals_.push_back(sig);
    q->previous_.push_back(old);
  }
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  return q;
}

InitSignalQueue::~InitSignalQueue() {
  for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
  close(queueRead);
  close(queueWrite);
  queueRead = queueWrite = -1;
  for (std::atomic<bool>& w : waiting) w.store(false);
}

int InitSignalQueue::fd() const { return queueRead; }

int InitSignalQueue::take() {
  unsigned char byte;
  for (;;) {
    ssize_t n = read(queueRead, &byte, 1);
    if (n == 1) {
      // Cleared after the read: the same signal arriving in between is
      // acted on by this one's action, which comes after the take.
      if (byte < NSIG) waiting[byte].store(false);
      return byte;
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

Result<std::unique_ptr<InitTicker>> InitTicker::open(std::chrono::milliseconds period) {
  std::unique_ptr<InitTicker> t(new InitTicker);
  t->fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->fd_ < 0) return Error::fromErrno("timerfd_create");
  itimerspec spec{};
  spec.it_interval.tv_sec = period.count() / 1000;
  spec.it_interval.tv_nsec = period.count() % 1000 * 1000000;
  spec.it_value = spec.it_interval;
  if (timerfd_settime(t->fd_, 0, &spec, nullptr) != 0) return Error::fromErrno("timerfd_settime");
  return t;
}

InitTicker::~InitTicker() {
  if (fd_ >= 0) close(fd_);
}

bool initShutdownWaiting() {
  for (int sig : kInitShutdownSignals) {
    if (waiting[sig].load()) return true;
  }
  return false;
}

int waitInitEvent(InitSignalQueue& queue, InitTicker& ticker) {
  for (;;) {
    if (int sig = queue.take()) return sig;
    pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {ticker.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;  // interrupted: a signal is queued now
    if (int sig = queue.take()) return sig;
    uint64_t expirations;
    if (read(ticker.fd(), &expirations, sizeof expirations) == sizeof expirations) return 0;
  }
}

}  // namespace kez
