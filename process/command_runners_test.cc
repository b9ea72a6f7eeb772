// env, which and xargs, and the pieces behind them. The command-line tests
// put the build's applet links first in PATH, so the programs env and xargs
// start ("echo", "sh", "env") are kez's own.
#include "process/command_runners.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frame/lines.h"
#include "frame/paths.h"
#include "process/process_applets.h"
#include "tests/cli.h"
#include "tests/test_kind.h"
#include "tests/xargs_reference.h"

namespace kez {
namespace {

using test::Case;
using test::RunOptions;
using test::RunResult;

// ---- the pieces ----

TEST(SplitXargsInput, Words) {
  struct Row {
    std::string in;
    std::vector<std::string> items;
  };
  // Each row covers a joining or ending rule: quoted and bare parts next to each other form one
  // item ("a\"b c\"d" gives "ab cd"), an empty pair of quotes is an item, and a carriage return is
  // ordinary data.
  const std::vector<Row> rows = {
      {"a\"b c\"d 'e f'", {"ab cd", "e f"}},
      {"  a\t\tb\n\nc  ", {"a", "b", "c"}},
      {"'' \"\" x''", {"", "", "x"}},
      {"a\\ b \\'c \\\\ \\\nd", {"a b", "'c", "\\", "\nd"}},
      {"end\\", {"end\\"}},
      {"'a\\b\nc' x\r", {"a\\b\nc", "x\r"}},
      {"", {}},
  };
  for (const Row& r : rows) {
    Result<std::vector<std::string>> got = splitXargsInput(r.in);
    EXPECT_TRUE(got.ok()) << r.in;
    EXPECT_EQ(got.value, r.items) << r.in;
  }
  // The message names the quote left open. In the second text the single quote is data inside the
  // double one, so the double quote is the one reported.
  EXPECT_EQ(splitXargsInput("a 'b").err.str(),
            "unterminated ' quote in input; use -0 for data that contains them");
  EXPECT_EQ(splitXargsInput("\"a'").err.str(),
            "unterminated \" quote in input; use -0 for data that contains them");
}

// Compares the splitter with the plain reader of tests/xargs_reference.h on short random texts.
// The fixed seed makes a failing round come back on the next run.
TEST(SplitXargsInput, MatchesByteByByteReading) {
  std::mt19937 rng(7);
  // A small alphabet of mostly special bytes makes quotes, escapes and blanks meet often within at
  // most 39 characters.
  const std::string alphabet = "ab \t\n'\"\\\r";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 40, 'x');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> want;
    bool ok = test::plainXargsSplit(text, &want);
    Result<std::vector<std::string>> got = splitXargsInput(text);
    ASSERT_EQ(ok, got.ok()) << text;
    // For a text with an open quote only the failure is compared, not the items found before it.
    if (ok) {
      ASSERT_EQ(want, got.value) << text;
    }
  }
}

// The items of a whole text the plain way, for each way of cutting.
bool plainItems(XargsSplitter::Mode mode, std::string_view text, std::vector<std::string>* items) {
  // Only the words way can fail, so the other two ways return true. Trimming is asked for with
  // lines and not with zero bytes.
  if (mode == XargsSplitter::Mode::kWords) return test::plainXargsSplit(text, items);
  const bool lines = mode == XargsSplitter::Mode::kLines;
  test::plainXargsPieces(text, lines ? '\n' : '\0', lines, items);
  return true;
}

// Fed in blocks cut anywhere (inside a quote, right after a backslash, in
// a run of blanks), the splitter gives the items of the whole text.
TEST(XargsSplitter, BlocksCutAnywhereGiveTheWholeTextsItems) {
  std::mt19937 rng(11);
  // The zero byte is appended as a string of its own, because one inside a literal would end a
  // plain conversion to std::string. It matters to the null way and is data to the others.
  const std::string alphabet = std::string("ab \t\n'\"\\\r", 9) + std::string(1, '\0');
  for (XargsSplitter::Mode mode :
       {XargsSplitter::Mode::kWords, XargsSplitter::Mode::kLines, XargsSplitter::Mode::kNull}) {
    for (int round = 0; round < 20000; ++round) {
      std::string text(rng() % 40, 'x');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      std::vector<std::string> want, got;
      const bool ok = plainItems(mode, text, &want);
      XargsSplitter splitter(mode);
      // The items are copied here, since a view given to the sink lasts only until the sink
      // returns.
      const XargsSplitter::Sink keep = [&](std::string_view item) { got.emplace_back(item); };
      for (size_t at = 0; at < text.size();) {
        // Blocks are 0 to 4 bytes long. An empty block does not move the loop on but checks that
        // feeding nothing changes nothing, for instance between a backslash and the byte it takes.
        const size_t n = std::min<size_t>(text.size() - at, rng() % 5);
        splitter.feed(std::string_view(text).substr(at, n), keep);
        at += n;
      }
      Error err = splitter.finish(keep);
      // An Error tests true when it holds a failure, so !err has to agree with the reference's
      // success. The text is printed with its control bytes escaped, so that a failing one can be
      // read.
      ASSERT_EQ(ok, !err) << static_cast<int>(mode) << " " << testing::PrintToString(text);
      if (ok) {
        ASSERT_EQ(want, got) << static_cast<int>(mode) << " " << testing::PrintToString(text);
      }
    }
  }
}

TEST(OptionArgument, Forms) {
  struct Row {
    Args args;
    bool ok;
    std::string value;
    size_t next;
  };
  // next is 2 when the value was an argument of its own and 1 when it was attached. "--max-args="
  // is a match with an empty value, while "--max-args" as the last word is no match.
  const std::vector<Row> rows = {
      {{"-n", "5", "x"}, true, "5", 2},  {{"-n5"}, true, "5", 1},
      {{"--max-args=7"}, true, "7", 1},  {{"--max-args", "7"}, true, "7", 2},
      {{"--max-args="}, true, "", 1},    {{"-n"}, false, "", 0},
      {{"--max-args"}, false, "", 0},    {{"--max-args7"}, false, "", 0},
      {{"--max-argsx=1"}, false, "", 0},
  };
  for (const Row& r : rows) {
    OptionArgumentResult got = optionArgument(r.args, 0, "-n", "--max-args");
    EXPECT_EQ(got.ok, r.ok) << r.args[0];
    // After a failed match only ok has a meaning, so value and next are not compared.
    if (!r.ok) continue;
    EXPECT_EQ(got.value, r.value) << r.args[0];
    EXPECT_EQ(got.next, r.next) << r.args[0];
  }
}

TEST(SetEnvironment, ReplacesEveryEntryOfTheName) {
  std::vector<std::string> list = {"A=1", "AB=2", "A=3", "A", "=x"};
  // The name ends at the first "=", so "A=4=5" replaces "A=1" and "A=3" with one entry at the end.
  // "AB=2" and the bare "A" are entries of other kinds and stay.
  setEnvironment(list, "A=4=5");
  EXPECT_EQ(list, (std::vector<std::string>{"AB=2", "A", "=x", "A=4=5"}));
  // An empty name is handled like any other: "=y" replaces "=x" and nothing else.
  setEnvironment(list, "=y");
  EXPECT_EQ(list, (std::vector<std::string>{"AB=2", "A", "A=4=5", "=y"}));
  removeEnvironment(list, "AB");
  EXPECT_EQ(list, (std::vector<std::string>{"A", "A=4=5", "=y"}));
}

// ---- the applets ----

std::string appletDir() { return dirName(test::kezBinary()) + "/applets"; }

// This test program: with KEZ_SH_HELPER=kill in its environment it ends
// itself by SIGKILL as soon as it starts (the hook lives in sh_test.cc,
// part of the same program).
std::string helperPath() {
  // readlink writes no terminating zero, so the string is built from the count it returns. A
  // failure gives an empty path.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Fixture for the tests in which env or xargs starts programs; runners() wraps a test's options
// with the environment they need.
class Runners : public test::CliTest {
 protected:
  // kez's applet links first in PATH. In the sanitizer build the applets
  // started keep the seccomp filter, under which no leak check can run.
  RunOptions runners(RunOptions o = {}) const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", appletDir() + ":/usr/bin:/bin"}};
    if (!test::staticBuild()) {
      const char* asan = getenv("ASAN_OPTIONS");
      env.emplace_back("ASAN_OPTIONS",
                       std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    }
    // The test's own variables follow the common ones, and the joined list then replaces o.env, so
    // nothing the caller set is lost.
    env.insert(env.end(), o.env.begin(), o.env.end());
    o.env = std::move(env);
    return o;
  }
};

CLI_TEST_F(Runners, Env) {
  // Ends the message for an unknown option. A missing value for -u gives status 125 as well but no
  // text at all, as the rows below show.
  const std::string usage = "Try 'env --help' for more information.\n";
  checkCases(
      {
          {{"env", "-i", "A=1"}, "", "A=1\n", "", 0},
          {{"env", "-i"}, "", "", "", 0},
          {{"env", "-i", "A=1", "B==", "env"}, "", "A=1\nB==\n", "", 0},
          {{"env", "--ignore-environment", "-u", "X", "=x", "A=1", "A=2"}, "", "=x\nA=2\n", "", 0},
          {{"env", "-i", "--", "A=1"}, "", "A=1\n", "", 0},
          {{"env", "-i", "PATH=/nonexistent", "env"}, "", "PATH=/nonexistent\n", "", 0},
          {{"env", "-i", "sh", "-c", "exit 3"}, "", "", "", 3},
          {{"env", "-x"}, "", "", "env: unrecognized option '-x'\n" + usage, 125},
          {{"env", "--unset=A"}, "", "", "env: unrecognized option '--unset=A'\n" + usage, 125},
          {{"env", "-u"}, "", "", "", 125},
          {{"env", "-i", "--unset"}, "", "", "", 125},
          {{"env", "nosuch_zz"},
           "",
           "",
           "env: exec: \"nosuch_zz\": executable file not found in $PATH\n",
           127},
          {{"env", "/etc/passwd"}, "", "", "env: fork/exec /etc/passwd: permission denied\n", 127},
          {{"env", "./missing"},
           "",
           "",
           "env: fork/exec ./missing: no such file or directory\n",
           127},
          {{"env", "A=1", "-u", "A", "cmd"},
           "",
           "",
           "env: exec: \"-u\": executable file not found in $PATH\n",
           127},
          {{"env", "-i", "-"},
           "",
           "",
           "env: exec: \"-\": executable file not found in $PATH\n",
           127},
          {{"env", "sh", "--help"}, "", std::string(kEnvHelp) + "\n", "", 0},
      },
      runners());

  // This part keeps the inherited environment, whose full content the test cannot know, so it
  // looks for single entries instead of comparing the whole output.
  RunOptions o = runners();
  o.env.emplace_back("GONE", "1");
  o.env.emplace_back("KEPT", "x=y");
  RunResult all = run("env", {"-u", "GONE", "NEW=2"}, o);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out.find("GONE="), std::string::npos) << all.out;
  // The newline in front makes sure that the entry begins a line and is not the tail of a longer
  // one.
  EXPECT_NE(all.out.find("\nKEPT=x=y\n"), std::string::npos) << all.out;
  // An assignment is appended, so NEW comes last in the listing.
  EXPECT_TRUE(all.out.ends_with("\nNEW=2\n")) << all.out;

  // A program ended by a signal: 255.
  EXPECT_EQ(kez({"env", "KEZ_SH_HELPER=kill", helperPath()}, runners()).status, 255);
}

CLI_TEST_F(Runners, WriteErrors) {
  // Standard output is a full device here. The two applets differ in the status for the same write
  // error: 125 for env, 1 for which.
  RunResult env = test::runToFull(dir(), {"env"});
  EXPECT_EQ(env.status, 125);
  EXPECT_EQ(env.err, "env: write error: write /dev/stdout: no space left on device\n");
  RunResult which = test::runToFull(dir(), {"which", "sh"});
  EXPECT_EQ(which.status, 1);
  EXPECT_EQ(which.err, "which: write error: write /dev/stdout: no space left on device\n");
}

CLI_TEST_F(Runners, Which) {
  // w1/q is a directory, so that a name found in PATH can still be refused for not being a file.
  for (const char* d : {"w1", "w2", "w1/q"}) makeDir(d);
  writeFile("w1/p", "", 0755);
  // The modes 0755, 0700 and 0711 count as executable, and 0644 does not: one execute bit is
  // enough.
  writeFile("w2/p", "", 0700);
  writeFile("w2/plain", "", 0644);
  writeFile("p", "", 0711);
  const std::string w1 = path("w1"), w2 = path("w2");

  RunOptions fromRoot;
  fromRoot.cwd = "/";
  // The colon before the slashes separates two entries, the second being w2 with extra slashes and
  // a "..". The expected output shows that the printed path is the tidied one.
  fromRoot.env = {{"PATH", w1 + "://" + w2 + "/../w2"}};
  checkCases({{{"which", "-a", "p"}, "", w1 + "/p\n" + w2 + "/p\n", "", 0}}, fromRoot);

  RunOptions o;
  // The empty first entry means the current directory and prints "p" without a prefix; "w1/../w2"
  // comes out as "w2/p" and "./w1" as "w1/p". Names that contain a slash skip the search and are
  // printed as typed, as ".//w2/p" shows.
  o.env = {{"PATH", ":w1/../w2:" + w1 + ":./w1"}};
  checkCases(
      {
          {{"which", "-a", "p"}, "", "p\nw2/p\n" + w1 + "/p\nw1/p\n", "", 0},
          {{"which", "p"}, "", "p\n", "", 0},
          {{"which", "q"}, "", "", "", 1},
          {{"which", "-a", "plain"}, "", "", "", 1},
          {{"which", "w1/p", ".//w2/p", "w1/q", "w2/plain"}, "", "w1/p\n.//w2/p\n", "", 1},
          {{"which", "p", "-a"}, "", "p\n", "which: unrecognized option '-a'\n", 0},
          {{"which", "-a", "-a", "--", "-"}, "", "", "which: unrecognized option '-a'\n", 1},
          {{"which", "--", "-a", "p"}, "", "p\n", "", 1},
          {{"which", "nosuch", "p"}, "", "p\n", "", 1},
          {{"which"}, "", "", "which: missing command name\n", 1},
          {{"which", "-a"}, "", "", "which: missing command name\n", 1},
      },
      o);
  // An empty PATH has no entries at all, unlike an empty entry inside a longer one, so the p in
  // the current directory is not found.
  o.env = {{"PATH", ""}};
  checkCases({{{"which", "p"}, "", "", "", 1}}, o);
}

CLI_TEST_F(Runners, XargsItemsAndBatches) {
  // Output lines show the batches, since each echo prints one. "--max-args=2" with five items
  // gives three lines, and of two counts the last is used. Empty input still runs the command
  // once, unless -r or --no-run-if-empty is given. Under -I quotes and inner blanks are data, and
  // the replacement also applies to the command's own name.
  checkCases(
      {
          {{"xargs", "-n", "2", "echo"}, "a b\nc", "a b\nc\n", "", 0},
          {{"xargs", "-n", "1", "echo"}, "a\"b c\"d 'e f'", "ab cd\ne f\n", "", 0},
          {{"xargs", "echo"}, "'' x a\\ b end\\", " x a b end\\\n", "", 0},
          {{"xargs", "-0", "-n1", "echo"}, std::string("a\0\0b", 4), "a\nb\n", "", 0},
          {{"xargs", "--null"}, std::string("a 'b\0c\0", 7), "a 'b c\n", "", 0},
          {{"xargs", "-I", "{}", "echo", "x{}y"}, " a \nb\n", "xay\nxby\n", "", 0},
          {{"xargs", "-I{}", "echo", "{}{}", "-"}, "\t'q\" \n\n", "'q\"'q\" -\n", "", 0},
          {{"xargs", "--replace=C", "C", "hi"}, "echo\n", "hi\n", "", 0},
          {{"xargs", "-I", "{}", "echo", "x{}y"}, "", "xy\n", "", 0},
          {{"xargs"}, "", "\n", "", 0},
          {{"xargs"}, "a\r\nb", "a\r b\n", "", 0},
          {{"xargs", "-r", "echo", "x"}, " \n", "", "", 0},
          {{"xargs", "--no-run-if-empty", "-0"}, "", "", "", 0},
          {{"xargs", "--max-args=2"}, "1 2 3 4 5", "1 2\n3 4\n5\n", "", 0},
          {{"xargs", "--max-args", "+3"}, "1 2 3 4 5", "1 2 3\n4 5\n", "", 0},
          {{"xargs", "-n", "2", "-n1"}, "1 2", "1\n2\n", "", 0},
          {{"xargs", "--", "echo", "-n", "x"}, "", "x", "", 0},
          {{"xargs", "grep", "--help"}, "", std::string(kXargsHelp) + "\n", "", 0},
          {{"xargs", "echo"},
           "a 'b",
           "",
           "xargs: unterminated ' quote in input; use -0 for data that contains them\n",
           1},
      },
      runners());
}

// Items beyond what one command line holds run in several batches, in
// order, each within -n when given.
CLI_TEST_F(Runners, XargsSplitsWhatOneCommandLineCannotHold) {
  // Builds the same items twice: one to a line as input, and each followed by a space as the text
  // that the joined batches must give back.
  std::string input, words;
  for (int k = 0; k < 200000; ++k) {
    std::string item = "item-with-some-length-" + std::to_string(k);
    input += item + "\n";
    words += item + " ";
  }
  struct Row {
    std::vector<std::string> args;
    size_t most;  // 0: no bound from -n
    int status;
  };
  const std::vector<Row> rows = {
      {{"xargs", "echo"}, 0, 0},
      {{"xargs", "-n", "70000", "echo"}, 70000, 0},
  };
  for (const Row& r : rows) {
    RunOptions o = runners();
    o.in = input;
    RunResult got = kez(r.args, o);
    EXPECT_EQ(got.status, r.status) << got;
    EXPECT_EQ(got.err, "");
    std::string joined;
    size_t batches = 0;
    // Each output line is one run of echo. Joining the lines again checks that no item was lost,
    // repeated or moved between batches.
    forEachLine(got.out, [&](std::string_view line) {
      ++batches;
      joined.append(line).push_back(' ');
      if (r.most > 0) {
        // Items hold no spaces, so a line with k spaces has k + 1 items.
        EXPECT_LE(static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) + 1, r.most);
      }
    });
    EXPECT_GT(batches, 1u) << r.args.back();
    // Compared as a plain truth value, because a failing EXPECT_EQ would print both texts, which
    // are several megabytes long.
    EXPECT_TRUE(joined == words) << r.args.back();
  }
}

CLI_TEST_F(Runners, XargsOptionErrorsAndStatus) {
  const std::string notFound = "xargs: exec: \"nosuch_zz\": executable file not found in $PATH\n";
  // A count must be positive: 0, -1, a word and a missing value are all refused before anything
  // runs. A later success does not hide a failure, so runs ending 3, 0, 5, 0 give status 5. A
  // program that is not found does not stop the batches, hence the message twice for two items.
  checkCases(
      {
          {{"xargs", "-n", "0", "echo"}, "a", "", "xargs: invalid argument count \"0\"\n", 1},
          {{"xargs", "-n"}, "a", "", "xargs: invalid argument count \"\"\n", 1},
          {{"xargs", "-nx"}, "a", "", "xargs: invalid argument count \"x\"\n", 1},
          {{"xargs", "-n", "-1"}, "a", "", "xargs: invalid argument count \"-1\"\n", 1},
          {{"xargs", "--max-args7"}, "a", "", "xargs: invalid argument count \"\"\n", 1},
          {{"xargs", "-I", "", "echo"}, "a", "", "xargs: option requires an argument -- 'I'\n", 1},
          {{"xargs", "-I"}, "a", "", "xargs: option requires an argument -- 'I'\n", 1},
          {{"xargs", "--replace="}, "a", "", "xargs: option requires an argument -- 'I'\n", 1},
          {{"xargs", "-n", "1", "sh", "-c", "exit $1"}, "3\n0\n", "", "", 3},
          {{"xargs", "-n", "1", "sh", "-c", "exit $1"}, "3\n0\n5\n0\n", "", "", 5},
          {{"xargs", "-n", "1", "nosuch_zz"}, "a\nb\n", "", notFound + notFound, 127},
          {{"xargs", "-0r"},
           "a\n",
           "",
           "xargs: exec: \"-0r\": executable file not found in $PATH\n",
           127},
          {{"xargs", "./nosuch"},
           "",
           "",
           "xargs: fork/exec ./nosuch: no such file or directory\n",
           127},
      },
      runners());

  // The variable passes through xargs to the program it starts, which then kills itself; for xargs
  // that end counts as status 255.
  RunOptions killed = runners();
  killed.env.emplace_back("KEZ_SH_HELPER", "kill");
  EXPECT_EQ(kez({"xargs", "-n", "1", helperPath()}, killed).status, 255);
}

// One start rule for every runner: a text file without an interpreter line
// runs in kez's shell with its path as $0 and the runner's arguments after
// it; a binary file keeps the system's refusal, with each runner's status
// for a program it could not start.
CLI_TEST_F(Runners, EveryRunnerRunsScriptsWithoutInterpreterLine) {
  // The script prints its own path, two arguments and the variable, so that each row shows what
  // its runner passed on. Missing arguments leave their blanks in the output, as in "ran ./script
  // a  []".
  writeFile("script", "echo ran $0 $1 $2 [$KEZ_RUNNER]\nexit 3\n", 0755);
  // The explicit length keeps the zero bytes, at which a plain conversion would stop. The literal
  // is split because the hex escape would otherwise take in the E that follows it.
  writeFile("binary",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\x03\0>\0\n",
                        15),
            0755);
  const std::string refused = ": fork/exec ./binary: exec format error\n";
  RunOptions o = runners();
  // Status 3 is the script's own, passed on unchanged. For the refused binary env, xargs and init
  // give 127, while timeout and sh give 126.
  checkCases(
      {
          {{"env", "KEZ_RUNNER=env", "./script", "a", "b"}, "", "ran ./script a b [env]\n", "", 3},
          {{"xargs", "./script"}, "x y", "ran ./script x y []\n", "", 3},
          {{"xargs", "-n", "1", "./script"},
           "x y",
           "ran ./script x  []\nran ./script y  []\n",
           "",
           3},
          {{"xargs", "-0", "-I", "{}", "./script", "{}"}, "one", "ran ./script one  []\n", "", 3},
          {{"timeout", "60", "./script", "a"}, "", "ran ./script a  []\n", "", 3},
          {{"init", "./script", "a"}, "", "ran ./script a  []\n", "", 3},
          {{"sh", "-c", "./script a; echo $?"}, "", "ran ./script a  []\n3\n", "", 0},
          {{"env", "./binary"}, "", "", "env" + refused, 127},
          {{"xargs", "./binary"}, "x", "", "xargs" + refused, 127},
          {{"timeout", "5", "./binary"}, "", "", "timeout" + refused, 126},
          {{"init", "./binary"}, "", "", "init" + refused, 127},
          {{"sh", "-c", "./binary"}, "", "", "sh: ./binary: Exec format error\n", 126},
      },
      o);
}

// xargs runs a command line as soon as it is full: a feeder that writes
// one full line and then waits until its command has run goes on, in every
// way of cutting the input and for a line filled by its -n count or by what
// one command line holds. The feeder waits on a named pipe that every
// command writes to (held open both ways by the script, so no writer
// blocks); an xargs that waits for the end of its input never runs one, and
// the run meets the harness's limit.
CLI_TEST_F(Runners, XargsRunsEachLineAsSoonAsItIsFull) {
  std::string many;
  for (int k = 0; k < 200000; ++k) many += "item-with-some-length-" + std::to_string(k) + "\n";
  writeFile("many", many);
  // The word sh after the script fills $0, so the first item becomes $1 and names the file to
  // create. The echo into the pipe then lets the feeder go on.
  const std::string said = "/bin/sh -c ': > \"$1\"; echo >> fifo' sh";
  struct Row {
    std::string xargs, first;
  };
  // The first three rows fill a line by count or by replacement. The last gives no count and feeds
  // the large file, so only the size limit of one command line can set off the first run.
  const std::vector<Row> rows = {
      {"-n 2 " + said, "printf 'ran x\\n'"},
      {"-0 -n 1 " + said, "printf 'ran\\0'"},
      {"-I {} " + said + " {}", "printf 'ran\\n'"},
      {"/bin/sh -c ': > ran; echo >> fifo'", "cat many"},
  };
  for (const Row& row : rows) {
    // Both leftovers have to go: an old "ran" would satisfy the check without any run, and mkfifo
    // fails on a name that exists.
    std::remove(path("ran").c_str());
    std::remove(path("fifo").c_str());
    RunResult r = test::shellRun(
        dir(), "export PATH=\"" + appletDir() + ":$PATH\"\nmkfifo fifo && exec 3<>fifo\n{ " +
                   row.first + "; read -r line <&3; echo last; } | \"$0\" xargs " + row.xargs +
                   " > /dev/null\necho status $?\n");
    // The status printed is that of xargs, the last command of the pipeline. It must be 0 with
    // nothing on standard error.
    EXPECT_EQ(r, (RunResult{"status 0\n", "", 0})) << row.xargs;
    EXPECT_TRUE(exists("ran")) << row.xargs;
  }
}

// Memory holds one command line, not the input.
CLI_TEST_F(Runners, XargsMemoryIsBoundByOneLine) {
  if (!test::staticBuild()) GTEST_SKIP() << "the sanitizers' memory is no measure";
  {
    // The block frees this text of about 23 MB before the measured run starts.
    std::string numbers;
    for (int k = 1; k <= 3000000; ++k) numbers += std::to_string(k) + "\n";
    writeFile("numbers", numbers);
  }
  const std::string input = path("numbers");
  std::vector<std::string> argv = {test::kezBinary()};
  for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
  for (std::string a : {"xargs", "true"}) argv.push_back(a);
  // The function only prints its measurement; the checks are made afterwards on the output it
  // returns. Status 125 stands for a failed preparation.
  RunResult r = test::runFunction([&] {
    int in = open(input.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) return 125;
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    // execv needs a null pointer after the last word. The pointers refer to the strings in argv,
    // which outlive the call.
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execv(a[0], a.data());
      // _exit leaves without flushing the output buffers copied from the parent by fork, so
      // nothing in them is written twice.
      _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    // wait4 reports the resources of this one child along with its status, so earlier children do
    // not count.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 125;
    // Linux gives ru_maxrss in KiB, so dividing by 1024 makes it MiB.
    printf("status %d, at most %ld MiB\n", status, ru.ru_maxrss / 1024);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r;
  long mib = -1;
  // The pattern contains "status 0", so a run that failed or was killed does not match and mib is
  // never judged.
  ASSERT_EQ(sscanf(r.out.c_str(), "status 0, at most %ld MiB", &mib), 1) << r;
  // About 2 MiB for the program and about 3 for one full line; the whole
  // input held would take over 100.
  EXPECT_LE(mib, 16) << r;
}

CLI_TEST_F(Runners, XargsRefusesInputBeyondTheLimit) {
  int fd = open(path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // One byte beyond 1 GiB, made by length alone: the file is a hole that reads as zero bytes and
  // needs hardly any disk space. With no blank or newline in it, no item ends before the limit is
  // reached.
  ASSERT_EQ(ftruncate(fd, (off_t{1} << 30) + 1), 0);
  close(fd);
  RunResult r = test::shellRun(dir(), "\"$0\" xargs -n 1 touch ran < big");
  EXPECT_EQ(r.err, "xargs: input exceeds the 1 GiB limit\n");
  EXPECT_EQ(r.status, 1);
  // touch would create this file if even one command had run.
  EXPECT_FALSE(exists("ran"));
  // An input that cannot be read fails quietly.
  RunResult dirInput = test::shellRun(dir(), "\"$0\" xargs touch ran < .");
  // Opening the directory for input works and only reading it fails. The run then ends with status
  // 1 and no message, and touch is not started.
  EXPECT_EQ(dirInput, (RunResult{"", "", 1}));
  EXPECT_FALSE(exists("ran"));
}

}  // namespace
}  // namespace kez
