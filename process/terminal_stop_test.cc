// The full-screen applets of this folder stopped and continued under a
// job-control shell, as a person does with kill -TSTP (^Z is a key in raw
// mode) or SIGSTOP, then fg or bg: while stopped the terminal is as it was
// before the applet started, and after fg the applet has its raw mode back,
// draws its screen again and answers a single key without Enter.
#include <signal.h>
#include <termios.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/cli.h"
#include "tests/job_control.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TerminalStopTest : public test::CliTest {};

bool lineMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }
bool rawMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

CLI_TEST_F(TerminalStopTest, StoppedAndContinuedUnderAShell) {
  struct Row {
    std::vector<std::string> args;
    std::string screen;  // shows in every frame
    int sig;             // stops the applet
    bool background;     // continued in the background first
    std::string key;     // typed after fg, without Enter
    std::string answer;  // what the key shows
    std::string quit;
  };
  const Row rows[] = {
      {{"nano", "f"}, "kez nano", SIGTSTP, false, "x", "[modified]", "\x18\x18"},
      {{"nano", "f"}, "kez nano", SIGSTOP, false, "x", "[modified]", "\x18\x18"},
      {{"ncdu", "."}, "ncdu ~", SIGTSTP, false, "?", "never deletes", "qq"},
      {{"ncdu", "."}, "ncdu ~", SIGSTOP, false, "?", "never deletes", "qq"},
      {{"top", "-d", "1000"}, "top - ", SIGTSTP, false, "M", "sorting by memory", "q"},
      {{"top", "-d", "1000"}, "top - ", SIGSTOP, false, "M", "sorting by memory", "q"},
      // Continued in the background, top's key reader reads and is stopped
      // by SIGTTIN: the applet must leave the terminal to the shell then.
      {{"top", "-d", "1000"}, "top - ", SIGTSTP, true, "M", "sorting by memory", "q"},
  };
  writeFile("f", "one\ntwo\n");
  std::vector<std::string> env;
  for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + " signal " + std::to_string(r.sig) + (r.background ? " bg" : ""));
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    ASSERT_TRUE(pty.setSize(24, 80));
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), r.args.begin(), r.args.end());

    std::string stuck;  // the first state that never came
    termios whileStopped{}, afterBackground{}, atEnd{};
    int backgroundStop = 0;
    test::threadWorkBegins();
    std::thread person([&] {
      auto settings = [&] {
        termios t{};
        tcgetattr(pty.master(), &t);
        return t;
      };
      pid_t job = 0;
      [&] {
        job = shell.awaitJob();
        if (job <= 0) return void(stuck = "job");
        if (!pty.awaitShown(r.screen)) return void(stuck = "first screen");
        if (!test::waitForSignalCaught(job, SIGTSTP) || !test::waitForSignalCaught(job, SIGCONT))
          return void(stuck = "stop handlers");
        if (kill(job, r.sig) != 0) return void(stuck = "kill");
        std::optional<test::JobControlShell::Stop> stop = shell.awaitStop();
        if (!stop || stop->sig != r.sig) return void(stuck = "stop");
        whileStopped = stop->left;
        if (r.background) {
          if (!shell.background()) return void(stuck = "bg");
          stop = shell.awaitStop();
          if (!stop) return void(stuck = "stop in the background");
          backgroundStop = stop->sig;
          afterBackground = stop->left;
        }
        pty.consumeShown();
        if (!shell.foreground()) return void(stuck = "fg");
        if (!test::waitUntil([&] { return rawMode(settings()); })) return void(stuck = "raw again");
        if (!pty.awaitShown(r.screen)) return void(stuck = "screen again");
        if (!pty.type(r.key) || !pty.awaitShown(r.answer)) return void(stuck = "key answered");
        if (!pty.type(r.quit)) return void(stuck = "quit");
        stop = shell.awaitStop();
        if (!stop || stop->sig != 0) return void(stuck = "end");
        atEnd = settings();
      }();
      // A job left waiting would keep the shell, and the test, waiting.
      if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
      test::threadWorkEnds();
    });
    test::RunOptions opts = withDefaults({});
    opts.timeoutSeconds = 600;
    test::RunResult got =
        test::runFunction([&] { return shell.run(test::kezBinary(), argv, env); }, opts);
    pty.closeSlave();
    person.join();
    EXPECT_EQ(stuck, "") << got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got.status, 0) << got;
    // SIGSTOP cannot be caught: only then is the terminal left raw.
    if (r.sig != SIGSTOP) {
      EXPECT_TRUE(lineMode(whileStopped));
    }
    if (r.background) {
      EXPECT_EQ(backgroundStop, SIGTTIN);
      EXPECT_TRUE(lineMode(afterBackground));
    }
    EXPECT_TRUE(lineMode(atEnd));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
