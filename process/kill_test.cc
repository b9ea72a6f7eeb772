#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "frame/quote.h"
#include "process/signal_tools.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunResult;

TEST(KillOptions, SignalsAndOperands) {
  const struct {
    Args args;
    int sig;
    bool list;
    Args operands;
  } rows[] = {
      {{"1234"}, 15, false, {"1234"}},
      {{"-s", "9", "1"}, 9, false, {"1"}},
      {{"--signal", "sigkill", "1"}, 9, false, {"1"}},
      {{"-KILL", "-HUP", "1"}, 1, false, {"1"}},
      {{"-sigterm", "-0", "1"}, 0, false, {"1"}},
      {{"-9", "-1234"}, 9, false, {"-1234"}},
      {{"--", "-5"}, 15, false, {"-5"}},
      {{"-9", "-15"}, 15, false, {}},
      {{"--", "-128", "x"}, 15, false, {"-128", "x"}},
      {{"-s", "1", "-128"}, 1, false, {"-128"}},
      {{"1", "-128"}, 15, false, {"1", "-128"}},
      {{"-SIG128"}, 15, false, {"-SIG128"}},
      {{"-", "-9"}, 15, false, {"-", "-9"}},
      {{"-l", "-9", "x"}, 15, true, {"-9", "x"}},
      {{"-HUP", "--list"}, 1, true, {}},
      {{"1", "-9"}, 15, false, {"1", "-9"}},
  };
  // A dash and a number above 127 first is a mistyped signal, not a group.
  const struct {
    Args args;
    std::string err;
  } bad[] = {
      {{"-128", "x"}, "invalid signal \"128\""},
      {{"-999", "1"}, "invalid signal \"999\""},
      {{"-0999"}, "invalid signal \"0999\""},
      {{"-99999999999999999999"}, "invalid signal \"99999999999999999999\""},
  };
  for (const auto& b : bad) {
    Result<KillOptions> o = parseKillOptions(b.args);
    EXPECT_EQ(o.err.str(), b.err) << testing::PrintToString(b.args);
  }
  for (const auto& r : rows) {
    Result<KillOptions> o = parseKillOptions(r.args);
    ASSERT_TRUE(o.ok()) << testing::PrintToString(r.args) << o.err.str();
    EXPECT_EQ(o.value.sig, r.sig) << testing::PrintToString(r.args);
    EXPECT_EQ(o.value.list, r.list) << testing::PrintToString(r.args);
    EXPECT_EQ(o.value.operands, r.operands) << testing::PrintToString(r.args);
  }
}

class KillTest : public CliTest {};

CLI_TEST_F(KillTest, MessagesAndStatuses) {
  const std::string all =
      "ABRT ALRM CHLD CONT FPE HUP ILL INT KILL PIPE QUIT SEGV STOP TERM TSTP TTIN TTOU USR1 "
      "USR2\n";
  checkCases({
      {{"kill"}, "", "", "kill: missing process ID\n", 1},
      {{"kill", "-5"}, "", "", "kill: missing process ID\n", 1},
      {{"kill", "-s"}, "", "", "kill: -s requires a signal\n", 1},
      {{"kill", "--signal", "bus", "1"}, "", "", "kill: unknown signal \"BUS\"\n", 1},
      {{"kill", "abc"}, "", "", "kill: invalid process ID \"abc\"\n", 1},
      {{"kill", "-999", "2147483647"}, "", "", "kill: invalid signal \"999\"\n", 1},
      {{"kill", "2147483647"}, "", "", "kill: 2147483647: no such process\n", 1},
      // Every operand is tried; the first failure does not stop the rest.
      {{"kill", "-0", "x", "2147483647", "-", "99999999999999999999"},
       "",
       "",
       "kill: invalid process ID \"x\"\nkill: 2147483647: no such process\n"
       "kill: invalid process ID \"-\"\n"
       "kill: invalid process ID \"99999999999999999999\"\n",
       1},
      // Beyond 32 bits a number names no process, rather than process 1.
      {{"kill", "-0", "4294967297"}, "", "", "kill: 4294967297: no such process\n", 1},
      {{"kill", "-0", "--", "-4294967295"}, "", "", "kill: -4294967295: no such process\n", 1},
      {{"kill", "-l"}, "", all, "", 0},
      {{"kill", "--list"}, "", all, "", 0},
      {{"kill", "-l", "9"}, "", "KILL\n", "", 0},
      {{"kill", "-l", "sigterm"}, "", "TERM\n", "", 0},
      {{"kill", "-l", "64"}, "", "64\n", "", 0},
      {{"kill", "-l", "7"}, "", "7\n", "", 0},
      {{"kill", "-l", "200"}, "", "", "kill: unknown signal \"200\"\n", 1},
      {{"kill", "-l", "TERM", "KILL"}, "", "", "kill: too many arguments for -l\n", 1},
  });
  RunResult r = test::runToFull(dir(), {"kill", "-l"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_EQ(r.err.rfind("kill: write error: ", 0), 0u) << r;
}

// The test's own sleeping child, in a process group of its own when asked.
// Its pause outlives any test, however slow the machine: only a signal ends
// it.
pid_t startSleeper(bool ownGroup) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    execl(test::kezBinary().c_str(), "sleep", "1000", nullptr);
    _exit(127);
  }
  if (ownGroup) setpgid(pid, pid);  // whichever of the two runs first
  return pid;
}

int endStatus(pid_t pid) {
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid) return -1;
  return WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : WEXITSTATUS(ws);
}

CLI_TEST_F(KillTest, SignalsChildren) {
  const struct {
    std::vector<std::string> options;
    int status;
  } rows[] = {
      {{}, 128 + SIGTERM},          {{"-SIGKILL"}, 128 + SIGKILL},
      {{"-s", "9"}, 128 + SIGKILL}, {{"--signal", "usr1"}, 128 + SIGUSR1},
      {{"-HUP"}, 128 + SIGHUP},
  };
  for (const auto& row : rows) {
    pid_t child = startSleeper(false);
    ASSERT_GT(child, 0);
    Args args = {"kill"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(std::to_string(child));
    RunResult r = kez(args);
    if (r.status != 0) kill(child, SIGKILL);
    EXPECT_EQ(r, (RunResult{"", "", 0})) << testing::PrintToString(args);
    EXPECT_EQ(endStatus(child), row.status) << testing::PrintToString(args);
  }

  // A group is addressed by its negative number, after "--" or after a
  // signal option.
  const std::vector<std::string> groupForms[] = {{"--"}, {"-9"}, {"-s", "TERM"}};
  for (const auto& form : groupForms) {
    pid_t child = startSleeper(true);
    ASSERT_GT(child, 0);
    if (child <= 127) {
      kill(child, SIGKILL);
      endStatus(child);
      GTEST_SKIP() << "process group numbers here are too small to tell from signals";
    }
    Args args = {"kill"};
    args.insert(args.end(), form.begin(), form.end());
    std::string group = "-";
    group.append(std::to_string(child));
    args.push_back(group);
    RunResult r = kez(args);
    if (r.status != 0) kill(child, SIGKILL);
    EXPECT_EQ(r, (RunResult{"", "", 0})) << testing::PrintToString(args);
    EXPECT_EQ(endStatus(child), form == std::vector<std::string>{"-9"} ? 137 : 143)
        << testing::PrintToString(args);
  }

  // Without either, the number is a mistyped signal: nothing is sent, neither
  // to the group nor to the process named after it.
  pid_t child = startSleeper(true);
  ASSERT_GT(child, 0);
  const std::string number = std::to_string(child);
  std::string group = "-";
  group.append(number);
  RunResult r = kez({"kill", group, number});
  // A signal sent before this one would have decided how the child ends.
  kill(child, SIGKILL);
  EXPECT_EQ(endStatus(child), 128 + SIGKILL);
  EXPECT_EQ(r, (RunResult{"", "kill: invalid signal " + quote(number) + "\n", 1}));
}

}  // namespace
}  // namespace kez
