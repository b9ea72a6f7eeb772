#include <re2/re2.h>

#include <cstdlib>

#include "frame/paths.h"
#include "process/clock_runners.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

TEST(WatchInterval, ReadAndShown) {
  const struct {
    std::string_view text;
    int64_t ns;  // 0: the error below
    std::string_view error;
  } rows[] = {
      {"0.1", 100'000'000, ""},
      {"2", 2'000'000'000, ""},
      {"0x1p-1", 500'000'000, ""},
      {"1_000", 1'000'000'000'000, ""},
      {"9223372036", 9'223'372'036'000'000'000, ""},
      {"0.09", 0, "interval must be at least 0.1 seconds"},
      {"-5", 0, "interval must be at least 0.1 seconds"},
      {"", 0, "interval must be at least 0.1 seconds"},
      {"1s", 0, "interval must be at least 0.1 seconds"},
      {"1e400", 0, "interval must be at least 0.1 seconds"},
      {"nan", 0, "invalid interval \"nan\""},
      {"inf", 0, "invalid interval \"inf\""},
      {"1e10", 0, "invalid interval \"1e10\""},
  };
  for (const auto& r : rows) {
    Result<int64_t> v = parseWatchInterval(r.text);
    EXPECT_EQ(v.err.str(), r.error) << r.text;
    if (r.error.empty()) {
      EXPECT_EQ(v.value, r.ns) << r.text;
    }
  }
  const std::pair<int64_t, std::string_view> shown[] = {
      {2'000'000'000, "2s"}, {500'000'000, "0.5s"}, {10'000'000'000, "10s"},
      {100'000'000, "0.1s"}, {1, "0.000000001s"},   {1'234'500'000'000, "1234.5s"},
  };
  for (const auto& [ns, text] : shown) EXPECT_EQ(formatWatchInterval(ns), text) << ns;
}

TEST(WatchOptions, CommandAndInterval) {
  const struct {
    Args args;
    int64_t interval;
    bool noTitle;
    Args command;
  } rows[] = {
      {{"ls", "-t"}, 2'000'000'000, false, {"ls", "-t"}},
      {{"-t", "-n", "1", "-n0.5", "date"}, 500'000'000, true, {"date"}},
      {{"--interval=3", "--no-title", "--", "-x"}, 3'000'000'000, true, {"-x"}},
      {{"--interval", "0.1", "a", "-n", "5"}, 100'000'000, false, {"a", "-n", "5"}},
  };
  for (const auto& r : rows) {
    Result<WatchOptions> o = parseWatchOptions(r.args);
    ASSERT_TRUE(o.ok()) << o.err.str();
    EXPECT_EQ(o.value.interval, r.interval) << testing::PrintToString(r.args);
    EXPECT_EQ(o.value.noTitle, r.noTitle) << testing::PrintToString(r.args);
    EXPECT_EQ(o.value.command, r.command) << testing::PrintToString(r.args);
  }
}

class WatchTest : public CliTest {
 protected:
  // Runs a script that starts watch with the applet links first in PATH
  // (in the sanitizer build they run under the filter, where no leak check
  // can run at exit), waits until the file out has at least want lines
  // matching what, ends watch with SIGTERM and prints its status.
  RunResult watchUntil(const std::string& watchArgs, const std::string& what, int want) {
    const char* asan = getenv("ASAN_OPTIONS");
    std::string script =
        "export PATH=\"" + dirName(test::kezBinary()) + "/applets:$PATH\"\n" +
        "export ASAN_OPTIONS=\"" + std::string(asan ? asan : "") + ":detect_leaks=0\"\n" +
        // The loop reads both files before the background shell may have
        // made them (and they may hold an earlier run's lines).
        ": >out; : >err\n\"$0\" watch " + watchArgs + " >out 2>err &\n" +
        "p=$!\n"
        "until [ \"$(grep -c -e '" +
        what + "' out err | awk -F: '{n += $2} END {print n}')\" -ge " + std::to_string(want) +
        " ]; do sleep 0.02; done\n" + "kill $p\nwait $p\necho \"status $?\"\n";
    return test::shellRun(dir(), script);
  }
};

CLI_TEST_F(WatchTest, UsageErrors) {
  checkCases({
      {{"watch", "-n", "0.09", "date"},
       "",
       "",
       "watch: interval must be at least 0.1 seconds\n",
       1},
      {{"watch", "-n", "nan", "date"}, "", "", "watch: invalid interval \"nan\"\n", 1},
      {{"watch", "-n", "1e10", "date"}, "", "", "watch: invalid interval \"1e10\"\n", 1},
      {{"watch", "--interval=", "date"},
       "",
       "",
       "watch: interval must be at least 0.1 seconds\n",
       1},
      {{"watch", "-x", "ls"}, "", "", "watch: unsupported option \"-x\"\n", 1},
      {{"watch", "-", "ls"}, "", "", "watch: unsupported option \"-\"\n", 1},
      {{"watch", "-tn", "1", "ls"}, "", "", "watch: unsupported option \"-tn\"\n", 1},
      {{"watch"}, "", "", "watch: missing command\n", 1},
      {{"watch", "-t", "--"}, "", "", "watch: missing command\n", 1},
      {{"watch", "-n"}, "", "", "watch: option -n requires an argument\n", 1},
      {{"watch", "--interval"}, "", "", "watch: option --interval requires an argument\n", 1},
  });
}

CLI_TEST_F(WatchTest, RunsUntilTerminated) {
  // Plain runs: no title, no screen control, SIGTERM ends watch with 0.
  RunResult r = watchUntil("-t -n 0.1 echo hi", "hi", 3);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  std::string out = readFile("out");
  EXPECT_TRUE(RE2::FullMatch(out, "(hi\n){3,}")) << out;
  EXPECT_EQ(readFile("err"), "");

  // A failed run is reported and watch goes on.
  r = watchUntil("-t -n 0.1 sh -c 'exit 3'", "exit status", 2);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  EXPECT_TRUE(RE2::FullMatch(readFile("err"), "(watch: exit status 3\n){2,}")) << readFile("err");
  r = watchUntil("-t -n 0.1 nosuch_zz", "nosuch", 2);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  EXPECT_TRUE(RE2::FullMatch(
      readFile("err"), "(watch: exec: \"nosuch_zz\": executable file not found in \\$PATH\n){2,}"))
      << readFile("err");

  // The start rule of every runner: a text file without an interpreter
  // line runs in kez's shell; a binary file keeps the refusal.
  writeFile("script", "echo ran $0 $1\nexit 3\n", 0755);
  writeFile("binary",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\n",
                        10),
            0755);
  r = watchUntil("-t -n 0.1 ./script a", "exit status", 2);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  EXPECT_TRUE(RE2::FullMatch(readFile("out"), "(ran ./script a\n){2,}")) << readFile("out");
  EXPECT_TRUE(RE2::FullMatch(readFile("err"), "(watch: exit status 3\n){2,}")) << readFile("err");
  r = watchUntil("-t -n 0.1 ./binary", "format", 2);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  EXPECT_TRUE(RE2::FullMatch(readFile("err"), "(watch: Exec format error\n){2,}"))
      << readFile("err");

  // The title, and options after the command belong to it.
  makeDir("d");
  writeFile("d/old", "");
  writeFile("d/new", "");
  setMtime("d/old", 1000);
  setMtime("d/new", 2000);
  r = watchUntil("-n1 ls -t d", "old", 1);
  EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << r;
  out = readFile("out");
  EXPECT_TRUE(RE2::FullMatch(out,
                             "Every 1s: ls -t d\t[^\t\n]+\t[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                             "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n\nnew\nold\n(?s:.*)"))
      << out;
}

}  // namespace
}  // namespace kez
