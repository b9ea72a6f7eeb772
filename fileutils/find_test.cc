/*
 * Runs the find applet on small trees built afresh for each test and compares its output, messages
 * and exit status with exact strings. The fixture lays out two trees, fd for walking and p for
 * names and sizes; tests add links, deep chains or closed directories when they need them. Tables
 * of cases go through checkCases, often with the working directory set inside a tree so that paths
 * come out short. Since whole listings are compared, in byte order, a new entry in either tree
 * changes the expected text of many cases.
 */
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

class FindTest : public CliTest {
 protected:
  // Names and sizes here are chosen as edge cases. Sub sorts ahead of the lower-case names, and
  // x.C beside y.c separates -name from -iname. ed stays empty for -empty, while e0 gives the same
  // test an empty file.
  void SetUp() override {
    CliTest::SetUp();
    makeDir("fd");
    writeFile("fd/a", "");
    makeDir("fd/b");
    writeFile("fd/b/c", "");
    makeDir("p");
    writeFile("p/e0", "");
    writeFile("p/s1", "x");
    // 512 and 513 bytes lie on either side of a block boundary, and 1025 is one byte past 1 KiB,
    // so a size that rounds the wrong way changes which files match.
    writeFile("p/s512", std::string(512, 'x'));
    writeFile("p/s513", std::string(513, 'x'));
    writeFile("p/k1025", std::string(1025, 'x'));
    makeDir("p/ed");
    makeDir("p/Sub");
    writeFile("p/Sub/x.C", "x");
    writeFile("p/Sub/y.c", "x");
  }
};

CLI_TEST_F(FindTest, WalkOrderPathsAndDepth) {
  RunOptions inFd;
  inFd.cwd = path("fd");
  // Start paths are cleaned before use: ".//b/../b/./c" becomes b/c, and entries under "." carry
  // no "./" prefix. A later depth option replaces an earlier one: after -mindepth 2, "+1" sets the
  // minimum to 1, and with -maxdepth 1 just a and b remain. A start path that can't be found costs
  // one message and status 1, but the paths after it are still walked.
  checkCases(
      {{{"find"}, "", ".\na\nb\nb/c\n", "", 0},
       {{"find", "."}, "", ".\na\nb\nb/c\n", "", 0},
       {{"find", "-maxdepth", "0"}, "", ".\n", "", 0},
       {{"find", "-mindepth", "1"}, "", "a\nb\nb/c\n", "", 0},
       {{"find", ".", "-maxdepth", "1", "-type", "d"}, "", ".\nb\n", "", 0},
       {{"find", "-mindepth", "2", "-mindepth", "+1", "-maxdepth", "1"}, "", "a\nb\n", "", 0},
       {{"find", "./b/"}, "", "b\nb/c\n", "", 0},
       {{"find", ".//b/../b/./c"}, "", "b/c\n", "", 0},
       {{"find", ""}, "", ".\na\nb\nb/c\n", "", 0},
       {{"find", "--", "b", "a"}, "", "b\nb/c\na\n", "", 0},
       {{"find", "b", "nope", "a"},
        "",
        "b\nb/c\na\n",
        "find: nope: lstat nope: no such file or directory\n",
        1},
       {{"find", "../fd", "-name", "c"}, "", "../fd/b/c\n", "", 0},
       // Depth options are taken out wherever they stand.
       {{"find", "(", "-maxdepth", "1", "-type", "f", ")"}, "", "a\n", "", 0}},
      inFd);
  // The root already ends in a slash, so joining a name to it must not give "//proc". The depth
  // limit keeps the walk from descending into the whole system.
  RunResult r = run("find", {"/", "-maxdepth", "1", "-name", "proc"});
  EXPECT_EQ(r.out, "/proc\n");
  r = run("find", {"/", "-maxdepth", "0"});
  EXPECT_EQ(r.out, "/\n");
}

CLI_TEST_F(FindTest, ExpressionGrammar) {
  RunOptions inP;
  inP.cwd = path("p");
  // An action in the expression turns off the implied print: in "-name *.c -o -print", y.c
  // satisfies the left side, -print is not reached, and y.c stays silent. "And" binds tighter than
  // "or", so "s1 -or e0 -and -false" still yields s1. In a bracket only "^" negates; "[!e]*"
  // matches a leading "!" or "e", hence e0 and ed. Expected strings with NUL bytes are built with
  // explicit lengths, as a plain literal would end at the first NUL.
  checkCases({{{"find", "Sub", "-name", "*.c", "-o", "-print"}, "", "Sub\nSub/x.C\n", "", 0},
              {{"find", "Sub", "-name", "*.c", "-print", "-o", "-print0"},
               "",
               std::string("Sub\0", 4) + "Sub/x.C" + '\0' + "Sub/y.c\n",
               "",
               0},
              {{"find", "(", "-name", "e0", "-o", "-name", "s1", ")", "-print0"},
               "",
               std::string("e0\0s1\0", 6),
               "",
               0},
              {{"find", "-false", "-print"}, "", "", "", 0},
              {{"find", "-iname", "X.c"}, "", "Sub/x.C\n", "", 0},
              {{"find", "-ipath", "sub/*"}, "", "Sub/x.C\nSub/y.c\n", "", 0},
              {{"find", ".", "-path", "Sub/*"}, "", "Sub/x.C\nSub/y.c\n", "", 0},
              {{"find", "..", "-path", "../p/*", "-type", "d"}, "", "../p/Sub\n../p/ed\n", "", 0},
              {{"find", "-name", "[!e]*"}, "", "e0\ned\n", "", 0},
              {{"find", "-name", "[^es.]*"}, "", "Sub\nSub/x.C\nSub/y.c\nk1025\n", "", 0},
              {{"find", "-type", "f", "!", "-name", "s*", "-a", "-not", "-name", "*.?"},
               "",
               "e0\nk1025\n",
               "",
               0},
              {{"find", "-name", "s1", "-or", "-name", "e0", "-and", "-false"}, "", "s1\n", "", 0},
              {{"find", "!", "!", "-name", "s1"}, "", "s1\n", "", 0},
              {{"find", "-true", "-name", "*0"}, "", "e0\n", "", 0},
              {{"find", "-mindepth", "1", "-maxdepth", "1", "-type", "d", "-name", "*"},
               "",
               "Sub\ned\n",
               "",
               0}},
             inP);
}

CLI_TEST_F(FindTest, CommandLineErrors) {
  // Parsing finishes before the walk starts, so stdout stays empty even when a valid -print
  // precedes the mistake. Depth options are read ahead of the rest: "-maxdepth x -exec" complains
  // of the depth, not of -exec. For -size the unit letter comes off before the number is checked,
  // so "5xk" is reported as "5x" and a lone "c" as an empty value.
  checkCases({
      {{"find", ".", "-exec"}, "", "", "find: unknown predicate \"-exec\"\n", 1},
      {{"find", "-name"}, "", "", "find: -name requires an argument\n", 1},
      {{"find", "-newer"}, "", "", "find: -newer requires an argument\n", 1},
      {{"find", "-type"}, "", "", "find: invalid argument to -type: \"\"\n", 1},
      {{"find", "-type", "fd"}, "", "", "find: invalid argument to -type: \"fd\"\n", 1},
      {{"find", "-type", "x"}, "", "", "find: invalid argument to -type: \"x\"\n", 1},
      {{"find", "-print", ")"}, "", "", "find: unexpected expression token \")\"\n", 1},
      {{"find", "(", "-print"}, "", "", "find: missing ')'\n", 1},
      {{"find", "(", ")"}, "", "", "find: unknown predicate \")\"\n", 1},
      {{"find", "-print", "!"}, "", "", "find: missing expression after ! operator\n", 1},
      {{"find", "-print", "-o"}, "", "", "find: missing expression after -o\n", 1},
      {{"find", "-print", "-a"}, "", "", "find: missing expression\n", 1},
      {{"find", "-o", "-print"}, "", "", "find: unknown predicate \"-o\"\n", 1},
      {{"find", "-", "-print"}, "", "", "find: unknown predicate \"-\"\n", 1},
      {{"find", "-name", "a[", "-print"},
       "",
       "",
       "find: invalid pattern \"a[\": syntax error in pattern\n",
       1},
      {{"find", "-path", "x\\"},
       "",
       "",
       "find: invalid pattern \"x\\\\\": syntax error in pattern\n",
       1},
      {{"find", "-size", "1K"}, "", "", "find: invalid -size value \"1K\"\n", 1},
      {{"find", "-size", "5xk"}, "", "", "find: invalid -size value \"5x\"\n", 1},
      {{"find", "-size", "+-1"}, "", "", "find: invalid -size value \"+-1\"\n", 1},
      {{"find", "-size", "c"}, "", "", "find: invalid -size value \"\"\n", 1},
      {{"find", "-mtime", "1d"}, "", "", "find: invalid -mtime value \"1d\"\n", 1},
      {{"find", "-mtime", "99999999999999999999"},
       "",
       "",
       "find: invalid -mtime value \"99999999999999999999\"\n",
       1},
      {{"find", "-newer", "nope"}, "", "", "find: nope: stat nope: no such file or directory\n", 1},
      {{"find", "-maxdepth"}, "", "", "find: -maxdepth requires an argument\n", 1},
      {{"find", "-mindepth", "-1"}, "", "", "find: invalid depth \"-1\"\n", 1},
      {{"find", "-maxdepth", "x", "-exec"}, "", "", "find: invalid depth \"x\"\n", 1},
  });
}

// Nesting by "(" and "!" is bounded, so no expression can exhaust the stack;
// "-a" and "-o" chains of any length cost no depth.
CLI_TEST_F(FindTest, DeepExpressions) {
  // Wraps inner in n pairs of parentheses. The start path is the single file fd/a, so a run prints
  // one line when the expression is true and none when it is false.
  auto nest = [](int n, std::vector<std::string> inner) {
    std::vector<std::string> a = {"find", "fd/a"};
    for (int i = 0; i < n; ++i) a.push_back("(");
    a.insert(a.end(), inner.begin(), inner.end());
    for (int i = 0; i < n; ++i) a.push_back(")");
    return a;
  };
  // Alternates both spellings of negation. An even n keeps the truth of the primary and an odd n
  // flips it: 256 before -true prints fd/a, while 255 prints nothing yet still succeeds.
  auto nots = [](int n, const std::string& primary) {
    std::vector<std::string> a = {"find", "fd/a"};
    for (int i = 0; i < n; ++i) a.push_back(i % 2 ? "-not" : "!");
    a.push_back(primary);
    return a;
  };
  // Repeats "filler op" n times and then adds last, so the final word decides the result. With n =
  // 20000 that makes 40003 arguments; a closing -name without its argument shows that the parser
  // got to the very end.
  auto chain = [](int n, const std::string& op, const std::string& filler,
                  const std::string& last) {
    std::vector<std::string> a = {"find", "fd/a"};
    for (int i = 0; i < n; ++i) a.insert(a.end(), {filler, op});
    a.push_back(last);
    return a;
  };
  // "( ! ( ! ... -true ) )": each pair is two levels.
  auto mixed = [](int pairs) {
    std::vector<std::string> a = {"find", "fd/a"};
    for (int i = 0; i < pairs; ++i) a.insert(a.end(), {"(", "!"});
    a.push_back("-true");
    for (int i = 0; i < pairs; ++i) a.push_back(")");
    return a;
  };
  const std::string tooDeep = "find: expression nested too deeply\n";
  // The limit is 256 levels, shared by both kinds of nesting: 128 mixed pairs just fit, and 129
  // pairs make 258 and are refused. The counts in the thousands check that refusal comes as a
  // message rather than a crash.
  checkCases({
      {nest(256, {"-name", "a"}), "", "fd/a\n", "", 0},
      {nest(257, {"-name", "a"}), "", "", tooDeep, 1},
      {nest(6000, {"-name", "a"}), "", "", tooDeep, 1},
      {nots(256, "-true"), "", "fd/a\n", "", 0},
      {nots(255, "-true"), "", "", "", 0},
      {nots(257, "-true"), "", "", tooDeep, 1},
      {nots(30000, "-true"), "", "", tooDeep, 1},
      {mixed(128), "", "fd/a\n", "", 0},
      {mixed(129), "", "", tooDeep, 1},
      {chain(20000, "-o", "-false", "-name"), "", "", "find: -name requires an argument\n", 1},
      {chain(20000, "-o", "-false", "-true"), "", "fd/a\n", "", 0},
      {chain(20000, "-a", "-true", "-false"), "", "", "", 0},
      {chain(20000, "-or", "-false", "-print"), "", "fd/a\n", "", 0},
  });
}

CLI_TEST_F(FindTest, SizeAndEmpty) {
  RunOptions inP;
  inP.cwd = path("p");
  // Sizes round up to whole units, 512-byte blocks by default, before they are compared. So s513
  // counts as 2 blocks and matches "++1" but is still 1k, and k1025 is 3 blocks or 2k. Any file
  // with content counts as 1M, which leaves e0 alone below 1G; the c suffix compares exact bytes.
  // "-type f" keeps out directories, whose sizes depend on the file system.
  checkCases(
      {{{"find", "-maxdepth", "1", "-type", "f", "-size", "0"}, "", "e0\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "-1"}, "", "e0\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "1"}, "", "s1\ns512\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "++1"}, "", "k1025\ns513\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "+1k"}, "", "k1025\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "1k"}, "", "s1\ns512\ns513\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "-513c"}, "", "e0\ns1\ns512\n", "", 0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "1M"},
        "",
        "k1025\ns1\ns512\ns513\n",
        "",
        0},
       {{"find", "-maxdepth", "1", "-type", "f", "-size", "-1G"}, "", "e0\n", "", 0},
       {{"find", "-empty"}, "", "e0\ned\n", "", 0},
       {{"find", "-maxdepth", "0", "-empty"}, "", "", "", 0}},
      inP);
}

CLI_TEST_F(FindTest, TimesAndNewer) {
  // Read once, so the ages below share one base. find reads its own clock a little later; the
  // margins of an hour or a minute keep that delay from pushing a file into another day.
  time_t now = time(nullptr);
  makeDir("t");
  writeFile("t/old", "");
  writeFile("t/day", "");
  writeFile("t/fresh", "");
  writeFile("t/future", "");
  writeFile("t/ref", "");
  writeFile("t/later", "");
  // Times are set after all the files are written, since a write would move them again. Ages count
  // in whole days: 73 hours is 3, and 60 seconds is 0.
  setMtime("t/old", now - 3 * 86400 - 3600);
  setMtime("t/day", now - 86400 - 3600);  // 25 hours: one day
  setMtime("t/fresh", now - 60);
  // A time ahead of the clock gives a negative age, so this file alone matches "-mtime -0"; fresh
  // has age 0, which is not below 0.
  setMtime("t/future", now + 2 * 86400 + 3600);
  // ref and later share the same second and differ only in the finer part, 500 against 501, so
  // -newer must compare more than whole seconds. ref is not newer than itself.
  setMtime("t/ref", 1000000000, 500);
  setMtime("t/later", 1000000000, 501);
  RunOptions inT;
  inT.cwd = path("t");
  checkCases({{{"find", "-name", "[dfo]*", "-mtime", "0"}, "", "fresh\n", "", 0},
              {{"find", "-name", "[dfo]*", "-mtime", "1"}, "", "day\n", "", 0},
              {{"find", "-name", "[dfo]*", "-mtime", "+0"}, "", "day\nold\n", "", 0},
              {{"find", "-name", "[dfo]*", "-mtime", "+1"}, "", "old\n", "", 0},
              {{"find", "-name", "[dfo]*", "-mtime", "-1"}, "", "fresh\nfuture\n", "", 0},
              {{"find", "-name", "[dfo]*", "-mtime", "-0"}, "", "future\n", "", 0},
              {{"find", "-name", "[lr]*", "-newer", "ref"}, "", "later\n", "", 0}},
             inT);
}

CLI_TEST_F(FindTest, SymbolicLinksAndSpecialFiles) {
  ASSERT_EQ(symlink("fd", path("ld").c_str()), 0);
  ASSERT_EQ(symlink("../fd", path("fd/b/up").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fd/fifo").c_str(), 0644), 0);
  // Links are reported as links, not followed, even as start paths. Cleaning turns "ld/" and
  // "ld/." into ld, so neither form reaches the directory behind it. The fifo is not -empty, a
  // test that holds just for regular files and directories.
  checkCases({
      {{"find", "ld"}, "", "ld\n", "", 0},
      {{"find", "ld/", "-type", "l"}, "", "ld\n", "", 0},
      {{"find", "ld/.", "-type", "d"}, "", "", "", 0},
      {{"find", "fd"}, "", "fd\nfd/a\nfd/b\nfd/b/c\nfd/b/up\nfd/fifo\n", "", 0},
      {{"find", "fd", "-type", "l"}, "", "fd/b/up\n", "", 0},
      {{"find", "fd", "-type", "p", "-empty"}, "", "", "", 0},
      {{"find", "fd", "-type", "p"}, "", "fd/fifo\n", "", 0},
      {{"find", "fd", "-type", "f", "-size", "0"}, "", "fd/a\nfd/b/c\n", "", 0},
  });
}

// Deeper than the directories the walk keeps open: the rest is reached by
// whole paths.
CLI_TEST_F(FindTest, DeepTree) {
  std::string rel = "deep";
  makeDir(rel);
  for (int i = 0; i < 300; ++i) {
    rel += "/d";
    makeDir(rel);
  }
  writeFile(rel + "/leaf", "abc");
  for (const char* test : {"-type", "-size"}) {
    std::vector<std::string> args = {"deep", "-name", "leaf"};
    // Matching on size needs the file's status, so this pass also makes find look up the leaf's
    // metadata at the bottom of the chain; "abc" is 3 bytes.
    if (std::string(test) == "-size") args.insert(args.end(), {"-size", "3c"});
    RunResult r = run("find", args);
    EXPECT_EQ(r.out, rel + "/leaf\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  RunResult r = run("find", {"deep", "-type", "d"});
  // One line for deep itself and one for each of the 300 levels below it; the leaf is a regular
  // file and is left out.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 301);
}

CLI_TEST_F(FindTest, UnreadableDirectory) {
  // Root can read a directory whatever its mode, so find has to run as another user, and only root
  // can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("u");
  makeDir("u/closed");
  makeDir("u/open");
  writeFile("u/open/x", "");
  makeUnreadableDir("u/closed");
  RunOptions o;
  o.asNobody = true;
  const std::string denied = "find: u/closed: open u/closed: permission denied\n";
  RunResult r = kez({"find", "u", "fd"}, o);
  // u/closed is missing from the listing because a directory that can't be opened is not printed.
  // The walk goes on with its sibling and with the next start path, and the failure shows in the
  // final status.
  EXPECT_EQ(r.out, "u\nu/open\nu/open/x\nfd\nfd/a\nfd/b\nfd/b/c\n");
  EXPECT_EQ(r.err, denied);
  EXPECT_EQ(r.status, 1);
  // Read before it is presented, also at the depth limit.
  r = kez({"find", "u", "-maxdepth", "1"}, o);
  EXPECT_EQ(r.out, "u\nu/open\n");
  EXPECT_EQ(r.err, denied);
  EXPECT_EQ(r.status, 1);
  // The same holds for a start path at depth 0: it is opened although nothing below it is wanted,
  // so the failure leaves no output.
  r = kez({"find", "u/closed", "-maxdepth", "0"}, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(FindTest, WriteErrorEndsEachStartPath) {
  RunOptions o;
  // Writes to this device fail with "no space left", while opening it works, so the error appears
  // only once find sends its output.
  o.stdoutFile = "/dev/full";
  const std::string full = "find: write /dev/stdout: no space left on device\n";
  RunResult r = kez({"find", "fd", "p"}, o);
  // Two start paths give two messages, however many lines each would have printed: a failed write
  // ends the current walk, and the next start path tries again.
  EXPECT_EQ(r.err, full + full);
  EXPECT_EQ(r.status, 1);
  r = kez({"find", "fd", "-name", "c", "-print0"}, o);
  EXPECT_EQ(r.err, full);
  EXPECT_EQ(r.status, 1);
  // Nothing matches, so nothing is written and the full device goes unnoticed: no message, status
  // 0.
  r = kez({"find", "fd", "-name", "nothing"}, o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Paths go out in batches, but never behind a message: with both streams in
// one file the order is the walk's.
CLI_TEST_F(FindTest, OutputKeepsItsPlaceAmongMessages) {
  // Both streams share one open file, so its contents show the order of the writes. Paths still
  // held when "missing" fails must go out first, or the message would land above fd. The leading
  // "1" is the exit status, echoed before the file is shown.
  RunResult r = shellRun(dir(), "\"$0\" find fd missing fd/b >out 2>&1; echo $?; cat out");
  EXPECT_EQ(r.out,
            "1\nfd\nfd/a\nfd/b\nfd/b/c\nfind: missing: lstat missing: no such file or directory\n"
            "fd/b\nfd/b/c\n");
}

}  // namespace
}  // namespace kez::test
