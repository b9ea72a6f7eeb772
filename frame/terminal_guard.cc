// The terminal guard's state, its signal handlers and resume pipes, the
// foreground loop and the key reading (the contract and the states are in
// terminal_guard.h). The handlers use only async-signal-safe calls, and
// read the guard's state only as far as its note below says it holds.
#include "frame/terminal_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "frame/output.h"
#include "frame/signal_end.h"

namespace kez {

namespace {

// What the handlers need. The terminal, the way out and the stop action
// are filled in before the handlers are installed. saved and mode may be
// filled in while the handlers already run (a guard made in the background
// takes its mode once its group has the terminal): the handlers read them
// only once taken is set, which is stored after them.
struct SignalGuardState {
  int fd = -1;
  TerminalSettings saved{};
  char leave[64] = {};
  size_t leaveSize = 0;
  // The guard's mode, applied again after a stop while following is set.
  TerminalSettings mode{};
  // saved and mode hold: the guard has taken its mode up. Until then the
  // handlers leave the terminal alone, since the guard has changed nothing.
  std::atomic<bool> taken{false};
  // What a guard made in the background makes its mode of.
  RawModeGuard::ModeOf modeOf = nullptr;
  std::atomic<bool> following{false};
  // Continued while the group did not have the terminal: the guard's thread
  // stops the process again before it waits or draws.
  std::atomic<bool> away{false};
  // SIGTTIN, SIGTTOU are the guard's: a stop asked by it reaches the stop
  // handler.
  bool stopsOnInput = false;
  bool stopsOnOutput = false;
  struct sigaction stopAction {};
  // The ending signals after which the mode stays (keepModeOn).
  sigset_t kept{};
};
SignalGuardState guardState;

// The pipes that tell the guard's thread and a reader beside it that the
// process went on from a stop. Made by the first guard that follows stops
// and kept for the life of the process, so that no handler ever writes to a
// descriptor closed under it.
struct ResumePipe {
  std::atomic<int> read{-1};
  std::atomic<int> write{-1};
};
ResumePipe resumed[2];  // the guard's thread, the reader

constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void writeFromHandler(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whether the parent ppid keeps a group pg of session sid under job
// control: it waits in the same session, in another group. A parent
// outside the process's view (0) may well do so.
bool parentHoldsGroup(pid_t ppid, pid_t pg, pid_t sid) {
  if (ppid <= 0) return true;
  const pid_t its = getpgid(ppid);
  return its >= 0 && its != pg && getsid(ppid) == sid;
}

// The parent and group of process pid from /proc/PID/stat (statLinks);
// false when it cannot be read.
bool statOf(const char* pid, pid_t* ppid, pid_t* pg) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pid; *c != '\0' && at < sizeof path - 6; ++c) path[at++] = *c;
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && statLinks(buf, static_cast<size_t>(n), ppid, pg);
}

// Whether a stop of the process's group can happen: the kernel drops a stop
// by SIGTSTP, SIGTTIN or SIGTTOU for a group that no process of its session
// outside it waits on (orphaned: a session leader's group, a job whose
// shell is gone), and nobody could continue it. A member's parent in the
// same session and another group keeps it; where /proc cannot be read the
// stop is taken as possible. Only async-signal-safe calls.
bool groupCanStop() {
  const pid_t pg = getpgrp();
  const pid_t sid = getsid(0);
  if (parentHoldsGroup(getppid(), pg, sid)) return true;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  bool can = false;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n && !can;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      pid_t ppid = 0, its = 0;
      if (statOf(e->d_name, &ppid, &its) && its == pg) can = parentHoldsGroup(ppid, pg, sid);
    }
    if (can) break;
  }
  ::close(dir);
  return can;
}

// Whether the terminal's settings now are the mode's, in what a mode sets.
bool modeStands(int fd, const TerminalSettings& mode) {
  TerminalSettings now{};
  if (ioctl(fd, TCGETS, &now) != 0) return true;  // the read reports what is wrong
  return now.c_iflag == mode.c_iflag && now.c_oflag == mode.c_oflag &&
         now.c_lflag == mode.c_lflag && now.c_cc[VMIN] == mode.c_cc[VMIN] &&
         now.c_cc[VTIME] == mode.c_cc[VTIME];
}

void tellResumed() {
  const char one = 1;
  for (ResumePipe& p : resumed) {
    int fd = p.write.load();
    if (fd >= 0) (void)!::write(fd, &one, 1);
  }
}

// Only async-signal-safe calls: the process ends here, whatever the thread
// was doing.
void leaveOnSignal(int sig) {
  // In the background the settings were given back at the stop, and the
  // terminal is another job's now.
  if (guardState.taken.load() && !sigismember(&guardState.kept, sig) &&
      groupHasTerminal(guardState.fd)) {
    writeFromHandler(1, guardState.leave, guardState.leaveSize);
    (void)ioctl(guardState.fd, TCSETS, &guardState.saved);
  }
  endAsSignalWould(sig);
}

// The mode again, and the caller told, once the process goes on in the
// foreground. Continued in the background, the process is only marked, and
// the callers woken, so that the guard's thread stops it again before it
// waits or draws; a stop the kernel dropped (an orphaned group) marks
// nothing, since stopping again would only be dropped again.
void resumeAfterStop(bool continued) {
  if (!guardState.following.load()) return;
  if (groupHasTerminal(guardState.fd)) {
    if (guardState.taken.load()) (void)ioctl(guardState.fd, TCSETS, &guardState.mode);
  } else if (continued) {
    guardState.away.store(true);
  } else {
    return;
  }
  tellResumed();
}

void resumeOnSignal(int) {
  const int saved = errno;
  resumeAfterStop(true);
  errno = saved;
}

// SIGTSTP, SIGTTIN and SIGTTOU: the terminal as it was for whoever takes it
// now, then the stop the signal asked for. SIGCONT is blocked here, so its
// handler runs once this one has put itself back. Where no stop can happen
// (an orphaned group, a session leader's) nothing is done: the terminal
// keeps the mode (a secret typed meanwhile is never echoed) and the process
// goes on.
void stopOnSignal(int sig) {
  const int saved = errno;
  if (!groupCanStop()) {
    errno = saved;
    return;
  }
  if (guardState.taken.load() && groupHasTerminal(guardState.fd)) {
    writeFromHandler(1, guardState.leave, guardState.leaveSize);
    (void)ioctl(guardState.fd, TCSETS, &guardState.saved);
  }
  stopAsSignalWould(sig);  // stopped here until SIGCONT
  if (guardState.following.load()) (void)sigaction(sig, &guardState.stopAction, nullptr);
  // A group that no parent of its session waits for (orphaned) is not
  // stopped and gets no SIGCONT: the process goes on at once.
  sigset_t pending;
  if (sigpending(&pending) == 0 && !sigismember(&pending, SIGCONT)) resumeAfterStop(false);
  errno = saved;
}

// The signal that stops the process while its group does not have the
// terminal, one that reaches the stop handler on this thread: before the
// mode is taken up SIGTTOU, as setting the terminal from the background
// would, or SIGTTIN where SIGTTOU is ignored; once the mode stands SIGTTIN,
// as the read that comes next would. 0 when none can (the job waits).
int stopSignal() {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return 0;
  if (!guardState.taken.load() && guardState.stopsOnOutput && !sigismember(&mask, SIGTTOU))
    return SIGTTOU;
  if (guardState.stopsOnInput && !sigismember(&mask, SIGTTIN)) return SIGTTIN;
  return 0;
}

// The steps of the foreground loop (RawModeGuard::returnToForeground).

// Without the terminal and stoppable: stopped by sig (stopSignal) as a
// read from the terminal, or a setting of it, would stop it. The kill
// reaches this very thread (it leads the process and does not block sig),
// so the handler has run, and the process has been stopped and continued,
// when kill returns; a continue in the background marks it away again, a
// stop that cannot happen (an orphaned group) does not. Whether a stop may
// be asked again.
bool stopAsReadWould(int fd, int sig) {
  guardState.away.store(false);
  (void)kill(-getpgrp(), sig);
  return guardState.away.load() || groupHasTerminal(fd);
}

// Without the terminal and not stoppable: one look's wait. Nothing says
// when the group gets the terminal (a shell's fg sends a running job
// nothing); a continue, or input on endFd (-1: none), wakes the wait at
// once.
void awaitForeground(int endFd) {
  struct pollfd p[2] = {{resumed[0].read.load(), POLLIN, 0}, {endFd, POLLIN, 0}};
  while (::poll(p, 2, RawModeGuard::kForegroundLookMs) < 0 && errno == EINTR) {
  }
}

// Whether fd (-1: none) has input now.
bool readableNow(int fd) {
  if (fd < 0) return false;
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// The stop that holds a process without a guard while its group does not
// have the terminal: SIGTTOU, as output there would with stops on output,
// or SIGTTIN where SIGTTOU is ignored or blocked; each only at its default
// action, which stops the process. 0 when neither can.
int defaultStopSignal() {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return 0;
  for (int sig : {SIGTTOU, SIGTTIN}) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || sigismember(&mask, sig)) continue;
    if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) return sig;
  }
  return 0;
}

// With the terminal again: no longer away. A reader beside the guard's
// thread that waits for news after a read the background refused hears
// it, since no continue brought the process here when it waited.
void backInForeground(bool waited, int resumeFd) {
  guardState.away.store(false);
  if (!waited) return;
  tellResumed();
  (void)takeResumed(resumeFd);
}

// The one rule for a read of the guard's terminal that failed with err:
// refused because the group is in the background where no stop could be
// had (SIGTTIN ignored, or blocked on a reader's thread). Such a read is
// neither an error nor the end of input: the reader waits for the
// foreground.
bool refusedInBackground(int err, int fd) { return err == EIO && !groupHasTerminal(fd); }

}  // namespace

bool statLinks(const char* text, size_t size, pid_t* ppid, pid_t* pg) {
  // The name, between "(" and the last ")", may hold anything.
  const char* p = static_cast<const char*>(memrchr(text, ')', size));
  if (p == nullptr) return false;
  const char* const end = text + size;
  ++p;
  // " STATE PPID PGRP": the state one byte, the numbers decimal.
  if (end - p < 2 || p[0] != ' ') return false;
  p += 2;
  int64_t fields[2] = {0, 0};
  for (int64_t& f : fields) {
    if (p == end || *p != ' ') return false;
    ++p;
    const char* digits = p;
    while (p != end && *p >= '0' && *p <= '9') {
      f = f * 10 + (*p - '0');
      if (f > INT32_MAX) return false;
      ++p;
    }
    if (p == digits) return false;
  }
  if (p != end && *p != ' ') return false;
  *ppid = static_cast<pid_t>(fields[0]);
  *pg = static_cast<pid_t>(fields[1]);
  return true;
}

RawModeGuard::RawModeGuard(int fd, const TerminalSettings& saved, std::string_view leave)
    : fd_(fd), saved_(saved) {
  guardState.fd = fd;
  sigemptyset(&guardState.kept);
  guardState.saved = saved;
  guardState.modeOf = nullptr;
  // The mode to come back to is the one the caller has just set.
  guardState.taken.store(ioctl(fd_, TCGETS, &guardState.mode) == 0);
  guardEndingSignals(leave);
  if (guardState.taken.load()) followStops();
}

RawModeGuard::RawModeGuard(int fd, ModeOf modeOf, std::string_view leave) : fd_(fd), saved_{} {
  guardState.fd = fd;
  sigemptyset(&guardState.kept);
  guardState.modeOf = modeOf;
  guardState.taken.store(false);
  guardEndingSignals(leave);
  followStops();
}

void RawModeGuard::guardEndingSignals(std::string_view leave) {
  guardState.leaveSize = std::min(leave.size(), sizeof guardState.leave - 1);
  if (guardState.leaveSize > 0) std::memcpy(guardState.leave, leave.data(), guardState.leaveSize);
  struct sigaction sa {};
  sa.sa_handler = leaveOnSignal;
  sa.sa_mask = endingSignalSet();
  std::span<const int> ending = endingSignals();
  count_ = std::min(ending.size(), std::size(guarded_));
  for (size_t i = 0; i < count_; ++i) {
    Guarded& g = guarded_[i];
    g.sig = ending[i];
    // A signal the process was told to ignore (a job started in the
    // background, a run under a hang-up shield) stays ignored.
    if (sigaction(g.sig, nullptr, &g.previous) != 0) continue;
    if (!(g.previous.sa_flags & SA_SIGINFO) && g.previous.sa_handler == SIG_IGN) continue;
    g.caught = sigaction(g.sig, &sa, nullptr) == 0;
  }
}

void RawModeGuard::followStops() {
  for (ResumePipe& p : resumed) {
    if (p.read.load() >= 0) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    p.read.store(fds[0]);
    p.write.store(fds[1]);
  }
  guardState.away.store(false);
  guardState.stopsOnInput = false;
  guardState.stopsOnOutput = false;
  guardState.following.store(true);
  following_ = true;
  // What an earlier guard left.
  for (ResumePipe& p : resumed) (void)takeResumed(p.read.load());
  struct sigaction stop {};
  stop.sa_handler = stopOnSignal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  for (int sig : kStopSignals) sigaddset(&stop.sa_mask, sig);
  sigaddset(&stop.sa_mask, SIGCONT);
  guardState.stopAction = stop;
  struct sigaction resume {};
  resume.sa_handler = resumeOnSignal;
  resume.sa_flags = SA_RESTART;
  // No stop between the handler's look at the foreground and its setting:
  // a SIGTSTP meanwhile is handled after it.
  resume.sa_mask = stop.sa_mask;
  sigdelset(&resume.sa_mask, SIGTTOU);
  for (size_t i = 0; i < std::size(stops_); ++i) {
    Guarded& g = stops_[i];
    g.sig = i < std::size(kStopSignals) ? kStopSignals[i] : SIGCONT;
    if (sigaction(g.sig, nullptr, &g.previous) != 0) continue;
    // A stop signal the process ignores stays ignored; SIGCONT goes on the
    // process whatever its disposition, so it is always followed.
    if (g.sig != SIGCONT && !(g.previous.sa_flags & SA_SIGINFO) && g.previous.sa_handler == SIG_IGN)
      continue;
    g.caught = sigaction(g.sig, g.sig == SIGCONT ? &resume : &stop, nullptr) == 0;
    if (g.sig == SIGTTIN) guardState.stopsOnInput = g.caught;
    if (g.sig == SIGTTOU) guardState.stopsOnOutput = g.caught;
  }
}

void RawModeGuard::stopFollowing() {
  for (Guarded& g : stops_)
    if (g.caught) (void)sigaction(g.sig, &g.previous, nullptr);
}

int RawModeGuard::resumeFd() const { return following_ ? resumed[0].read.load() : -1; }

int RawModeGuard::readerResumeFd() const { return following_ ? resumed[1].read.load() : -1; }

bool RawModeGuard::returnToForeground() const {
  // Without the resume pipes (no descriptors left) only the mode is looked
  // after.
  if (!following_) return putModeOn();
  const bool again = awaitGroupHasTerminal();
  return putModeOn() || again;
}

bool RawModeGuard::awaitTerminal() const {
  if (following_) return awaitGroupHasTerminal();
  // No stop can be followed: a look's wait at a time.
  bool waited = false;
  while (!groupHasTerminal(fd_) && !waitsEnded()) {
    waited = true;
    awaitForeground(endFd_);
  }
  return waited;
}

bool RawModeGuard::awaitGroupHasTerminal() const {
  // Each pass: the news of a continue taken; with the terminal, done;
  // without it, a stop as a read would have it while one can be had, else
  // a look's wait; and none of them once the caller has something to act
  // on (endWaitsOn).
  bool again = false;     // went on from a stop or a wait: draw again
  bool stoppable = true;  // no stop of the group was dropped
  bool waited = false;    // the foreground was waited for
  for (;;) {
    again = takeResumed(resumeFd()) || again;
    if (groupHasTerminal(fd_)) {
      backInForeground(waited, resumeFd());
      return again;
    }
    again = true;
    if (waitsEnded()) return again;
    const int sig = stoppable ? stopSignal() : 0;
    if (sig != 0) {
      stoppable = stopAsReadWould(fd_, sig);
    } else {
      waited = true;
      awaitForeground(endFd_);
    }
  }
}

bool RawModeGuard::waitsEnded() const { return readableNow(endFd_); }

void RawModeGuard::endWaitsOn(int fd) { endFd_ = fd; }

void RawModeGuard::keepModeOn(std::span<const int> signals) {
  // Filled in while the handlers may run: each signal's bit is one store.
  for (int sig : signals) sigaddset(&guardState.kept, sig);
}

bool RawModeGuard::putModeOn() const {
  // The guard's signals are held off while the mode is looked at and put
  // on: no handler sees half of it, and no stop comes between the look at
  // the foreground and the setting (after a stop there the setting would
  // come from the background). Only SIGTTOU stays: a setting from the
  // background all the same (a SIGSTOP between) stops the process rather
  // than changing the terminal under the job that has it.
  GuardSignalsBlocked held;
  sigset_t output;
  sigemptyset(&output);
  sigaddset(&output, SIGTTOU);
  (void)pthread_sigmask(SIG_UNBLOCK, &output, nullptr);
  if (!groupHasTerminal(fd_)) return false;
  if (!guardState.taken.load()) {
    // A guard made with settings whose terminal no longer answers.
    if (guardState.modeOf == nullptr) return false;
    TerminalSettings now{};
    if (ioctl(fd_, TCGETS, &now) != 0) {
      failed_ = errno;
      return false;
    }
    TerminalSettings mode = guardState.modeOf(now);
    if (ioctl(fd_, TCSETS, &mode) != 0) {
      failed_ = errno;
      return false;
    }
    // The mode as the terminal keeps it, to compare with later.
    if (ioctl(fd_, TCGETS, &guardState.mode) != 0) guardState.mode = mode;
    saved_ = now;
    guardState.saved = now;
    guardState.taken.store(true);
    return true;
  }
  if (modeStands(fd_, guardState.mode)) return false;
  // Someone set the terminal meanwhile; a mode that cannot be put on again
  // is no reason to draw again (the read reports what is wrong).
  return ioctl(fd_, TCSETS, &guardState.mode) == 0 && modeStands(fd_, guardState.mode);
}

Error RawModeGuard::takeMode() const {
  for (;;) {
    failed_ = 0;
    (void)returnToForeground();
    if (guardState.taken.load()) return {};
    if (failed_ != 0) return Error::sys(failed_);
    if (waitsEnded()) return Error::sys(EINTR);
    // The terminal went to another group between the look and the setting
    // (or no resume pipe lets the guard stop): look again.
    if (!groupHasTerminal(fd_)) awaitForeground(endFd_);
  }
}

bool RawModeGuard::awaitInput(int fd) const {
  if (returnToForeground()) return false;
  if (awaitTerminalInput(fd, resumeFd())) return true;
  (void)returnToForeground();
  return false;
}

Result<ssize_t> RawModeGuard::read(void* buf, size_t size) const {
  for (;;) {
    if (!awaitInput(fd_)) return static_cast<ssize_t>(kCameBack);
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) continue;
    // Without the resume pipes the wait could not end but by a look, over
    // and over: the refusal is reported instead.
    if (following_ && refusedInBackground(errno, fd_)) {
      (void)returnToForeground();
      return static_cast<ssize_t>(kCameBack);
    }
    return Error::sys(errno);
  }
}

Result<int> RawModeGuard::readKey() const {
  uint8_t first = 0;
  Result<ssize_t> got = read(&first, 1);
  if (!got.ok()) return Result<int>(0, Error::sys(got.err.code(), "read", stdName(fd_)));
  if (got.value == kCameBack) return kCameBack;
  if (got.value == 0) return Result<int>(0, endOfInput());
  // The rest of a sequence follows the first byte at once: read as it
  // comes, and a failure there is the next key's to report.
  bool given = false;
  return decodeEditorKey([&]() -> Result<uint8_t> {
    if (given) return readKeyByte(fd_);
    given = true;
    return first;
  });
}

bool takeResumed(int resumeFd) {
  if (resumeFd < 0) return false;
  bool any = false;
  char buf[16];
  for (;;) {
    ssize_t n = ::read(resumeFd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

bool awaitTerminalInput(int fd, int resumeFd) {
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {resumeFd, POLLIN, 0}};
    if (::poll(p, resumeFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return true;  // the read reports what is wrong
    }
    if (resumeFd >= 0 && p[1].revents != 0 && takeResumed(resumeFd)) return false;
    if (p[0].revents != 0) return true;
  }
}

Result<int> readTerminalByte(int fd, int resumeFd) {
  for (;;) {
    if (!awaitTerminalInput(fd, resumeFd)) return RawModeGuard::kCameBack;
    uint8_t b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return static_cast<int>(b);
    if (n == 0) return endOfInput();
    if (errno == EINTR || errno == EAGAIN) continue;
    // The guard's thread stops the process or waits for the foreground
    // meanwhile; the byte is read once it says the process is back.
    if (resumeFd >= 0 && refusedInBackground(errno, fd)) {
      struct pollfd p = {resumeFd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      (void)takeResumed(resumeFd);
      return RawModeGuard::kCameBack;
    }
    return Error::fromErrno("read", stdName(fd));
  }
}

bool awaitTerminalForeground(int fd, int endFd) {
  for (;;) {
    if (groupHasTerminal(fd)) return true;
    if (readableNow(endFd)) return false;
    // The kill stops this very thread (it does not block sig) before it
    // returns, until SIGCONT; a stop the kernel drops for an orphaned group
    // is not asked at all, since nobody could continue it.
    const int sig = defaultStopSignal();
    if (sig != 0 && groupCanStop()) {
      (void)kill(-getpgrp(), sig);
      if (groupHasTerminal(fd)) return true;
    }
    // Continued in the background (bg), or not stoppable: a look's wait.
    struct pollfd p = {endFd, POLLIN, 0};
    while (::poll(&p, 1, RawModeGuard::kForegroundLookMs) < 0 && errno == EINTR) {
    }
  }
}

GuardSignalsBlocked::GuardSignalsBlocked() : held_({SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {}

RawModeGuard::~RawModeGuard() {
  // Settings first: a signal between the two steps restores them again.
  // Following ends before: a SIGCONT now leaves the terminal alone, and the
  // settings go back once more after the handlers, should one have been
  // under way meanwhile. Ended in the background (a job told to end after
  // a stop), the settings were given back at the stop and the terminal is
  // another job's now.
  const bool taken = guardState.taken.load() && groupHasTerminal(fd_);
  if (following_) {
    guardState.following.store(false);
    guardState.away.store(false);
  }
  if (taken) restoreTerminal(fd_, saved_);
  if (following_) {
    stopFollowing();
    if (taken) restoreTerminal(fd_, saved_);
  }
  guardState.taken.store(false);
  for (size_t i = 0; i < count_; ++i)
    if (guarded_[i].caught) (void)sigaction(guarded_[i].sig, &guarded_[i].previous, nullptr);
}

}  // namespace kez
