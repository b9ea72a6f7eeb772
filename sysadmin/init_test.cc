// init outside process 1: the command supervisor as a command line.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::RunResult;

class InitCommand : public test::CliTest {};

CLI_TEST_F(InitCommand, Supervisor) {
  checkCases({
      {{"init", "sh", "-c", "exit 3"}, "", "", "", 3},
      {{"init", "sh", "-c", "kill -TERM $$"}, "", "", "", 143},
      {{"init", "--", "sh", "-c", "echo \"$0\" \"$1\"", "-f", "--"}, "", "-f --\n", "", 0},
      {{"init"}, "echo from stdin; exit 4\n", "from stdin\n", "", 4},
      {{"init", "--"}, "echo from stdin\n", "from stdin\n", "", 0},
      {{"init", "/nonexistent/cmd"},
       "",
       "",
       "init: fork/exec /nonexistent/cmd: no such file or directory\n",
       127},
      {{"init", "no-such-command-here"},
       "",
       "",
       "init: exec: \"no-such-command-here\": executable file not found in $PATH\n",
       127},
      {{"init", "-f", "x"}, "", "", "init: inittab mode requires PID 1\n", 1},
      {{"init", "--inittab"}, "", "", "init: inittab mode requires PID 1\n", 1},
  });
}

// Processes whose process group is pgrp, zombies left out.
int membersOf(long pgrp) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    if (e.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    size_t paren = all.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(all.substr(paren + 2));
    std::string state;
    long ppid, group;
    rest >> state >> ppid >> group;
    if (group == pgrp && state != "Z") ++n;
  }
  return n;
}

// What the command leaves in its group is ended, even when it ignores
// SIGTERM. The leftover's pause outlasts the wait for its end, so it cannot
// end by itself in time, however slow the machine.
CLI_TEST_F(InitCommand, LeftoversOfTheGroupEnd) {
  RunResult r = kez({"init", "sh", "-c",
                     "echo $$ > group; (trap '' TERM; : > ready; exec sleep 1000) & "
                     "until [ -e ready ]; do sleep 0.01; done; exit 0"});
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  long group = std::stol(readFile("group"));
  EXPECT_TRUE(test::waitUntil([&] { return membersOf(group) == 0; }));
}

// SIGINT reaches a trap of the command; init returns with the command.
CLI_TEST_F(InitCommand, ForwardsSignals) {
  pid_t pid = start({"init", "sh", "-c",
                     "trap 'echo INT > got; exit 5' INT; touch ready; "
                     "while :; do sleep 1; done"});
  ASSERT_TRUE(test::waitUntil([&] { return exists("ready"); }));
  ASSERT_TRUE(test::waitForSignalCaught(pid, SIGINT));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(waitExit(pid), 5);
  EXPECT_EQ(readFile("got"), "INT\n");
}

}  // namespace
}  // namespace kez
