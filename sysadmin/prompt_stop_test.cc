// The password prompts of login and passwd under a job-control shell: ^Z
// (at an echo-off prompt the terminal still turns it into SIGTSTP) and
// kill -TSTP stop nothing there, so a secret typed after ^Z reaches the
// prompt and never the shell; SIGSTOP, which nothing can catch, stops the
// prompt with echo still off, and after fg echo is off, the prompt is
// printed again and the password typed then does not show.
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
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

class PromptStopTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(test::writeAccountFiles(path("etc"), test::aliceAccounts()));
  }

  // The shell's body in namespaces of its own with the fixture's /etc and
  // the host name box.
  test::ShellEnter withAccounts() const {
    return [etc = path("etc")](const std::function<int()>& shell, test::RunOptions opts) {
      return test::inNamespaces(
          CLONE_NEWNS | CLONE_NEWUTS,
          [&]() -> int {
            if (int refused = test::bindOverEtc(etc)) return refused;
            if (sethostname("box", 3) != 0) return 121;
            return shell();
          },
          opts);
    };
  }

  // Runs kez with args as the job of shell, in namespaces as withAccounts,
  // while person, a thread of the test, plays the person; the terminal is
  // read to its end once the shell is done and the person has seen it.
  std::optional<test::RunResult> runUnderShell(test::JobControlShell& shell,
                                               const std::vector<std::string>& args,
                                               std::thread& person) {
    const std::vector<std::string> argv = test::kezJobArgv(args);
    std::vector<std::string> env;
    for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
    test::RunOptions opts = withDefaults({});
    opts.timeoutSeconds = 600;
    std::optional<test::RunResult> got =
        withAccounts()([&] { return shell.run(test::kezBinary(), argv, env); }, opts);
    person.join();
    shell.terminal().consumeShown();
    shell.terminal().closeSlave();
    return got;
  }
};

NAMESPACE_TEST_F(PromptStopTest, PromptComesBackWithEchoOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    int sig;
    std::string key;  // typed to stop it; empty: the signal is sent
  };
  const Row rows[] = {{SIGSTOP, ""}};
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    writeFile("etc/shadow", shadow);
    SCOPED_TRACE("passwd signal " + std::to_string(r.sig) + (r.key.empty() ? "" : " typed"));
    test::StopRun run = test::runStopScenario({"passwd", "alice"},
                                              {.shown = "New password: ",
                                               .sig = r.sig,
                                               .stopKey = r.key,
                                               .how = test::StopScenario::Continue::kForeground,
                                               .modeBack = test::echoOff,
                                               .key = "hunter22\n",
                                               .answer = "Retype new password: ",
                                               .quit = "hunter22\n"},
                                              withDefaults({}), withAccounts());
    if (!run.got) return;
    const test::StopOutcome& seen = run.seen;
    EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
    EXPECT_EQ(run.got->status, 0) << *run.got << run.shown;
    // SIGSTOP cannot be caught: only then does the prompt's echo-off stay.
    if (r.sig != SIGSTOP) {
      EXPECT_TRUE(test::lineMode(seen.whileStopped));
    }
    EXPECT_EQ(seen.shownFromFg.find("hunter22"), std::string::npos) << seen.shownFromFg;
    // passwd took the password typed after fg.
    EXPECT_NE(readFile("etc/shadow"), shadow);
    if (HasFailure()) return;
  }
}

// ^Z at passwd's secret prompt under a job-control shell, the rest of the
// secret typed at once (a person types on); or kill -TSTP from elsewhere,
// then the secret: the prompt stops nothing, so the secret reaches passwd
// and never the shell (which would show it, or hold it in its input line
// to run as a command): the shell hears of no stop, echo stays off, the
// secret never shows and passwd takes it. Five runs each.
NAMESPACE_TEST_F(PromptStopTest, StopKeyAtASecretStopsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    const char* name;
    bool typed;  // ^Z typed with the secret; else kill -TSTP first
  };
  const Row rows[] = {{"typed ^Z", true}, {"kill -TSTP", false}};
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(i + 1));
      writeFile("etc/shadow", shadow);
      test::JobControlShell shell;
      ASSERT_TRUE(shell.ok());
      test::PseudoTerminal& pty = shell.terminal();
      std::string stuck, afterStop;
      test::threadWorkBegins();
      std::thread person([&] {
        pid_t job = 0;
        stuck = [&]() -> std::string {
          job = shell.awaitJob();
          if (job <= 0) return "job";
          if (!pty.awaitShown("New password: ")) return "prompt";
          if (!test::waitUntil([&] { return !pty.echoes(); })) return "echo off";
          if (!test::waitForSignalCaught(job, SIGCONT)) return "guard";
          pty.consumeShown();
          const size_t at = pty.shown().size();
          if (!r.typed && kill(job, SIGTSTP) != 0) return "kill";
          if (!pty.type(r.typed ? "\x1ahunter22\n" : "hunter22\n")) return "typing";
          // The next prompt, unless a stop comes first.
          if (!test::waitUntil([&] {
                pty.consumeShown();
                return shell.reportPending() ||
                       pty.shown().find("Retype new password: ", at) != std::string::npos;
              }))
            return "next prompt";
          if (shell.reportPending()) return "stopped";
          if (!pty.type("hunter22\n")) return "typing";
          std::optional<test::JobControlShell::Stop> end = shell.awaitStop();
          pty.consumeShown();
          afterStop = pty.shown().substr(at);
          if (!end || end->sig != 0) return "end";
          if (end->status != 0) return "status " + std::to_string(end->status);
          return "";
        }();
        if (!stuck.empty() && job > 0) kill(-job, SIGKILL);
        test::threadWorkEnds();
      });
      std::optional<test::RunResult> got = runUnderShell(shell, {"passwd", "alice"}, person);
      if (!got) return;
      EXPECT_EQ(stuck, "") << *got << "\nshown:\n" << pty.shown();
      EXPECT_EQ(afterStop.find("hunter22"), std::string::npos) << afterStop;
      EXPECT_NE(afterStop.find("Password changed."), std::string::npos) << afterStop;
      EXPECT_NE(readFile("etc/shadow"), shadow);
      if (HasFailure()) return;
    }
  }
}

// The process of login that prompts: the job itself, or the child it
// started so that a session of its own holds the terminal (0 while none).
pid_t loginPrompter(pid_t job) {
  const std::string children = test::readProcFile("/proc/" + std::to_string(job) + "/task/" +
                                                  std::to_string(job) + "/children");
  return static_cast<pid_t>(std::atol(children.c_str()));
}

bool stoppedNow(pid_t pid) {
  std::optional<test::ProcStat> st = test::procStat(pid);
  return st && st->state == 'T';
}

// With SIGTTIN ignored (a shell's trap '' TTIN), a job in the background
// cannot be stopped by a read, and a read there fails: passwd started with
// "&" leaves the terminal to the shell and stops as its setting of the
// terminal would (SIGTTOU) until fg gives it the terminal, takes echo off
// there and prompts; stopped (by SIGSTOP: ^Z stops nothing at the prompt)
// and continued by bg it waits asleep until fg (which sends a running job
// nothing, after the shell's own settings). With SIGTTOU ignored (trap '' TTOU), where a setting
// from the background goes through, passwd started with "&" still leaves the terminal alone and
// stops as its read would (SIGTTIN). login takes the terminal into a session of its own wherever it
// starts: its prompt reads with echo off there. The password typed never shows. Eight runs each.
NAMESPACE_TEST_F(PromptStopTest, InputStopsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  using Continue = test::StopScenario::Continue;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    test::StopScenario scenario;
    int status;
    int stop;  // what stopped passwd in the background (0: it waited asleep)
  };
  const test::StopScenario passwd = {.shown = "New password: ",
                                     .sig = SIGTSTP,
                                     .stopKey = "\x1a",
                                     .how = Continue::kStartedInBackground,
                                     .ignoreInputStops = true,
                                     .modeBack = test::echoOff,
                                     .key = "hunter22\n",
                                     .answer = "Retype new password: ",
                                     .quit = "hunter22\n"};
  // Only SIGSTOP stops a secret's prompt.
  test::StopScenario passwdAsleep = passwd;
  passwdAsleep.how = Continue::kBackgroundAsleep;
  passwdAsleep.sig = SIGSTOP;
  passwdAsleep.stopKey = "";
  test::StopScenario passwdOutput = passwd;
  passwdOutput.ignoreInputStops = false;
  passwdOutput.ignoreOutputStops = true;
  // Its prompt is the only one: shown before fg, not again.
  const test::StopScenario login = {.shown = "",
                                    .how = Continue::kStartedInBackground,
                                    .ignoreInputStops = true,
                                    .modeBack = test::echoOff,
                                    .key = "hunter22\n",
                                    .answer = "Login incorrect\r\nPassword: ",
                                    .quit = "\x04",
                                    .prompter = loginPrompter};
  const Row rows[] = {{"passwd &, fg", {"passwd", "alice"}, passwd, 0, SIGTTOU},
                      {"passwd, ^Z, bg, fg", {"passwd", "alice"}, passwdAsleep, 0, 0},
                      {"passwd &, fg, TTOU ignored", {"passwd", "alice"}, passwdOutput, 0, SIGTTIN},
                      {"login &, fg", {"login", "alice"}, login, 1, 0}};
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(std::string(r.name) + ", run " + std::to_string(i + 1));
      writeFile("etc/shadow", shadow);
      test::StopRun run =
          test::runStopScenario(r.args, r.scenario, withDefaults({}), withAccounts());
      if (!run.got) return;
      const test::StopOutcome& seen = run.seen;
      EXPECT_EQ(seen.stuck, "") << *run.got << "\nshown:\n" << run.shown;
      EXPECT_EQ(run.got->status, r.status) << *run.got << run.shown;
      EXPECT_EQ(run.shown.find("hunter22"), std::string::npos) << run.shown;
      EXPECT_EQ(run.shown.find("input/output error"), std::string::npos) << run.shown;
      if (r.args[0] == "passwd") {
        // Nothing set from the background, under the shell.
        EXPECT_TRUE(test::lineMode(seen.whileBackground));
        EXPECT_EQ(seen.backgroundStop, r.stop);
        EXPECT_EQ(seen.shownInBackground, "");
        EXPECT_NE(readFile("etc/shadow"), shadow);
      }
      if (HasFailure()) return;
    }
  }
}

// login typed at a job-control shell takes the terminal into a session of
// its own, which the shell's job control no longer reaches: a stop asked of
// its prompt (^Z, kill -TSTP) cannot happen there (a secret's prompt
// ignores it, and no process of its session waits on the group) and
// changes nothing (the prompt waits on with echo off); a SIGSTOP that nothing can refuse is
// continued by whoever sent it, and the prompt comes back with echo still off. Either way the
// password typed then does not show.
NAMESPACE_TEST_F(PromptStopTest, LoginsOwnSessionComesBackWithEchoOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    const char* name;
    int sig;
    std::string key;  // typed to stop it; empty: the signal is sent to the prompt
  };
  const Row rows[] = {{"typed ^Z", SIGTSTP, "\x1a"},
                      {"kill -TSTP", SIGTSTP, ""},
                      {"kill -STOP, then -CONT", SIGSTOP, ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    const std::vector<std::string> args = {"login", "alice"};

    std::string stuck;
    std::string afterStop;
    test::threadWorkBegins();
    std::thread person([&] {
      pid_t job = 0;
      pid_t prompter = 0;
      [&] {
        job = shell.awaitJob();
        if (job <= 0) return void(stuck = "job");
        if (!pty.awaitShown("Password: ")) return void(stuck = "prompt");
        if (!test::waitUntil([&] { return (prompter = loginPrompter(job)) > 0; }))
          return void(stuck = "own session");
        if (!test::waitUntil([&] { return !pty.echoes(); })) return void(stuck = "echo off");
        // The guard stands; the stop key is ignored at the prompt.
        if (!test::waitForSignalCaught(prompter, SIGCONT) ||
            !test::procStatusHasSignal(prompter, "SigIgn", SIGTSTP))
          return void(stuck = "stop handlers");
        pty.consumeShown();
        const size_t stopAt = pty.shown().size();
        if (!r.key.empty() ? !pty.type(r.key) : kill(prompter, r.sig) != 0)
          return void(stuck = "stopping");
        if (r.sig == SIGSTOP) {
          if (!test::waitUntil([&] { return stoppedNow(prompter); })) return void(stuck = "stop");
          if (pty.echoes()) return void(stuck = "echo while stopped");
          if (kill(prompter, SIGCONT) != 0) return void(stuck = "continue");
        }
        if (r.sig == SIGSTOP && !pty.awaitShown("Password: ")) return void(stuck = "prompt again");
        if (pty.echoes()) return void(stuck = "echo on again");
        if (!pty.type("hunter22\n") || !pty.awaitShown("Login incorrect\r\nPassword: "))
          return void(stuck = "second prompt");
        if (!pty.type("\x04")) return void(stuck = "typing");
        std::optional<test::JobControlShell::Stop> end = shell.awaitStop();
        afterStop = pty.shown().substr(stopAt);
        // The shell hears only of its job: no stop, then the end.
        if (!end || end->sig != 0) return void(stuck = "end");
      }();
      if (!stuck.empty()) {
        if (prompter > 0) kill(prompter, SIGKILL);
        if (job > 0) kill(-job, SIGKILL);
      }
      test::threadWorkEnds();
    });
    std::optional<test::RunResult> got = runUnderShell(shell, args, person);
    if (!got) return;
    EXPECT_EQ(stuck, "") << *got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got->status, 1) << *got << pty.shown();
    EXPECT_EQ(afterStop.find("hunter22"), std::string::npos) << afterStop;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
