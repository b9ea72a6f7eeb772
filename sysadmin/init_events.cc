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
std::atomic<int> queued{0};
static_assert(std::atomic<int>::is_always_lock_free);

void queueSignal(int sig) {
  int saved = errno;
  if (queued.fetch_add(1) >= kSignalQueueCapacity) {
    queued.fetch_sub(1);
  } else {
    unsigned char byte = static_cast<unsigned char>(sig);
    if (write(queueWrite, &byte, 1) != 1) queued.fetch_sub(1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<InitSignalQueue>> InitSignalQueue::open(const std::vector<int>& signals) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error::fromErrno("pipe");
  queueRead = fds[0];
  queueWrite = fds[1];
  queued = 0;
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
}

int InitSignalQueue::fd() const { return queueRead; }

int InitSignalQueue::take() {
  unsigned char byte;
  for (;;) {
    ssize_t n = read(queueRead, &byte, 1);
    if (n == 1) {
      queued.fetch_sub(1);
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
