#include "frame/signal_end.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace kez
