#include "sysadmin/init_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <deque>

#include "frame/descriptors.h"
#include "frame/output.h"
#include "frame/terminal_take.h"
#include "frame/unique_fd.h"

namespace kez {

namespace {

constexpr const char* kConsole = "/dev/console";

// init's console: one record per process, as the descriptors are.
struct InitConsole {
  bool standard[3] = {false, false, false};  // which of 0 to 2 are the console
  TerminalIdentity identity;                 // its terminal; no device: none found
  // Output of the boot entries or of init may wait there since its last
  // take, the last of it at lastOutput.
  bool output = false;
  std::chrono::steady_clock::time_point lastOutput{};
};
InitConsole console;

// Where init's message lines go when standard error is a terminal: a
// description of that terminal of init's own, which does not block, and
// the lines that found its output stopped.
struct MessageLine {
  int fd = -1;                // -1: standard error itself (no terminal)
  std::string path;           // the node it is opened by again after a hang-up
  TerminalIdentity identity;  // the terminal it must be
  std::deque<std::string> waiting;
  bool headBegun = false;  // part of the first waiting line is out already
};
MessageLine messages;

// Read-write, never as init's controlling terminal, never waiting for a
// carrier; flags adds O_CLOEXEC or nothing.
int openTerminalNonBlocking(const char* path, int flags) {
  return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | flags);
}

int blockingOnceOpen(int fd) {
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The message line's description, opened (again) by its node: the number
// it had stays, so that nothing else takes it meanwhile.
void openMessageLine() {
  if (messages.path.empty()) return;
  int fd = messages.path == kConsole ? openInitConsoleForMessages()
                                     : openTerminalNonBlocking(messages.path.c_str(), O_CLOEXEC);
  if (fd < 0) return;
  if (!sameTerminal(terminalIdentity(fd), messages.identity)) {
    close(fd);
  } else if (messages.fd < 0) {
    messages.fd = fd;
  } else {
    (void)dup3(fd, messages.fd, O_CLOEXEC);
    close(fd);
  }
}

// Standard error's terminal, when it is one, becomes the message line.
void adoptMessageLine() {
  const TerminalIdentity identity = terminalIdentity(STDERR_FILENO);
  if (!identity) return;
  if (console.standard[STDERR_FILENO]) {
    messages.path = kConsole;
  } else {
    Result<std::string> node = terminalNodeName(STDERR_FILENO);
    if (!node.ok()) return;
    messages.path = node.value;
  }
  messages.identity = identity;
  openMessageLine();
}

}  // namespace

int openInitConsoleForStandard() { return blockingOnceOpen(openTerminalNonBlocking(kConsole, 0)); }

int openInitConsoleForMessages() { return openTerminalNonBlocking(kConsole, O_CLOEXEC); }

int openInitTerminal(const std::string& path) {
  return blockingOnceOpen(openTerminalNonBlocking(path.c_str(), O_CLOEXEC));
}

void adoptInitConsole() {
  UniqueFd fd(openInitConsoleForMessages());
  const TerminalIdentity identity = fd.valid() ? terminalIdentity(fd.get()) : TerminalIdentity{};
  if (identity) {
    console.identity = identity;
    for (int i = 0; i < 3; ++i) console.standard[i] = sameTerminal(terminalIdentity(i), identity);
  }
  adoptMessageLine();
}

void reopenInitConsole() {
  if (console.standard[0] || console.standard[1] || console.standard[2]) {
    UniqueFd fd(openInitConsoleForStandard());
    if (fd.valid()) {
      for (int i = 0; i < 3; ++i) {
        if (console.standard[i]) (void)placeOnStandard(fd.get(), i);
      }
    }
  }
  openMessageLine();
}

bool initConsoleOn(int fd) { return fd >= 0 && fd < 3 && console.standard[fd]; }

bool isInitConsole(const TerminalIdentity& terminal) {
  return sameTerminal(terminal, console.identity);
}

std::array<int, 4> initConsoleDescriptors(const TerminalIdentity& terminal) {
  std::array<int, 4> held = {-1, -1, -1, -1};
  if (!isInitConsole(terminal)) return held;
  for (int i = 0; i < 3; ++i) held[i] = console.standard[i] ? i : -1;
  held[3] = sameTerminal(messages.identity, terminal) ? messages.fd : -1;
  return held;
}

void noteInitConsoleOutput() {
  if (!console.identity) return;
  console.output = true;
  console.lastOutput = std::chrono::steady_clock::now();
}

timespec monotonicMoment(std::chrono::steady_clock::time_point at) {
  // The steady clock is the monotonic one.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::chrono::steady_clock::time_point steadyMoment(const timespec& at) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

timespec laterMoment(const timespec& a, const timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? a : b;
  return a.tv_nsec >= b.tv_nsec ? a : b;
}

timespec initConsoleShowUntil(const TerminalIdentity& terminal) {
  if (!console.output || !isInitConsole(terminal)) return {};
  return monotonicMoment(console.lastOutput + kInitConsoleShowBound);
}

void noteInitTerminalTaken(const TerminalIdentity& terminal, const timespec& taken) {
  // Output of a later moment came after the take's discard.
  if (isInitConsole(terminal) && console.lastOutput <= steadyMoment(taken)) console.output = false;
}

void noteInitTerminalTaken(const TerminalIdentity& terminal) {
  noteInitTerminalTaken(terminal, monotonicMoment(std::chrono::steady_clock::now()));
}

void logInit(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = "init: ";
  line += vstrf(format, ap);
  va_end(ap);
  line += '\n';
  if (messages.fd >= 0) {
    if (messages.waiting.size() >= kWaitingInitMessages) {
      // The oldest whole line goes; one begun already is finished first.
      messages.waiting.erase(messages.waiting.begin() + (messages.headBegun ? 1 : 0));
    }
    messages.waiting.push_back(std::move(line));
    flushInitMessages();
    return;
  }
  // One write, so that lines of init and of its children never interleave
  // within a line; a failure has nowhere to be reported.
  if (console.standard[STDERR_FILENO]) noteInitConsoleOutput();
  if (write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EIO &&
      console.standard[STDERR_FILENO]) {
    reopenInitConsole();
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
}

namespace {

// Writes what waits as far as the terminal takes it. Interrupted, a write
// is tried again, unless interrupted says stop (a blocking write ended by
// its alarm).
void writeWaitingMessages(bool stopWhenInterrupted) {
  bool reopened = false;
  while (messages.fd >= 0 && !messages.waiting.empty()) {
    std::string& head = messages.waiting.front();
    // One write a line, as long as the terminal takes it whole.
    const ssize_t n = write(messages.fd, head.data(), head.size());
    if (n > 0 && isInitConsole(messages.identity)) noteInitConsoleOutput();
    if (n > 0 && static_cast<size_t>(n) < head.size()) {
      head.erase(0, static_cast<size_t>(n));
      messages.headBegun = true;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (stopWhenInterrupted) return;
      continue;
    }
    // Output stopped, or no room: the line waits, never init.
    if (n == 0 || (n < 0 && errno == EAGAIN)) return;
    if (n < 0 && errno == EIO && !reopened) {
      reopened = true;
      reopenInitConsole();
      continue;
    }
    // Written whole, or failing for good: the line goes.
    messages.waiting.pop_front();
    messages.headBegun = false;
  }
}

void interruptOnly(int) {}

// Writes what waits as the entries write, blocking, for at most span. The
// writes of one terminal take turns, and a writer that blocks holds the
// terminal until all of its write is out: a program that floods the
// terminal with large writes keeps a write that does not wait out for as
// long as it runs, while a waiting write gets its turn, and writes its line
// whole. An alarm, repeated until the writes are over, ends a write that
// would wait longer (a stop of the output, say).
void writeWaitingMessagesBlocking(std::chrono::milliseconds span) {
  const int flags = fcntl(messages.fd, F_GETFL);
  if (flags < 0) return;
  struct sigaction alarm {};
  struct sigaction previous {};
  alarm.sa_handler = interruptOnly;  // no SA_RESTART: the write ends
  sigemptyset(&alarm.sa_mask);
  if (sigaction(SIGALRM, &alarm, &previous) != 0) return;
  sigset_t only, mask;
  sigemptyset(&only);
  sigaddset(&only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &only, &mask);
  const long us = std::max<long>(1, std::chrono::microseconds(span).count());
  const timeval every{us / 1000000, us % 1000000};
  itimerval timer{every, every};
  if (setitimer(ITIMER_REAL, &timer, nullptr) == 0 &&
      fcntl(messages.fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    writeWaitingMessages(true);
    (void)fcntl(messages.fd, F_SETFL, flags);
  }
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace

void flushInitMessages() { writeWaitingMessages(false); }

int initMessageLineWaiting() { return messages.waiting.empty() ? -1 : messages.fd; }

void keepInitOutputFlowing() {
  // init's message line and the standard descriptors its entries write
  // to; one that takes nothing now is restarted (one merely full is
  // restarted to no effect).
  for (int fd : {messages.fd, STDOUT_FILENO, STDERR_FILENO}) {
    if (fd < 0 || !terminalIdentity(fd)) continue;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) restartTerminalOutput(fd);
  }
}

void drainInitMessages(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    keepInitOutputFlowing();
    flushInitMessages();
    if (initMessageLineWaiting() < 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    writeWaitingMessagesBlocking(std::min(left, std::chrono::milliseconds(kFlowLookMs)));
  }
}

}  // namespace kez
