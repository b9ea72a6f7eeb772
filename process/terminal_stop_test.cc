// The full-screen applets of this folder stopped and continued under a
// job-control shell, as a person does with kill -TSTP (^Z is a key in raw
// mode) or SIGSTOP, then fg or bg: while stopped the terminal is as it was
// before the applet started, and after fg the applet has its raw mode back,
// draws its screen again and answers a single key without Enter.
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/account_files.h"
#include "tests/cli.h"
#include "tests/job_control.h"
#include "tests/namespaces.h"
#include "tests/proc_stat.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TerminalStopTest : public test::CliTest {};

using test::lineMode;
using test::rawMode;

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
  for (const Row& r : rows) {
    const bool background = r.scenario.how == Continue::kBackground;
    SCOPED_TRACE(r.args[0] + " signal " + std::to_string(r.scenario.sig) +
                 (background ? " bg" : ""));
    test::StopRun run = test::runStopScenario(r.args, r.scenario, withDefaults({}));
    ASSERT_TRUE(run.got);
    const test::StopOutcome& seen = run.seen;
    EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
    EXPECT_EQ(run.got->status, 0) << *run.got;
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

// ^Z (kill -STOP at a secret's prompt, where ^Z stops nothing), then bg,
// then fg, for every program that holds the terminal in a mode of its own:
// continued in the background, the program stops again (as a
// read from the terminal would: SIGTTIN) before it waits for input or draws,
// showing nothing and leaving the shell's settings alone; fg, which
// continues only a stopped job, then brings it back with its mode, its
// screen or prompt, and its keys. With bg and fg at once, fg may find the
// job still running and send it nothing: it must come back all the same.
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
    // A secret's prompt stops by nothing but SIGSTOP: ^Z stops nothing
    // there.
    rows.push_back({{"passwd", "alice"},
                    Needs::kAccounts,
                    test::StopScenario{.shown = "New password: ",
                                       .sig = SIGSTOP,
                                       .stopKey = "",
                                       .how = how,
                                       .modeBack = test::echoOff,
                                       .key = "hunter22\n",
                                       .answer = "Retype new password: ",
                                       .quit = "hunter22\n"}});
  }
  writeFile("f", "one\ntwo\n");
  const test::AccountFiles accounts = test::aliceAccounts();
  const bool root = geteuid() == 0;
  std::optional<test::NetNamespace> ns =
      root ? test::NetNamespace::make(dir()) : std::optional<test::NetNamespace>();
  const std::string etc = path("etc");
  std::string skipped;
  for (const Row& r : rows) {
    const bool background = r.scenario.how == Continue::kBackground;
    SCOPED_TRACE(r.args[0] + (background ? " bg, stopped again, fg" : " bg and fg at once"));
    if (r.needs != Needs::kNothing && !root) {
      skipped += " " + r.args[0];
      continue;
    }
    if (r.needs == Needs::kNetwork && !ns) continue;  // skipped with the reason
    ASSERT_TRUE(test::writeAccountFiles(etc, accounts));
    test::ShellEnter enter;
    if (r.needs == Needs::kAccounts) {
      enter = [&](const std::function<int()>& shell, test::RunOptions opts) {
        return test::inNamespaces(
            CLONE_NEWNS,
            [&]() -> int {
              if (int refused = test::bindOverEtc(etc)) return refused;
              return shell();
            },
            opts);
      };
    } else if (r.needs == Needs::kNetwork) {
      enter = [&](const std::function<int()>& shell, test::RunOptions opts) {
        return std::optional<test::RunResult>(test::runFunction(shell, ns->join(opts)));
      };
    }
    test::StopRun run = test::runStopScenario(r.args, r.scenario, withDefaults({}), enter, 24, 100);
    if (!run.got) return;
    const test::StopOutcome& seen = run.seen;
    EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
    EXPECT_EQ(run.got->status, 0) << *run.got;
    // SIGSTOP cannot be caught: only then is the mode left on.
    if (r.scenario.sig != SIGSTOP) {
      EXPECT_TRUE(lineMode(seen.whileStopped));
    }
    if (background) {
      EXPECT_EQ(seen.backgroundStop, SIGTTIN);
      EXPECT_TRUE(lineMode(seen.whileBackground));
      EXPECT_EQ(seen.shownInBackground, "");
    }
    EXPECT_EQ(seen.shownFromFg.find("hunter22"), std::string::npos) << seen.shownFromFg;
    EXPECT_TRUE(lineMode(seen.atEnd));
    if (r.needs == Needs::kAccounts) {
      EXPECT_NE(readFile("etc/shadow"), accounts.shadow);
    }
    if (HasFailure()) return;
  }
  if (!skipped.empty())
    GTEST_SKIP() << "needs root for a network namespace and an /etc of its own:" << skipped;
}

// With SIGTTIN ignored (a shell's trap '' TTIN), a job in the background
// cannot be stopped by a read, and a read there fails. Each full-screen
// applet started with "&" stops when it sets its mode (SIGTTOU) and comes
// back at fg; stopped, continued by bg and brought back by fg (which sends
// a running job nothing) it waits asleep in the background, drawing nothing
// and leaving the shell's settings alone, and takes its mode up once it has
// the terminal, whose settings the shell put back at fg. A read refused
// there ends nothing: each comes back and answers its key. Eight runs each.
CLI_TEST_F(TerminalStopTest, InputStopsIgnored) {
  using Continue = test::StopScenario::Continue;
  struct Row {
    std::vector<std::string> args;
    std::string shown, key, answer, quit;
  };
  const Row rows[] = {
      {{"nano", "f"}, "kez nano", "x", "[modified]", "\x18\x18"},
      {{"ncdu", "."}, "ncdu ~", "?", "never deletes", "qq"},
      {{"top", "-d", "1000"}, "top - ", "M", "sorting by memory", "q"},
  };
  writeFile("f", "one\ntwo\n");
  for (const Row& r : rows) {
    for (Continue how : {Continue::kStartedInBackground, Continue::kBackgroundAsleep}) {
      for (int i = 0; i < 8; ++i) {
        const bool started = how == Continue::kStartedInBackground;
        SCOPED_TRACE(r.args[0] + (started ? " &, fg" : ", ^Z, bg, fg") + ", run " +
                     std::to_string(i + 1));
        test::StopRun run = test::runStopScenario(r.args,
                                                  {.shown = r.shown,
                                                   .sig = SIGTSTP,
                                                   .stopKey = "",
                                                   .how = how,
                                                   .ignoreInputStops = true,
                                                   .modeBack = rawMode,
                                                   .key = r.key,
                                                   .answer = r.answer,
                                                   .quit = r.quit},
                                                  withDefaults({}));
        ASSERT_TRUE(run.got);
        const test::StopOutcome& seen = run.seen;
        EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
        EXPECT_EQ(run.got->status, 0) << *run.got;
        EXPECT_TRUE(lineMode(seen.whileBackground));
        // Nothing drawn, not even a progress line, before fg.
        EXPECT_EQ(seen.shownInBackground, "");
        if (started) {
          EXPECT_EQ(seen.backgroundStop, SIGTTOU);
        } else {
          EXPECT_TRUE(lineMode(seen.whileStopped));
        }
        EXPECT_TRUE(lineMode(seen.atEnd));
        if (HasFailure()) return;
      }
    }
  }
}

// With SIGTTOU ignored (a shell's trap '' TTOU), setting the terminal from
// the background goes through. Each full-screen applet started with "&"
// asks the terminal who holds it before it sets its mode or draws: it
// leaves the shell's settings alone, writes nothing, and waits as a stopped job
// would (stopped by SIGTTIN, as its read would be; asleep where SIGTTIN is
// ignored too), then takes its mode up at fg and answers its key. Four runs
// each.
CLI_TEST_F(TerminalStopTest, OutputStopsIgnored) {
  struct Row {
    std::vector<std::string> args;
    std::string shown, key, answer, quit;
  };
  const Row rows[] = {
      {{"nano", "f"}, "kez nano", "x", "[modified]", "\x18\x18"},
      {{"ncdu", "."}, "ncdu ~", "?", "never deletes", "qq"},
      {{"top", "-d", "1000"}, "top - ", "M", "sorting by memory", "q"},
  };
  writeFile("f", "one\ntwo\n");
  for (const Row& r : rows) {
    for (bool inputToo : {false, true}) {
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(r.args[0] + (inputToo ? ", TTOU and TTIN ignored" : ", TTOU ignored") +
                     ", run " + std::to_string(i + 1));
        test::StopRun run =
            test::runStopScenario(r.args,
                                  {.shown = r.shown,
                                   .how = test::StopScenario::Continue::kStartedInBackground,
                                   .ignoreInputStops = inputToo,
                                   .ignoreOutputStops = true,
                                   .modeBack = rawMode,
                                   .key = r.key,
                                   .answer = r.answer,
                                   .quit = r.quit},
                                  withDefaults({}));
        ASSERT_TRUE(run.got);
        const test::StopOutcome& seen = run.seen;
        EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
        EXPECT_EQ(run.got->status, 0) << *run.got;
        EXPECT_EQ(seen.backgroundStop, inputToo ? 0 : SIGTTIN);
        EXPECT_TRUE(lineMode(seen.whileBackground));
        // Nothing drawn, not even ncdu's progress line.
        EXPECT_EQ(seen.shownInBackground, "");
        EXPECT_TRUE(lineMode(seen.atEnd));
        if (HasFailure()) return;
      }
    }
  }
}

// kill %1 on a job that a stop sent to the background: the shell sends
// SIGTERM and SIGCONT while it holds the terminal with settings of its own
// (an stty typed meanwhile). The applet ends by the signal without writing
// its way out or its saved settings over the shell, whether SIGTTOU would
// stop such a write or is ignored.
CLI_TEST_F(TerminalStopTest, EndedInTheBackground) {
  struct Row {
    std::vector<std::string> args;
    std::string shown;
  };
  const Row rows[] = {{{"nano", "f"}, "kez nano"}, {{"ncdu", "."}, "ncdu ~"}};
  writeFile("f", "one\ntwo\n");
  for (const Row& r : rows) {
    for (bool outputIgnored : {false, true}) {
      SCOPED_TRACE(r.args[0] + (outputIgnored ? ", TTOU ignored" : ""));
      test::JobControlShell shell;
      ASSERT_TRUE(shell.ok() && shell.terminal().setSize(24, 80));
      test::PseudoTerminal& pty = shell.terminal();
      std::string stuck, afterKill;
      termios shells{}, atEnd{};
      test::threadWorkBegins();
      std::thread person([&] {
        pid_t job = 0;
        stuck = [&]() -> std::string {
          job = shell.awaitJob();
          if (job <= 0) return "job";
          if (!pty.awaitShown(r.shown)) return "first shown";
          if (!test::waitForSignalCaught(job, SIGTSTP) || !test::waitForSignalCaught(job, SIGCONT))
            return "stop handlers";
          if (kill(job, SIGTSTP) != 0) return "stopping";
          std::optional<test::JobControlShell::Stop> stop = shell.awaitStop();
          if (!stop || stop->sig != SIGTSTP) return "stop";
          if (!shell.background()) return "bg";
          stop = shell.awaitStop();
          if (!stop || stop->sig != SIGTTIN) return "stop in the background";
          // The shell's own settings, changed at its prompt.
          shells = pty.settings();
          shells.c_cc[VERASE] = 8;
          if (tcsetattr(pty.master(), TCSANOW, &shells) != 0) return "stty";
          pty.consumeShown();
          const size_t killAt = pty.shown().size();
          if (kill(-job, SIGTERM) != 0 || kill(-job, SIGCONT) != 0) return "kill";
          stop = shell.awaitStop();
          pty.consumeShown();
          afterKill = pty.shown().substr(killAt);
          atEnd = pty.settings();
          if (!stop || stop->sig != 0) return "end";
          if (stop->status != 128 + SIGTERM) return "status " + std::to_string(stop->status);
          return "";
        }();
        if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
        test::threadWorkEnds();
      });
      const std::vector<std::string> argv = test::kezJobArgv(r.args);
      std::vector<std::string> env;
      for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
      test::RunResult got = test::runFunction(
          [&] {
            return shell.run(test::kezBinary(), argv, env, {.ignoreOutputStops = outputIgnored});
          },
          withDefaults({}));
      person.join();
      EXPECT_EQ(stuck, "") << got << "\nshown:\n" << pty.shown();
      EXPECT_EQ(afterKill, "");
      EXPECT_TRUE(lineMode(atEnd));
      EXPECT_EQ(atEnd.c_cc[VERASE], 8);
      if (HasFailure()) return;
    }
  }
}

// Asleep in a look's wait for the foreground (a poll, not stopped).
bool asleepInPoll(pid_t pid) {
  std::optional<test::ProcStat> st = test::procStat(pid);
  const long call = test::blockedSyscall(pid);
  return st && st->state == 'S' && (call == SYS_poll || call == SYS_ppoll);
}

// top continued in the background is told to end, as a person does from
// the shell: stopped again there (SIGTTIN) it gets kill %1 or kill -INT %1
// (the signal, then SIGCONT to the job); asleep there (SIGTTIN ignored) it
// gets kill -TERM PID or kill -INT %1. Each time top ends at once with its
// own status 0, writing nothing and leaving the shell's settings (an stty
// typed meanwhile) alone. Three runs each.
CLI_TEST_F(TerminalStopTest, TopEndsWhenToldInTheBackground) {
  struct Row {
    const char* name;
    bool asleep;  // SIGTTIN ignored: asleep in the background, not stopped
    int sig;
    bool toGroup;  // to the job's group (%1), else to its process
  };
  const Row rows[] = {
      {"stopped again, kill %1", false, SIGTERM, true},
      {"stopped again, kill -INT %1", false, SIGINT, true},
      {"asleep, kill -TERM PID", true, SIGTERM, false},
      {"asleep, kill -INT %1", true, SIGINT, true},
  };
  for (const Row& r : rows) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(i + 1));
      test::JobControlShell shell;
      ASSERT_TRUE(shell.ok() && shell.terminal().setSize(24, 80));
      test::PseudoTerminal& pty = shell.terminal();
      std::string stuck, afterKill;
      termios shells{}, atEnd{};
      test::threadWorkBegins();
      std::thread person([&] {
        pid_t job = 0;
        stuck = [&]() -> std::string {
          job = shell.awaitJob();
          if (job <= 0) return "job";
          if (!pty.awaitShown("top - ")) return "first shown";
          if (!test::waitForSignalCaught(job, SIGTSTP) || !test::waitForSignalCaught(job, SIGCONT))
            return "stop handlers";
          // The loop routes the signals itself (its first key answered).
          if (!pty.type("M") || !pty.awaitShown("sorting by memory")) return "key answered";
          if (kill(job, SIGTSTP) != 0) return "stopping";
          std::optional<test::JobControlShell::Stop> stop = shell.awaitStop();
          if (!stop || stop->sig != SIGTSTP) return "stop";
          if (!shell.background()) return "bg";
          if (r.asleep) {
            if (!test::waitUntil([&] { return shell.reportPending() || asleepInPoll(job); }))
              return "asleep in the background";
            if (shell.reportPending()) return "stopped in the background";
          } else {
            stop = shell.awaitStop();
            if (!stop || stop->sig != SIGTTIN) return "stop in the background";
          }
          // The shell's own settings, changed at its prompt.
          shells = pty.settings();
          shells.c_cc[VERASE] = 8;
          if (tcsetattr(pty.master(), TCSANOW, &shells) != 0) return "stty";
          pty.consumeShown();
          const size_t killAt = pty.shown().size();
          if (kill(r.toGroup ? -job : job, r.sig) != 0) return "kill";
          // The usual shells continue a stopped job they signal.
          if (!r.asleep && kill(-job, SIGCONT) != 0) return "continue";
          stop = shell.awaitStop();
          pty.consumeShown();
          afterKill = pty.shown().substr(killAt);
          atEnd = pty.settings();
          if (!stop || stop->sig != 0) return "end";
          if (stop->status != 0) return "status " + std::to_string(stop->status);
          return "";
        }();
        if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
        test::threadWorkEnds();
      });
      const std::vector<std::string> argv = test::kezJobArgv({"top", "-d", "1000"});
      std::vector<std::string> env;
      for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
      test::RunOptions opts = withDefaults({});
      opts.timeoutSeconds = 600;
      test::RunResult got = test::runFunction(
          [&] { return shell.run(test::kezBinary(), argv, env, {.ignoreInputStops = r.asleep}); },
          opts);
      person.join();
      EXPECT_EQ(stuck, "") << got << "\nshown:\n" << pty.shown();
      EXPECT_EQ(afterKill, "");
      EXPECT_TRUE(lineMode(atEnd));
      EXPECT_EQ(atEnd.c_cc[VERASE], 8);
      if (HasFailure()) return;
    }
  }
}

// watch started with "&", or stopped (kill -TSTP) and continued with bg,
// draws nothing over the shell: before every screen it waits for the
// foreground as a job whose output stops it (SIGTTOU; SIGTTIN where
// SIGTTOU is ignored; asleep where both are), leaving the shell's settings
// alone; fg brings its screen, ^C ends it with status 0. Three runs each.
CLI_TEST_F(TerminalStopTest, WatchDrawsOnlyInTheForeground) {
  struct Row {
    const char* name;
    bool started;  // "&"; else kill -TSTP in the foreground, then bg
    bool ignoreOutputStops, ignoreInputStops;
    int stop;  // what stops it in the background; 0: it waits asleep
  };
  const Row rows[] = {
      {"&", true, false, false, SIGTTOU},
      {"&, TTOU ignored", true, true, false, SIGTTIN},
      {"&, TTOU and TTIN ignored", true, true, true, 0},
      {"^Z, bg", false, false, false, SIGTTOU},
      {"^Z, bg, TTIN ignored", false, false, true, SIGTTOU},
  };
  for (const Row& r : rows) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(i + 1));
      test::JobControlShell shell;
      ASSERT_TRUE(shell.ok() && shell.terminal().setSize(24, 80));
      test::PseudoTerminal& pty = shell.terminal();
      std::string stuck, inBackground;
      int backgroundStop = -1;
      termios whileBackground{};
      test::threadWorkBegins();
      std::thread person([&] {
        pid_t job = 0;
        stuck = [&]() -> std::string {
          job = shell.awaitJob();
          if (job <= 0) return "job";
          std::optional<test::JobControlShell::Stop> stop;
          size_t at = 0;
          if (!r.started) {
            if (!pty.awaitShown("Every 0.1s: true")) return "first shown";
            if (kill(job, SIGTSTP) != 0) return "stopping";
            stop = shell.awaitStop();
            if (!stop || stop->sig != SIGTSTP) return "stop";
            pty.consumeShown();
            at = pty.shown().size();
            if (!shell.background()) return "bg";
          }
          // Until it stops or waits asleep; a screen drawn first shows.
          if (!test::waitUntil([&] {
                pty.consumeShown();
                return shell.reportPending() || pty.shown().size() > at ||
                       (r.stop == 0 && asleepInPoll(job));
              }))
            return "waiting in the background";
          if (shell.reportPending()) {
            stop = shell.awaitStop();
            if (!stop || stop->sig == 0) return "end in the background";
            backgroundStop = stop->sig;
            whileBackground = stop->left;
          } else {
            backgroundStop = 0;
            whileBackground = pty.settings();
          }
          pty.consumeShown();
          inBackground = pty.shown().substr(at);
          if (!shell.foreground()) return "fg";
          if (!pty.awaitShown("Every 0.1s: true")) return "shown in the foreground";
          if (!pty.type("\x03")) return "^C";
          stop = shell.awaitStop();
          if (!stop || stop->sig != 0) return "end";
          if (stop->status != 0) return "status " + std::to_string(stop->status);
          return "";
        }();
        if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
        test::threadWorkEnds();
      });
      const std::vector<std::string> argv = test::kezJobArgv({"watch", "-n", "0.1", "true"});
      std::vector<std::string> env;
      for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
      test::RunOptions opts = withDefaults({});
      opts.timeoutSeconds = 600;
      test::RunResult got = test::runFunction(
          [&] {
            return shell.run(test::kezBinary(), argv, env,
                             {.background = r.started,
                              .ignoreInputStops = r.ignoreInputStops,
                              .ignoreOutputStops = r.ignoreOutputStops});
          },
          opts);
      person.join();
      EXPECT_EQ(stuck, "") << got << "\nshown:\n" << pty.shown();
      EXPECT_EQ(inBackground, "");
      EXPECT_EQ(backgroundStop, r.stop);
      EXPECT_TRUE(lineMode(whileBackground));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kez
