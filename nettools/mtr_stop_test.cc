// mtr's live display stopped and continued under a job-control shell, in a
// network namespace of the test: while stopped the terminal is as it was
// before, and after fg the display has its raw mode back, draws its screen
// again before the next sweep is due and answers a single key. Started in
// the background where SIGTTOU is ignored, it leaves the shell's terminal
// alone and draws nothing until fg.
#include <signal.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/job_control.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class MtrStopTest : public test::CliTest {};

NAMESPACE_TEST_F(MtrStopTest, StoppedAndContinuedUnderAShell) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir());
  if (!ns) return;
  const test::ShellEnter inNamespace = [&](const std::function<int()>& shell,
                                           test::RunOptions opts) {
    return std::optional<test::RunResult>(test::runFunction(shell, ns->join(opts)));
  };
  for (int sig : {SIGTSTP, SIGSTOP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    // One sweep at once, the next only after 1000 s: what shows after fg
    // is drawn for the continue.
    test::StopRun run = test::runStopScenario({"mtr", "-n", "-i", "1000", "127.0.0.1"},
                                              {.shown = " 1. 127.0.0.1",
                                               .sig = sig,
                                               .stopKey = "",
                                               .how = test::StopScenario::Continue::kForeground,
                                               .modeBack = test::rawMode,
                                               .key = "p",
                                               .answer = "[paused]",
                                               .quit = "q"},
                                              withDefaults({}), inNamespace, 30, 100);
    ASSERT_TRUE(run.got);
    if (test::skipIfRefused(*run.got)) return;
    const test::StopOutcome& seen = run.seen;
    EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
    EXPECT_EQ(run.got->status, 0) << *run.got;
    // SIGSTOP cannot be caught: only then is the terminal left raw.
    if (sig != SIGSTOP) {
      EXPECT_TRUE(test::lineMode(seen.whileStopped));
    }
    EXPECT_TRUE(test::lineMode(seen.atEnd));
    if (HasFailure()) return;
  }
}

NAMESPACE_TEST_F(MtrStopTest, StartedInTheBackgroundWithOutputStopsIgnored) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir());
  if (!ns) return;
  const test::ShellEnter inNamespace = [&](const std::function<int()>& shell,
                                           test::RunOptions opts) {
    return std::optional<test::RunResult>(test::runFunction(shell, ns->join(opts)));
  };
  for (bool inputToo : {false, true}) {
    SCOPED_TRACE(inputToo ? "TTOU and TTIN ignored" : "TTOU ignored");
    test::StopRun run =
        test::runStopScenario({"mtr", "-n", "-i", "1000", "127.0.0.1"},
                              {.shown = " 1. 127.0.0.1",
                               .how = test::StopScenario::Continue::kStartedInBackground,
                               .ignoreInputStops = inputToo,
                               .ignoreOutputStops = true,
                               .modeBack = test::rawMode,
                               .key = "p",
                               .answer = "[paused]",
                               .quit = "q"},
                              withDefaults({}), inNamespace, 30, 100);
    ASSERT_TRUE(run.got);
    if (test::skipIfRefused(*run.got)) return;
    const test::StopOutcome& seen = run.seen;
    EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
    EXPECT_EQ(run.got->status, 0) << *run.got;
    EXPECT_EQ(seen.backgroundStop, inputToo ? 0 : SIGTTIN);
    EXPECT_TRUE(test::lineMode(seen.whileBackground));
    EXPECT_EQ(seen.shownInBackground.find(" 1. 127.0.0.1"), std::string::npos)
        << seen.shownInBackground;
    EXPECT_TRUE(test::lineMode(seen.atEnd));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
