// mtr's live display stopped and continued under a job-control shell, in a
// network namespace of the test: while stopped the terminal is as it was
// before, and after fg the display has its raw mode back, draws its screen
// again before the next sweep is due and answers a single key.
#include <signal.h>
#include <termios.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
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
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    // One sweep at once, the next only after 1000 s: what shows after fg
    // is drawn for the continue.
    for (const char* a : {"mtr", "-n", "-i", "1000", "127.0.0.1"}) argv.push_back(a);

    std::string stuck;
    termios whileStopped{}, atEnd{};
    test::threadWorkBegins();
    std::thread person([&] {
      pid_t job = 0;
      [&] {
        job = shell.awaitJob();
        if (job <= 0) return void(stuck = "job");
        if (!pty.awaitShown(" 1. 127.0.0.1")) return void(stuck = "first sweep");
        if (!test::waitForSignalCaught(job, SIGTSTP) || !test::waitForSignalCaught(job, SIGCONT))
          return void(stuck = "stop handlers");
        if (kill(job, sig) != 0) return void(stuck = "kill");
        std::optional<test::JobControlShell::Stop> stop = shell.awaitStop();
        if (!stop || stop->sig != sig) return void(stuck = "stop");
        whileStopped = stop->left;
        pty.consumeShown();
        if (!shell.foreground()) return void(stuck = "fg");
        if (!test::waitUntil([&] {
              termios t{};
              return tcgetattr(pty.master(), &t) == 0 && rawMode(t);
            }))
          return void(stuck = "raw again");
        if (!pty.awaitShown(" 1. 127.0.0.1")) return void(stuck = "screen again");
        if (!pty.type("p") || !pty.awaitShown("[paused]")) return void(stuck = "key answered");
        if (!pty.type("q")) return void(stuck = "quit");
        stop = shell.awaitStop();
        if (!stop || stop->sig != 0) return void(stuck = "end");
        tcgetattr(pty.master(), &atEnd);
      }();
      // A job left waiting would keep the shell, and the test, waiting.
      if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
      test::threadWorkEnds();
    });
    test::RunOptions opts = ns->join(withDefaults({}));
    opts.timeoutSeconds = 600;
    test::RunResult got =
        test::runFunction([&] { return shell.run(test::kezBinary(), argv, env); }, opts);
    pty.closeSlave();
    person.join();
    if (test::skipIfRefused(got)) return;
    EXPECT_EQ(stuck, "") << got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got.status, 0) << got;
    // SIGSTOP cannot be caught: only then is the terminal left raw.
    if (sig != SIGSTOP) {
      EXPECT_TRUE(lineMode(whileStopped));
    }
    EXPECT_TRUE(lineMode(atEnd));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
