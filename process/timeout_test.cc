#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frame/paths.h"
#include "process/clock_runners.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunOptions;
using test::RunResult;

TEST(CommandDuration, Nanoseconds) {
  const struct {
    std::string_view text;
    int64_t ns;  // -1: "invalid duration"
  } rows[] = {
      {"0", 0},
      {"1e-10", 0},
      {"1.5", 1'500'000'000},
      {"2s", 2'000'000'000},
      {"1m", 60'000'000'000},
      {"1h", 3'600'000'000'000},
      {"1d", 86'400'000'000'000},
      {"0x1p1", 2'000'000'000},
      {"9223372036", 9'223'372'036'000'000'000},
      {"9223372037", -1},
      {"1e300d", -1},
      {"1x", -1},
      {"-1", -1},
      {"inf", -1},
      {"nan", -1},
      {"", -1},
      {"s", -1},
  };
  for (const auto& r : rows) {
    Result<int64_t> d = commandDuration(r.text);
    if (r.ns < 0) {
      EXPECT_EQ(d.err.str(), "invalid duration") << r.text;
    } else {
      EXPECT_TRUE(d.ok()) << r.text << ": " << d.err.str();
      EXPECT_EQ(d.value, r.ns) << r.text;
    }
  }
}

class TimeoutTest : public CliTest {
 protected:
  // The applet links first in PATH, so that the commands timeout starts
  // are kez's own; in the sanitizer build they run under the filter, where
  // no leak check can run at exit.
  RunOptions appletsFirst() const {
    const char* asan = getenv("ASAN_OPTIONS");
    return RunOptions{
        .env = {
            {"PATH", dirName(test::kezBinary()) +
                         "/applets:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}}};
  }
  // A command line of sleeps no other test starts, and its pattern. Their
  // pause outlasts every wait of the test, so only a signal ends them in
  // time, however slow the machine.
  std::string uniqueSleep() const { return "1037." + std::to_string(getpid()); }
  static std::string sleepPattern(const std::string& seconds) {
    return "^sleep 1037\\." + seconds.substr(5) + "$";
  }
  bool sleepsGone(const std::string& seconds) {
    return test::waitUntil([&] { return kez({"pgrep", "-f", sleepPattern(seconds)}).status == 1; });
  }
};

CLI_TEST_F(TimeoutTest, UsageAndStartErrors) {
  writeFile("plain", "not a program\n", 0644);
  checkCases(
      {
          {{"timeout", "-s", "foo", "1", "x"}, "", "", "timeout: unknown signal \"FOO\"\n", 125},
          {{"timeout", "-1", "x"}, "", "", "timeout: unsupported option \"-1\"\n", 125},
          {{"timeout", "-sKILL", "1", "x"},
           "",
           "",
           "timeout: unsupported option \"-sKILL\"\n",
           125},
          {{"timeout", "--signal=TERM", "1", "x"},
           "",
           "",
           "timeout: unsupported option \"--signal=TERM\"\n",
           125},
          {{"timeout", "-", "1", "x"}, "", "", "timeout: unsupported option \"-\"\n", 125},
          {{"timeout", "5"}, "", "", "timeout: missing duration or command\n", 125},
          {{"timeout", "--", "5"}, "", "", "timeout: missing duration or command\n", 125},
          {{"timeout", "-k"}, "", "", "timeout: -k requires an argument\n", 125},
          {{"timeout", "--signal"}, "", "", "timeout: --signal requires an argument\n", 125},
          {{"timeout", "-k", "1y", "1", "x"}, "", "", "timeout: invalid duration \"1y\"\n", 125},
          {{"timeout", "1x", "true"}, "", "", "timeout: invalid duration \"1x\"\n", 125},
          {{"timeout", "--", "-1", "true"}, "", "", "timeout: invalid duration \"-1\"\n", 125},
          {{"timeout", "5", "nosuch_zz"},
           "",
           "",
           "timeout: exec: \"nosuch_zz\": executable file not found in $PATH\n",
           127},
          {{"timeout", "5", "./plain"},
           "",
           "",
           "timeout: fork/exec ./plain: permission denied\n",
           126},
          {{"timeout", "5", "./none"},
           "",
           "",
           "timeout: fork/exec ./none: no such file or directory\n",
           127},
      },
      appletsFirst());
}

CLI_TEST_F(TimeoutTest, Statuses) {
  checkCases(
      {
          // A command that ends by itself gets a deadline it never meets.
          {{"timeout", "60", "true"}, "", "", "", 0},
          {{"timeout", "60", "false"}, "", "", "", 1},
          {{"timeout", "0", "true"}, "", "", "", 0},
          {{"timeout", "1e-10", "sh", "-c", "echo ran"}, "", "ran\n", "", 0},
          {{"timeout", "60", "sh", "-c", "exit 7"}, "", "", "", 7},
          {{"timeout", "60", "sh", "-c", "kill -9 $$"}, "", "", "", 255},
          // The sleeps outlast the test: only the deadline ends them.
          {{"timeout", "0.2", "sleep", "1000"}, "", "", "", 124},
          {{"timeout", "-s", "KILL", "0.2", "sleep", "1000"}, "", "", "", 124},
          {{"timeout", "-s", "0", "-k", "0.2", "0.2", "sleep", "1000"}, "", "", "", 124},
          // The command's own status does not count after the deadline.
          {{"timeout", "--signal", "usr1", "0.2", "sh", "-c", "sleep 1000; exit 0"},
           "",
           "",
           "",
           124},
          // A command that stops itself still ends at the deadline.
          {{"timeout", "0.2", "sh", "-c", "kill -STOP $$; exit 0"}, "", "", "", 124},
      },
      appletsFirst());
}

CLI_TEST_F(TimeoutTest, SignalsTheWholeGroup) {
  // At the deadline ...
  std::string seconds = uniqueSleep();
  RunResult r = kez({"timeout", "0.5", "sh", "-c", "sleep " + seconds + " | sleep " + seconds},
                    appletsFirst());
  EXPECT_EQ(r, (RunResult{"", "", 124})) << r;
  EXPECT_TRUE(sleepsGone(seconds));

  // ... and when timeout itself is told to end, once both sleeps run: it
  // ends as the signal would, after its command. (A deadline no slow
  // machine reaches before the test's signal.)
  pid_t pid = start({"timeout", "1000", "sh", "-c", "sleep " + seconds + " | sleep " + seconds},
                    appletsFirst());
  ASSERT_GT(pid, 0);
  std::string pattern = sleepPattern(seconds);
  bool running = test::waitUntil([&] {
    std::string out = kez({"pgrep", "-f", pattern}).out;
    return std::count(out.begin(), out.end(), '\n') == 2 && test::signalCaught(pid, SIGTERM);
  });
  kill(pid, SIGTERM);
  EXPECT_TRUE(running);
  EXPECT_EQ(waitExit(pid), 128 + SIGTERM);
  EXPECT_TRUE(sleepsGone(seconds));
}

// Every signal that would end timeout goes on to the command's group first,
// whoever sends it; timeout ends as that signal would once the command has
// ended, and nothing of the group runs on past it. The sleeps would outlive
// the test: only the signal ends them.
CLI_TEST_F(TimeoutTest, PassesOnEverySignalThatWouldEndIt) {
  // Not SIGPIPE: kez's own commands leave a sent one unanswered (they end by
  // it only on a write to a pipe without a reader).
  const int signals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGVTALRM, SIGPROF, SIGXCPU,
                         SIGSEGV, SIGINT,  SIGHUP,  SIGTERM, SIGRTMIN,  SIGRTMAX};
  const std::string seconds = "86400." + std::to_string(getpid());
  const std::string pattern = "^sleep 86400\\." + std::to_string(getpid()) + "$";
  auto sleeps = [&] {
    std::string out = kez({"pgrep", "-f", pattern}).out;
    return std::count(out.begin(), out.end(), '\n');
  };
  for (int sig : signals) {
    pid_t pid = start({"timeout", "60", "sh", "-c", "sleep " + seconds + " | sleep " + seconds},
                      appletsFirst());
    ASSERT_GT(pid, 0);
    bool running = test::waitUntil([&] { return sleeps() == 2 && test::signalCaught(pid, sig); });
    kill(pid, sig);
    EXPECT_TRUE(running) << strsignal(sig);
    EXPECT_EQ(waitExit(pid), 128 + sig) << strsignal(sig);
    EXPECT_TRUE(test::waitUntil([&] { return sleeps() == 0; })) << strsignal(sig);
    if (sleeps() != 0) {
      kez({"pkill", "-KILL", "-f", pattern});
      break;
    }
  }
}

}  // namespace
}  // namespace kez
