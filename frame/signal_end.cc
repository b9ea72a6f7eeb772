#include "frame/signal_end.h"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace kez {

void endAsSignalWould(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)raise(sig);
}

void stopAsSignalWould(int sig) {
  endAsSignalWould(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

namespace {

// The classic signals whose default action ends the process (with or
// without a core); SIGKILL and SIGSTOP cannot be caught, and SIGCHLD,
// SIGCONT, SIGURG and SIGWINCH end nothing.
constexpr int kClassicEnding[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

struct EndingSignals {
  std::array<int, NSIG> list{};
  size_t count = 0;
  EndingSignals() {
    for (int sig : kClassicEnding) list[count++] = sig;
    // The real-time signals the C library leaves to programs; it keeps the
    // first few for its own threads.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && count < list.size(); ++sig) list[count++] = sig;
  }
};

const EndingSignals& ending() {
  static const EndingSignals table;
  return table;
}

}  // namespace

std::span<const int> endingSignals() {
  const EndingSignals& t = ending();
  return {t.list.data(), t.count};
}

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : endingSignals()) sigaddset(&set, sig);
  return set;
}

EndingSignalsHeld::EndingSignalsHeld() : EndingSignalsHeld({}) {}

EndingSignalsHeld::EndingSignalsHeld(std::initializer_list<int> alsoHeld) {
  sigset_t set = endingSignalSet();
  for (int sig : alsoHeld) sigaddset(&set, sig);
  (void)pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { release(); }

void EndingSignalsHeld::release() {
  if (!held_) return;
  held_ = false;
  (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

namespace {

// The forwarding handler's state: plain atomics, all it may touch.
std::atomic<pid_t> forwardTarget{0};
std::atomic<int> firstForwarded{0};

bool isFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGSYS;
}

void forwardSignal(int sig, siginfo_t* info, void*) {
  // A sender's signal has a code of 0 or below; the kernel's own fault a
  // positive one.
  if (isFault(sig) && info->si_code > 0) endAsSignalWould(sig);
  const int saved = errno;
  // Never 0 here: kill(0) would signal this process's own group.
  if (pid_t target = forwardTarget.load(); target != 0) (void)kill(target, sig);
  int none = 0;
  firstForwarded.compare_exchange_strong(none, sig);
  errno = saved;
}

}  // namespace

void forwardEndingSignals(pid_t target) {
  forwardTarget.store(target);
  struct sigaction pass {};
  pass.sa_sigaction = forwardSignal;
  pass.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&pass.sa_mask);
  for (int sig : endingSignals()) {
    // A signal ignored here would not have ended this process either.
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    (void)sigaction(sig, &pass, nullptr);
  }
}

int forwardedSignal() { return firstForwarded.load(); }

}  // namespace kez
