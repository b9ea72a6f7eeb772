// mtr's live display stopped and continued under a job-control shell, in a
// network namespace of the test: while stopped the terminal is as it was
// before, and after fg the display has its raw mode back, draws its screen
// again before the next sweep is due and answers a single key.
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

bool lineMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }
bool rawMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

NAMESPACE_TEST_F(MtrStopTest, StoppedAndContinuedUnderAShell) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir());
  if (!ns) return;
  std::vector<std::string> env;
  for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
  for (int sig : {SIGTSTP, SIGSTOP}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    ASSERT_TRUE(pty.setSize(30, 100));
    // One sweep at once, the next only after 1000 s: what shows after fg
    // is drawn for the continue.
    const std::vector<std::string> argv =
        test::kezJobArgv({"mtr", "-n", "-i", "1000", "127.0.0.1"});
    test::StopPlayer person(shell, {.shown = " 1. 127.0.0.1",
                                    .sig = sig,
                                    .stopKey = "",
                                    .how = test::StopScenario::Continue::kForeground,
                                    .modeBack = rawMode,
                                    .key = "p",
                                    .answer = "[paused]",
                                    .quit = "q"});
    test::RunOptions opts = ns->join(withDefaults({}));
    opts.timeoutSeconds = 600;
    test::RunResult got =
        test::runFunction([&] { return shell.run(test::kezBinary(), argv, env); }, opts);
    pty.closeSlave();
    const test::StopOutcome& seen = person.outcome();
    if (test::skipIfRefused(got)) return;
    EXPECT_EQ(seen.stuck, "") << got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got.status, 0) << got;
    // SIGSTOP cannot be caught: only then is the terminal left raw.
    if (sig != SIGSTOP) {
      EXPECT_TRUE(lineMode(seen.whileStopped));
    }
    EXPECT_TRUE(lineMode(seen.atEnd));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
