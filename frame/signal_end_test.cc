#include "frame/signal_end.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// A signal sent to the process goes on to the target and the first is kept;
// one it ignores stays ignored; a fault signal a sender sends is passed on
// like any other, while the kernel's own fault ends the process as it would.
TEST(ForwardEndingSignals, PassesOnWhatWouldEnd) {
  test::RunResult r = test::runFunction([]() -> int {
    signal(SIGHUP, SIG_IGN);
    const pid_t target = fork();
    if (target < 0) return 10;
    if (target == 0) {
      for (;;) pause();
    }
    forwardEndingSignals(target);
    struct sigaction hup {};
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) return 11;
    kill(getpid(), SIGUSR2);
    kill(getpid(), SIGSEGV);
    int status = 0;
    if (waitpid(target, &status, 0) != target) return 12;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGUSR2) return 13;
    if (forwardedSignal() != SIGUSR2) return 14;
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 15;
    *static_cast<volatile int*>(page) = 1;
    return 16;
  });
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r;
}

// The calling thread's mask now.
sigset_t currentMask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

bool allEndingHeld(const sigset_t& mask) {
  for (int sig : endingSignals())
    if (!sigismember(&mask, sig)) return false;
  return true;
}

// Inside the guard every ending signal (and each one named) is held, and
// nothing else is added; after it the very mask from before is back, one
// held before it (SIGUSR1) still held and one free before it (SIGTERM)
// free. An inner guard leaves the outer one's mask in force; release puts
// the mask back at once, and the guard's end changes nothing after it.
TEST(EndingSignalsHeld, HoldsAndPutsBack) {
  test::RunResult r = test::runFunction([]() -> int {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR1);
    sigaddset(&before, SIGWINCH);
    if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) return 10;
    {
      EndingSignalsHeld outer;
      sigset_t expected = endingSignalSet();
      sigaddset(&expected, SIGWINCH);
      const sigset_t inside = currentMask();
      if (!sameMask(inside, expected)) return 11;
      if (sigismember(&inside, SIGCONT) || sigismember(&inside, SIGCHLD)) return 12;
      {
        EndingSignalsHeld inner({SIGTSTP, SIGCONT});
        sigset_t mask = currentMask();
        if (!allEndingHeld(mask) || !sigismember(&mask, SIGTSTP) || !sigismember(&mask, SIGCONT))
          return 13;
      }
      if (!sameMask(currentMask(), expected)) return 14;
    }
    if (!sameMask(currentMask(), before)) return 15;
    {
      EndingSignalsHeld early;
      early.release();
      if (!sameMask(currentMask(), before)) return 16;
      // Blocked by the holder after the release: the guard's end leaves it.
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &chld, nullptr);
      early.release();
    }
    const sigset_t after = currentMask();
    if (!sigismember(&after, SIGCHLD)) return 17;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
}

// A signal that comes while the guard holds waits: the covered part runs to
// its end, and the signal takes its course once the guard ends, ending the
// process as it would have.
TEST(EndingSignalsHeld, SignalTakesEffectAfter) {
  test::RunResult r = test::runFunction([]() -> int {
    sigset_t none;
    sigemptyset(&none);
    if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0) return 10;
    {
      EndingSignalsHeld held;
      if (kill(getpid(), SIGTERM) != 0) return 11;
      sigset_t pending;
      if (sigpending(&pending) != 0 || !sigismember(&pending, SIGTERM)) return 12;
      if (write(STDOUT_FILENO, "whole\n", 6) != 6) return 13;
    }
    return 14;
  });
  EXPECT_EQ(r.status, 128 + SIGTERM) << r;
  EXPECT_EQ(r.out, "whole\n") << r;
}

}  // namespace
}  // namespace kez
