// The full-screen applets of this folder stopped and continued under a
// job-control shell, as a person does with kill -TSTP (^Z is a key in raw
// mode) or SIGSTOP, then fg or bg: while stopped the terminal is as it was
// before the applet started, and after fg the applet has its raw mode back,
// draws its screen again and answers a single key without Enter.
#include <signal.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/job_control.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TerminalStopTest : public test::CliTest {};

bool lineMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }
bool rawMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

CLI_TEST_F(TerminalStopTest, StoppedAndContinuedUnderAShell) {
  using Continue = test::StopScenario::Continue;
  struct Row {
    std::vector<std::string> args;
    test::StopScenario scenario;
  };
  auto row = [](std::vector<std::string> args, std::string shown, int sig, Continue how,
                std::string key, std::string answer, std::string quit) {
    return Row{args, test::StopScenario{.shown = shown,
                                        .sig = sig,
                                        .stopKey = "",
                                        .how = how,
                                        .modeBack = rawMode,
                                        .key = key,
                                        .answer = answer,
                                        .quit = quit}};
  };
  const Continue fg = Continue::kForeground;
  const Row rows[] = {
      row({"nano", "f"}, "kez nano", SIGTSTP, fg, "x", "[modified]", "\x18\x18"),
      row({"nano", "f"}, "kez nano", SIGSTOP, fg, "x", "[modified]", "\x18\x18"),
      row({"ncdu", "."}, "ncdu ~", SIGTSTP, fg, "?", "never deletes", "qq"),
      row({"ncdu", "."}, "ncdu ~", SIGSTOP, fg, "?", "never deletes", "qq"),
      row({"top", "-d", "1000"}, "top - ", SIGTSTP, fg, "M", "sorting by memory", "q"),
      row({"top", "-d", "1000"}, "top - ", SIGSTOP, fg, "M", "sorting by memory", "q"),
      // Continued in the background, top stops again by SIGTTIN and leaves
      // the terminal to the shell.
      row({"top", "-d", "1000"}, "top - ", SIGTSTP, Continue::kBackground, "M", "sorting by memory",
          "q"),
  };
  writeFile("f", "one\ntwo\n");
  std::vector<std::string> env;
  for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
  for (const Row& r : rows) {
    const bool background = r.scenario.how == Continue::kBackground;
    SCOPED_TRACE(r.args[0] + " signal " + std::to_string(r.scenario.sig) +
                 (background ? " bg" : ""));
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    ASSERT_TRUE(pty.setSize(24, 80));
    const std::vector<std::string> argv = test::kezJobArgv(r.args);
    test::StopPlayer person(shell, r.scenario);
    test::RunOptions opts = withDefaults({});
    opts.timeoutSeconds = 600;
    test::RunResult got =
        test::runFunction([&] { return shell.run(test::kezBinary(), argv, env); }, opts);
    pty.closeSlave();
    const test::StopOutcome& seen = person.outcome();
    EXPECT_EQ(seen.stuck, "") << got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got.status, 0) << got;
    // SIGSTOP cannot be caught: only then is the terminal left raw.
    if (r.scenario.sig != SIGSTOP) {
      EXPECT_TRUE(lineMode(seen.whileStopped));
    }
    if (background) {
      EXPECT_EQ(seen.backgroundStop, SIGTTIN);
      EXPECT_TRUE(lineMode(seen.whileBackground));
    }
    EXPECT_TRUE(lineMode(seen.atEnd));
    if (HasFailure()) return;
  }
}

// ^Z, then bg, then fg, for every program that holds the terminal in a mode
// of its own: continued in the background, the program stops again (as a
// read from the terminal would: SIGTTIN) before it waits for input or draws,
// showing nothing and leaving the shell's settings alone; fg, which
// continues only a stopped job, then brings it back with its mode, its
// screen or prompt, and its keys. With bg and fg at once, fg may find the
// job still running and send it nothing: it must come back all the same.
const char kAliceHash[] =
    "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
    "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";

bool echoOff(const termios& t) { return (t.c_lflag & ECHO) == 0; }

NAMESPACE_TEST_F(TerminalStopTest, BackgroundThenForeground) {
  enum class Needs { kNothing, kNetwork, kAccounts };
  using Continue = test::StopScenario::Continue;
  struct Row {
    std::vector<std::string> args;
    Needs needs;
    test::StopScenario scenario;
  };
  std::vector<Row> rows;
  for (Continue how : {Continue::kBackground, Continue::kBackgroundThenForegroundAtOnce}) {
    auto screen = [&](std::string shown, std::string key, std::string answer, std::string quit) {
      return test::StopScenario{.shown = shown,
                                .sig = SIGTSTP,
                                .stopKey = "",
                                .how = how,
                                .modeBack = rawMode,
                                .key = key,
                                .answer = answer,
                                .quit = quit};
    };
    rows.push_back(
        {{"nano", "f"}, Needs::kNothing, screen("kez nano", "x", "[modified]", "\x18\x18")});
    rows.push_back({{"ncdu", "."}, Needs::kNothing, screen("ncdu ~", "?", "never deletes", "qq")});
    rows.push_back(
        {{"top", "-d", "1000"}, Needs::kNothing, screen("top - ", "M", "sorting by memory", "q")});
    // One sweep at once, the next only after 1000 s: what shows after fg is
    // drawn for the continue.
    rows.push_back({{"mtr", "-n", "-i", "1000", "127.0.0.1"},
                    Needs::kNetwork,
                    screen(" 1. 127.0.0.1", "p", "[paused]", "q")});
    // At an echo-off prompt the terminal still turns ^Z into SIGTSTP.
    rows.push_back({{"passwd", "alice"},
                    Needs::kAccounts,
                    test::StopScenario{.shown = "New password: ",
                                       .sig = SIGTSTP,
                                       .stopKey = "\x1a",
                                       .how = how,
                                       .modeBack = echoOff,
                                       .key = "hunter22\n",
                                       .answer = "Retype new password: ",
                                       .quit = "hunter22\n"}});
  }
  writeFile("f", "one\ntwo\n");
  makeDir("etc");
  writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n");
  writeFile("etc/group", "root:x:0:\n");
  const std::string shadow =
      std::string("root::19000:0:99999:7:::\nalice:") + kAliceHash + ":19000:0:99999:7:::\n";
  std::vector<std::string> env;
  for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
  const bool root = geteuid() == 0;
  std::optional<test::NetNamespace> ns =
      root ? test::NetNamespace::make(dir()) : std::optional<test::NetNamespace>();
  std::string skipped;
  for (const Row& r : rows) {
    const bool background = r.scenario.how == Continue::kBackground;
    SCOPED_TRACE(r.args[0] + (background ? " bg, stopped again, fg" : " bg and fg at once"));
    if (r.needs != Needs::kNothing && !root) {
      skipped += " " + r.args[0];
      continue;
    }
    if (r.needs == Needs::kNetwork && !ns) continue;  // skipped with the reason
    writeFile("etc/shadow", shadow);
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    ASSERT_TRUE(pty.setSize(24, 100));
    const std::vector<std::string> argv = test::kezJobArgv(r.args);
    test::StopPlayer person(shell, r.scenario);
    auto runShell = [&] { return shell.run(test::kezBinary(), argv, env); };
    test::RunOptions opts = withDefaults({});
    opts.timeoutSeconds = 600;
    std::optional<test::RunResult> got;
    if (r.needs == Needs::kAccounts) {
      const std::string etc = path("etc");
      got = test::inNamespaces(
          CLONE_NEWNS,
          [&]() -> int {
            if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return 120;
            return runShell();
          },
          opts);
    } else {
      got = test::runFunction(runShell, r.needs == Needs::kNetwork ? ns->join(opts) : opts);
    }
    pty.closeSlave();
    const test::StopOutcome& seen = person.outcome();
    if (!got) return;
    EXPECT_EQ(seen.stuck, "") << *got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got->status, 0) << *got;
    EXPECT_TRUE(lineMode(seen.whileStopped));
    if (background) {
      EXPECT_EQ(seen.backgroundStop, SIGTTIN);
      EXPECT_TRUE(lineMode(seen.whileBackground));
      EXPECT_EQ(seen.shownInBackground, "");
    }
    EXPECT_EQ(seen.shownFromFg.find("hunter22"), std::string::npos) << seen.shownFromFg;
    EXPECT_TRUE(lineMode(seen.atEnd));
    if (r.needs == Needs::kAccounts) {
      EXPECT_NE(readFile("etc/shadow"), shadow);
    }
    if (HasFailure()) return;
  }
  if (!skipped.empty())
    GTEST_SKIP() << "needs root for a network namespace and an /etc of its own:" << skipped;
}

}  // namespace
}  // namespace kez
