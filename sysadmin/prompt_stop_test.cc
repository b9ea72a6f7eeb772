// The password prompts of login and passwd stopped and continued under a
// job-control shell, as a person does with ^Z (at an echo-off prompt the
// terminal still turns it into SIGTSTP), kill -TSTP or SIGSTOP, then fg:
// while stopped the terminal echoes for the shell, and after fg echo is off
// again, the prompt is printed again and the password typed then does not
// show.
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli.h"
#include "tests/job_control.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

const char kAliceHash[] =
    "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
    "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";

class PromptStopTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("etc");
    writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/:/bin/sh\n");
    writeFile("etc/shadow", std::string("root::19000:0:99999:7:::\nalice:") + kAliceHash +
                                ":19000:0:99999:7:::\n");
    writeFile("etc/group", "root:x:0:\n");
  }

  // Runs kez with args as the job of shell, in namespaces of its own with
  // the fixture's /etc, while the test's thread plays the person; the
  // terminal is read to its end once the shell is done.
  std::optional<test::RunResult> runUnderShell(test::JobControlShell& shell,
                                               const std::vector<std::string>& args) {
    const std::vector<std::string> argv = test::kezJobArgv(args);
    std::vector<std::string> env;
    for (const auto& [k, v] : withDefaults({}).env) env.push_back(k + "=" + v);
    const std::string etc = path("etc");
    test::RunOptions opts = withDefaults({});
    opts.timeoutSeconds = 600;
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS,
        [&]() -> int {
          if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return 120;
          if (sethostname("box", 3) != 0) return 121;
          return shell.run(test::kezBinary(), argv, env);
        },
        opts);
    shell.terminal().consumeShown();
    shell.terminal().closeSlave();
    return got;
  }
};

NAMESPACE_TEST_F(PromptStopTest, PromptComesBackWithEchoOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    std::vector<std::string> args;
    std::string prompt;
    int sig;
    std::string key;  // typed to stop it; empty: the signal is sent
    // After fg: what the password typed brings, and the keys then.
    std::string next;
    std::string then;
    int status;
  };
  const std::vector<Row> rows = {
      {{"passwd", "alice"},
       "New password: ",
       SIGTSTP,
       "\x1a",
       "Retype new password: ",
       "hunter22\n",
       0},
      {{"passwd", "alice"},
       "New password: ",
       SIGTSTP,
       "",
       "Retype new password: ",
       "hunter22\n",
       0},
      {{"passwd", "alice"},
       "New password: ",
       SIGSTOP,
       "",
       "Retype new password: ",
       "hunter22\n",
       0},
  };
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    writeFile("etc/shadow", shadow);
    SCOPED_TRACE(r.args[0] + " signal " + std::to_string(r.sig) + (r.key.empty() ? "" : " typed"));
    test::JobControlShell shell;
    ASSERT_TRUE(shell.ok());
    test::PseudoTerminal& pty = shell.terminal();
    const std::vector<std::string>& args = r.args;

    test::StopPlayer person(shell,
                            {.shown = r.prompt,
                             .sig = r.sig,
                             .stopKey = r.key,
                             .how = test::StopScenario::Continue::kForeground,
                             .modeBack = [](const termios& t) { return (t.c_lflag & ECHO) == 0; },
                             .key = "hunter22\n",
                             .answer = r.next,
                             .quit = r.then});
    std::optional<test::RunResult> got = runUnderShell(shell, args);
    const test::StopOutcome& seen = person.outcome();
    if (!got) return;
    EXPECT_EQ(seen.stuck, "") << *got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got->status, r.status) << *got << pty.shown();
    // SIGSTOP cannot be caught: only then does the prompt's echo-off stay.
    if (r.sig != SIGSTOP) {
      EXPECT_TRUE(seen.whileStopped.c_lflag & ECHO);
    }
    EXPECT_EQ(seen.shownFromFg.find("hunter22"), std::string::npos) << seen.shownFromFg;
    // passwd took the password typed after fg.
    if (r.args[0] == "passwd") {
      EXPECT_NE(readFile("etc/shadow"), shadow);
    }
    if (HasFailure()) return;
  }
}

// The process of login that prompts: the job itself, or the child it
// started so that a session of its own holds the terminal (0 while none).
pid_t loginPrompter(pid_t job) {
  std::ifstream f("/proc/" + std::to_string(job) + "/task/" + std::to_string(job) + "/children");
  pid_t child = 0;
  return f >> child ? child : 0;
}

bool stoppedNow(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// login typed at a job-control shell takes the terminal into a session of
// its own, which the shell's job control no longer reaches: a stop asked of
// its prompt (^Z, kill -TSTP) is dropped, as for any group no process of its
// session waits on, and a SIGSTOP that nothing can refuse is continued by
// whoever sent it. Either way the prompt comes back with echo still off and
// the password typed then does not show.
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
        if (!test::waitForSignalCaught(prompter, SIGTSTP) ||
            !test::waitForSignalCaught(prompter, SIGCONT))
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
        if (!pty.awaitShown("Password: ")) return void(stuck = "prompt again");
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
    std::optional<test::RunResult> got = runUnderShell(shell, args);
    person.join();
    if (!got) return;
    EXPECT_EQ(stuck, "") << *got << "\nshown:\n" << pty.shown();
    EXPECT_EQ(got->status, 1) << *got << pty.shown();
    EXPECT_EQ(afterStop.find("hunter22"), std::string::npos) << afterStop;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kez
