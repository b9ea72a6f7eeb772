#include "frame/signal_end.h"

#include <pthread.h>
#include <signal.h>

#include <array>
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

}  // namespace kez
