// top: the applet entry and its two run loops. The loops own one monitor for
// the whole run; the interactive keys change its options in place.
#include "process/top.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "frame/clock.h"
#include "frame/output.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"
#include "frame/unique_fd.h"
#include "process/clock_runners.h"
#include "process/process_applets.h"
#include "process/signal_queue.h"
#include "process/top_screen.h"

namespace kez {

namespace {

constexpr std::string_view kApplet = "top";

// One write of text to standard output; false (with the message printed)
// when it failed.
bool writeOut(std::string_view text) {
  Error e = writeAll(1, text, stdName(1));
  if (e) reportError(kApplet, writeError(e));
  return !e;
}

// Redraws the whole screen for the terminal's current size. A job
// continued in the background stops again before it draws (the guard); one
// told to end meanwhile draws nothing (the guard's wait ends without the
// terminal, and the loop takes the signal next).
bool refreshTopScreen(TopMonitor& monitor, const std::string& message,
                      const RawModeGuard& terminal) {
  (void)terminal.returnToForeground();
  if (!groupHasTerminal(0)) return true;
  TerminalDimensions d = terminalDimensions(0);
  int64_t width = topOutputWidth(d.ok ? d.cols : 80, monitor.options());
  int64_t height = d.ok ? d.rows : 24;
  Result<std::string> report = monitor.render(width, height, message);
  if (!report.ok()) {
    reportError(kApplet, report.err);
    return false;
  }
  (void)terminal.returnToForeground();  // sampling takes a while
  if (!groupHasTerminal(0)) return true;
  return writeOut(topTerminalScreen(report.value, height));
}

// A periodic timer whose expirations since the last read count as one tick.
Result<UniqueFd> startTicker(int64_t period) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return Error::fromErrno("timerfd_create");
  struct itimerspec spec = {};
  spec.it_interval.tv_sec = static_cast<time_t>(period / 1'000'000'000);
  spec.it_interval.tv_nsec = period % 1'000'000'000;
  spec.it_value = spec.it_interval;
  if (::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0)
    return Error::fromErrno("timerfd_settime");
  return fd;
}

struct KeyReaderStart {
  std::shared_ptr<TopKeyQueue> queue;
  int resumeFd;
};

void* keyReaderThread(void* arg) {
  auto* start = static_cast<KeyReaderStart*>(arg);
  readTopKeys(std::move(start->queue), start->resumeFd);
  delete start;
  return nullptr;
}

// Starts the key reader, detached: nothing waits for it. It leaves the
// terminal guard's signals to the loop's thread.
Error startKeyReader(const std::shared_ptr<TopKeyQueue>& queue, int resumeFd) {
  GuardSignalsBlocked forTheReader;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return Error::sys(rc, "pthread_attr_init");
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new KeyReaderStart{queue, resumeFd};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, keyReaderThread, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return Error::sys(rc, "pthread_create");
  }
  return {};
}

// The loop after the first screen; the caller restores the terminal.
int interactiveLoop(TopMonitor& monitor, std::string& message, RawModeGuard& terminal) {
  Result<std::shared_ptr<TopKeyQueue>> queue = TopKeyQueue::create();
  if (!queue.ok()) return reportError(kApplet, queue.err);
  if (Error e = startKeyReader(queue.value, terminal.readerResumeFd()))
    return reportError(kApplet, e);
  SignalQueue signals;
  if (Error e = signals.catchSignals({SIGINT, SIGTERM})) return reportError(kApplet, e);
  // A signal ends the guard's waits for the foreground: a job stopped
  // again, or asleep, in the background ends when told, as in the
  // foreground.
  terminal.endWaitsOn(signals.fd());
  struct EndsNoMore {
    RawModeGuard& terminal;
    ~EndsNoMore() { terminal.endWaitsOn(-1); }
  } endsNoMore{terminal};
  const int64_t delay = monitor.options().delay;
  // Declared after the signal queue, so that every way out stops it first.
  Result<UniqueFd> ticker = startTicker(delay > 0 ? delay : 100'000'000);
  if (!ticker.ok()) return reportError(kApplet, ticker.err);
  int64_t refreshes = 1;
  for (;;) {
    struct pollfd fds[4] = {{signals.fd(), POLLIN, 0},
                            {ticker.value.get(), POLLIN, 0},
                            {queue.value->readyFd(), POLLIN, 0},
                            {terminal.resumeFd(), POLLIN, 0}};
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return reportError(kApplet, Error::fromErrno("poll"));
    }
    if (fds[0].revents != 0 && signals.take() != 0) return 0;
    // Back from a stop: the screen again at once, not at the next tick.
    if (fds[3].revents != 0 && terminal.returnToForeground()) {
      if (!refreshTopScreen(monitor, message, terminal)) return 1;
      continue;
    }
    if (fds[1].revents != 0) {
      uint64_t expirations;
      if (::read(ticker.value.get(), &expirations, sizeof expirations) > 0) {
        message.clear();
        if (!refreshTopScreen(monitor, message, terminal)) return 1;
        ++refreshes;
        if (monitor.options().iterations >= 1 && refreshes >= monitor.options().iterations)
          return 0;
        continue;
      }
    }
    if (fds[2].revents != 0) {
      switch (applyTopKey(queue.value->pop(), monitor, &message)) {
        case TopKeyAction::kQuit: return 0;
        case TopKeyAction::kRefresh:
          if (!refreshTopScreen(monitor, message, terminal)) return 1;
          break;
        case TopKeyAction::kIgnore: break;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<TopKeyQueue>> TopKeyQueue::create() {
  std::shared_ptr<TopKeyQueue> q(new TopKeyQueue());
  q->ready_ = ::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  if (q->ready_ < 0) return Error::fromErrno("eventfd");
  return q;
}

TopKeyQueue::~TopKeyQueue() {
  if (ready_ >= 0) ::close(ready_);
}

void TopKeyQueue::push(uint8_t key) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [this] { return count_ < kCapacity; });
    bytes_[(head_ + count_) % kCapacity] = key;
    ++count_;
  }
  uint64_t one = 1;
  while (::write(ready_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

uint8_t TopKeyQueue::pop() {
  uint64_t one;
  while (::read(ready_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  uint8_t key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = bytes_[head_];
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  notFull_.notify_one();
  return key;
}

void readTopKeys(std::shared_ptr<TopKeyQueue> queue, int resumeFd) {
  for (;;) {
    Result<int> key = readTerminalByte(0, resumeFd);
    if (!key.ok()) return;
    if (key.value != RawModeGuard::kCameBack) queue->push(static_cast<uint8_t>(key.value));
  }
}

TopKeyAction applyTopKey(uint8_t key, TopMonitor& monitor, std::string* message) {
  TopOptions& o = monitor.options();
  auto sortBy = [&](TopSortKey field, std::string_view text) {
    o.sortField = field;
    o.sortDescending = true;
    *message = text;
  };
  switch (key) {
    case 'q':
    case 'Q':
    case 3: return TopKeyAction::kQuit;
    case ' ': message->clear(); break;
    case '1':
      o.perCPU = !o.perCPU;
      *message = "per-CPU summary toggled";
      break;
    case '?':
    case 'h':
      *message =
          "q quit  SPACE refresh  c command  i idle  P/M/N/T sort  R reverse  S cumulative  1 CPUs";
      break;
    case 'M': sortBy(TopSortKey::kMemory, "sorting by memory"); break;
    case 'N': sortBy(TopSortKey::kPID, "sorting by PID"); break;
    case 'P': sortBy(TopSortKey::kCPU, "sorting by CPU"); break;
    case 'T': sortBy(TopSortKey::kTime, "sorting by CPU time"); break;
    case 'R':
      o.sortDescending = !o.sortDescending;
      *message = "sort direction reversed";
      break;
    case 'S':
      o.cumulative = !o.cumulative;
      monitor.resetCPUHistory();
      *message = "cumulative CPU time toggled";
      break;
    case 'c':
      o.commandLines = !o.commandLines;
      *message =
          o.commandLines ? "COMMAND now shows command lines" : "COMMAND now shows command names";
      break;
    case 'i':
      o.hideIdle = !o.hideIdle;
      *message = "idle-task filter toggled";
      break;
    default: return TopKeyAction::kIgnore;
  }
  return TopKeyAction::kRefresh;
}

bool waitTopDelay(int64_t delay, bool unlimited, SignalQueue& signals) {
  if (delay <= 0) {
    if (signals.take() != 0) return false;
    if (unlimited) sleepFor(std::chrono::milliseconds(10));
    return true;
  }
  const int64_t deadline = monotonicDeadline(delay);
  for (;;) {
    int64_t left = deadline - monotonicNanos();
    if (left <= 0) return true;
    struct pollfd p = {signals.fd(), POLLIN, 0};
    struct timespec ts = {static_cast<time_t>(left / 1'000'000'000), left % 1'000'000'000};
    if (::ppoll(&p, 1, &ts, nullptr) > 0 && signals.take() != 0) return false;
  }
}

int runTopBatch(const TopOptions& options, const TopSources& sources) {
  TopMonitor monitor(options, sources);
  SignalQueue signals;
  if (Error e = signals.catchSignals({SIGINT, SIGTERM})) return reportError(kApplet, e);
  const int64_t width = topOutputWidth(0, options);
  for (int64_t i = 0; options.iterations == 0 || i < options.iterations; ++i) {
    if (i > 0) {
      if (!waitTopDelay(options.delay, options.iterations == 0, signals)) return 0;
      if (!writeOut("\n")) return 1;
    }
    Result<std::string> report = monitor.render(width, 0, "");
    if (!report.ok()) return reportError(kApplet, report.err);
    if (!writeOut(report.value)) return 1;
  }
  return 0;
}

int runTopInteractive(const TopOptions& options) {
  // Destroyed last: the terminal comes back after the ticker and the
  // signal routing have stopped. The signal routing of the loop takes
  // SIGINT and SIGTERM over from the guard, which hands them back. Raw
  // mode only once the group has the terminal: a job started in the
  // background waits as a stopped job.
  RawModeGuard restore(0, rawSettings);
  if (Error e = restore.takeMode())
    return reportError(kApplet, Error::wrap("stdin is not a terminal", e));
  TopMonitor monitor(options);
  std::string message;
  if (!refreshTopScreen(monitor, message, restore)) return 1;
  if (options.iterations == 1) return 0;
  return interactiveLoop(monitor, message, restore);
}

int cmdTop(Args args) {
  Result<TopOptions> parsed = parseTopOptions(args, ::getpid());
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  TopOptions& o = parsed.value;
  if (o.help) {
    std::string text = kTopHelp;
    text.push_back('\n');
    return writeOut(text) ? 0 : 1;
  }
  if (o.version) return writeOut("top from kez\n") ? 0 : 1;
  if (o.listFields) {
    std::string names;
    for (std::string_view name : kTopFieldNames) names.append(name).push_back('\n');
    return writeOut(names) ? 0 : 1;
  }
  if (!o.batch && isTerminal(0) && isTerminal(1)) return runTopInteractive(o);
  if (!o.batch && o.iterations == 0) o.iterations = 1;
  return runTopBatch(o);
}

}  // namespace kez
