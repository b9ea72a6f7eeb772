/*
 * Runs the tree applet on small directory trees and compares the text it prints and its exit
 * status with the expected ones. The fixture builds the trees that several tests share; tests with
 * special needs add their own, such as odd names or a mount whose metadata calls fail. Most
 * expectations are whole outputs, so a change in connectors, order or counts shows up as a
 * difference in text. The terminal, the user and the place standard output goes to are set through
 * run options.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/output.h"
#include "tests/cli.h"
#include "tests/fault_fs.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

class TreeTest : public CliTest {
 protected:
  // The base fixture goes first, since the directories are made through its helpers. "t" has a
  // nested and an empty directory, "e" is empty, and "p" mixes files, a dot name and a
  // subdirectory for the selection, order and size options.
  void SetUp() override {
    CliTest::SetUp();
    makeDir("t");
    makeDir("t/a");
    writeFile("t/a/x", "");
    makeDir("t/b");
    makeDir("e");
    makeDir("p");
    writeFile("p/a.c", "1234");
    // 3000 bytes are 2.93 units of 1024, and -h is expected to print 3.0K, so this size also pins
    // down that the value is rounded up.
    writeFile("p/b.h", std::string(3000, 'h'));
    writeFile("p/.hid", "");
    makeDir("p/sub");
    writeFile("p/sub/c.c", "");
  }
};

// "a" is not the last entry, so it gets the branching connector and its child is indented behind a
// bar; "b" is the last and gets the corner. The closing count is not included, so rows can add
// their own.
const std::string kT = "t\n├── a\n│   └── x\n└── b\n";

CLI_TEST_F(TreeTest, LayoutAndOptions) {
  // The walk never follows links, not even an operand, so "tl" is printed as a bare line, is not
  // entered and adds to neither count.
  ASSERT_EQ(symlink("t", path("tl").c_str()), 0);
  // Some rows fix less obvious rules. The level " 1x" is read as 1, while "0" is refused. With
  // --dirsfirst and -r the directories still lead, because that comparison comes before the
  // reversal. -U prints name order, since the walker hands over sorted names. In "nosuch t" the
  // failed operand sets the status to 1 but the next one is still walked.
  checkCases({
      {{"tree", "t"}, "", kT + "\n2 directories, 1 file\n", "", 0},
      {{"tree", "e"}, "", "e\n\n0 directories, 0 files\n", "", 0},
      {{"tree", "t", "e", "--noreport"}, "", kT + "\ne\n", "", 0},
      {{"tree", "e", "t"}, "", "e\n\n" + kT + "\n2 directories, 1 file\n", "", 0},
      {{"tree", "-L", "1", "t"}, "", "t\n├── a\n└── b\n\n2 directories, 0 files\n", "", 0},
      {{"tree", "-L", " 1x", "-d", "t"}, "", "t\n├── a\n└── b\n\n2 directories\n", "", 0},
      {{"tree", "-d", "p"}, "", "p\n└── sub\n\n1 directory\n", "", 0},
      {{"tree", "p"},
       "",
       "p\n├── a.c\n├── b.h\n└── sub\n    └── c.c\n\n1 directory, 3 files\n",
       "",
       0},
      {{"tree", "-a", "--noreport", "p"},
       "",
       "p\n├── .hid\n├── a.c\n├── b.h\n└── sub\n    └── c.c\n",
       "",
       0},
      {{"tree", "-P", "*.c", "--noreport", "p"}, "", "p\n├── a.c\n└── sub\n    └── c.c\n", "", 0},
      {{"tree", "-I", "a.c|sub", "--noreport", "p"}, "", "p\n└── b.h\n", "", 0},
      {{"tree", "-I", "[", "-I", "*.h", "--noreport", "p"},
       "",
       "p\n├── a.c\n└── sub\n    └── c.c\n",
       "",
       0},
      {{"tree", "-r", "--noreport", "p"}, "", "p\n├── sub\n│   └── c.c\n├── b.h\n└── a.c\n", "", 0},
      {{"tree", "--dirsfirst", "--noreport", "p"},
       "",
       "p\n├── sub\n│   └── c.c\n├── a.c\n└── b.h\n",
       "",
       0},
      {{"tree", "--dirsfirst", "-rCn", "--noreport", "p"},
       "",
       "p\n├── sub\n│   └── c.c\n├── b.h\n└── a.c\n",
       "",
       0},
      {{"tree", "-U", "--noreport", "p"}, "", "p\n├── a.c\n├── b.h\n└── sub\n    └── c.c\n", "", 0},
      {{"tree", "-fi", "--noreport", "p/"}, "", "p/\np/a.c\np/b.h\np/sub\np/sub/c.c\n", "", 0},
      {{"tree", "-sp", "--noreport", "p/sub"},
       "",
       "p/sub\n└── [-rw-r--r--]  [          0]  c.c\n",
       "",
       0},
      {{"tree", "-h", "-I", "sub", "--noreport", "p"},
       "",
       "p\n├── [   4]  a.c\n└── [3.0K]  b.h\n",
       "",
       0},
      {{"tree", "tl"}, "", "tl\n\n0 directories, 0 files\n", "", 0},
      {{"tree", "nosuch", "t"},
       "",
       "nosuch [error opening dir]\n\n" + kT + "\n2 directories, 1 file\n",
       "",
       1},
      {{"tree", "-L2", "t"}, "", "", "tree: invalid option -- 'L'\n", 1},
      {{"tree", "t", "--", "e"}, "", "", "tree: invalid option -- '-'\n", 1},
      {{"tree", "-L", "0"}, "", "", "tree: invalid level \"0\"\n", 1},
      {{"tree", "-L", "x"}, "", "", "tree: invalid level \"x\"\n", 1},
      {{"tree", "t", "-I"}, "", "", "tree: -I requires an argument\n", 1},
  });
  // Without an operand the applet walks ".", and -f then puts "./" before each entry's path.
  RunOptions inP;
  inP.cwd = path("p");
  EXPECT_EQ(run("tree", {"-fi", "--noreport"}, inP).out, ".\n./a.c\n./b.h\n./sub\n./sub/c.c\n");
}

CLI_TEST_F(TreeTest, TimeOrderAndMarks) {
  // The times give the order b.h, sub, a.c, which differs from name order in both directions, so a
  // sort that ignored them would fail. Level 1 keeps sub/c.c out of the output.
  setMtime("p/a.c", 3000);
  setMtime("p/b.h", 1000);
  setMtime("p/sub", 2000);
  EXPECT_EQ(run("tree", {"-t", "-L", "1", "--noreport", "p"}).out,
            "p\n├── b.h\n├── sub\n└── a.c\n");
  EXPECT_EQ(run("tree", {"-tr", "-L", "1", "--noreport", "p"}).out,
            "p\n├── a.c\n├── sub\n└── b.h\n");

  makeDir("m");
  makeDir("m/dir");
  writeFile("m/exe", "", 0755);
  ASSERT_EQ(mkfifo(path("m/fifo").c_str(), 0644), 0);
  // With -F a link's mark describes its target: "/" for dir, "*" for exe, and none for the target
  // that does not exist. The links themselves count as files, so exe, fifo and three links make 5.
  ASSERT_EQ(symlink("dir", path("m/ldir").c_str()), 0);
  ASSERT_EQ(symlink("gone", path("m/lgone").c_str()), 0);
  ASSERT_EQ(symlink("exe", path("m/lexe").c_str()), 0);
  EXPECT_EQ(
      run("tree", {"-F", "m"}).out,
      "m\n├── dir/\n├── exe*\n├── fifo|\n├── ldir -> dir/\n├── lexe -> exe*\n└── lgone -> gone\n"
      "\n1 directory, 5 files\n");
}

// On a terminal, control bytes and bytes that are not valid UTF-8 in names,
// paths and link targets are shown as "?"; anywhere else as they are.
CLI_TEST_F(TreeTest, NamesOnTerminalAreMadeSafe) {
  makeDir("odd");
  writeFile("odd/a\x1b[2J", "");
  writeFile("odd/b\nc", "");
  makeDir("odd/d\xff");
  writeFile("odd/d\xff/e\x07", "");
  // The target need not exist: only its text is printed, and it has to go through the same
  // replacement as a name.
  ASSERT_EQ(symlink("\x1b]0;x\x07", path("odd/l").c_str()), 0);
  // A valid two-byte UTF-8 character, which must come through unchanged on a terminal too.
  writeFile("odd/ok\xc3\xa9", "");
  RunOptions term;
  term.terminal = true;
  term.terminalColumns = 80;
  struct Row {
    std::vector<std::string> args;
    bool onTerminal;
    std::string out;
  };
  // Each replaced byte becomes one "?", and the printable bytes after an escape stay, so "a",
  // escape, "[2J" is shown as "a?[2J". The second row covers the operand and the paths made by -f;
  // the last repeats the first without a terminal and expects the raw bytes.
  const Row rows[] = {
      {{"tree", "odd"},
       true,
       "odd\n├── a?[2J\n├── b?c\n├── d?\n│   └── e?\n├── l -> ?]0;x?\n└── ok\xc3\xa9\n\n"
       "1 directory, 5 files\n"},
      {{"tree", "-fi", "odd/d\xff"}, true, "odd/d?\nodd/d?/e?\n\n0 directories, 1 file\n"},
      {{"tree", "odd"},
       false,
       "odd\n├── a\x1b[2J\n├── b\nc\n├── d\xff\n│   └── e\x07\n├── l -> \x1b]0;x\x07\n"
       "└── ok\xc3\xa9\n\n1 directory, 5 files\n"},
  };
  for (const Row& r : rows) {
    RunResult got = kez(r.args, r.onTerminal ? term : RunOptions{});
    EXPECT_EQ(got.out, r.out) << Case{r.args};
    EXPECT_EQ(got.status, 0) << Case{r.args};
  }
}

CLI_TEST_F(TreeTest, UnreadableSubdirectory) {
  // Root could list the directory whatever its mode, so the applet must run as another user, and
  // only root can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("u");
  makeDir("u/closed");
  makeDir("u/open");
  writeFile("u/open/x", "");
  makeUnreadableDir("u/closed");
  RunOptions o;
  o.asNobody = true;
  RunResult r = kez({"tree", "u"}, o);
  // "closed" is counted before it is opened, so the failed open still leaves 2 directories. The
  // mark is added to the line held back for it.
  EXPECT_EQ(r.out,
            "u\n├── closed [error opening dir]\n└── open\n    └── x\n\n2 directories, 1 file\n");
  EXPECT_EQ(r.status, 1);
  // At the level limit the directory is not opened, so there is no error.
  r = kez({"tree", "-L", "1", "u"}, o);
  EXPECT_EQ(r.out, "u\n├── closed\n└── open\n\n2 directories, 0 files\n");
  EXPECT_EQ(r.status, 0);
}

CLI_TEST_F(TreeTest, WriteErrorIsReported) {
  RunOptions o;
  // Writes to this device fail with "no space left". The output is short and batched, so the error
  // first appears at the final flush, which must still turn the status into 1.
  o.stdoutFile = "/dev/full";
  RunResult r = kez({"tree", "t"}, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tree: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// Lines are written line by line on a terminal and batched elsewhere: the
// text is the same.
CLI_TEST_F(TreeTest, SameTextOnATerminal) {
  RunOptions o;
  o.terminal = true;
  RunResult onTerminal = kez({"tree", "t"}, o);
  RunResult toPipe = kez({"tree", "t"});
  EXPECT_EQ(onTerminal.out, toPipe.out);
  EXPECT_EQ(onTerminal.status, 0);
}

// An entry whose metadata cannot be read is left out, whatever is shown of
// the others, and the run ends 1; the entry before it keeps its connector.
// One that the selection leaves out is never examined.
NAMESPACE_TEST_F(TreeTest, EntryThatCannotBeExaminedIsLeftOut) {
  makeDir("back");
  makeDir("back/d");
  makeDir("mnt");
  writeFile("back/a", "aaa");
  writeFile("back/g", "");
  writeFile("back/d/x", "x");
  writeFile("back/d/y", "");
  struct stat st;
  // The size of a directory depends on the file system, so the -s row takes it from the backing
  // directory.
  ASSERT_EQ(lstat(path("back/d").c_str(), &st), 0);
  const off_t dirSize = st.st_size;
  struct Row {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // "g" and "y" come last in their directories and are dropped only when the walk reaches them.
  // "d" and "x" therefore keep the branching connector, and no corner is drawn.
  const std::string plain = "mnt\n├── a\n├── d\n│   ├── x\n\n1 directory, 2 files\n";
  const Row rows[] = {
      {{"tree", "mnt"}, plain, 1},
      {{"tree", "-U", "mnt"}, plain, 1},
      {{"tree", "--dirsfirst", "mnt"}, "mnt\n├── d\n│   ├── x\n├── a\n\n1 directory, 2 files\n", 1},
      {{"tree", "-i", "-f", "mnt"}, "mnt\nmnt/a\nmnt/d\nmnt/d/x\n\n1 directory, 2 files\n", 1},
      {{"tree", "-F", "mnt"}, "mnt\n├── a\n├── d/\n│   ├── x\n\n1 directory, 2 files\n", 1},
      {{"tree", "-s", "mnt"},
       strf("mnt\n├── [          3]  a\n├── [%11lld]  d\n│   ├── [          1]  x\n\n"
            "1 directory, 2 files\n",
            static_cast<long long>(dirSize)),
       1},
      {{"tree", "-d", "mnt"}, "mnt\n└── d\n\n1 directory\n", 0},
      {{"tree", "-I", "g|y", "mnt"}, "mnt\n├── a\n└── d\n    └── x\n\n1 directory, 2 files\n", 0},
  };
  test::FaultFsOptions o;
  o.backing = path("back");
  o.mountPoint = path("mnt");
  // Paths are relative to the root of the mount, so the failure is met once at the top level and
  // once in a subdirectory.
  o.failStats = {"g", "d/y"};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << Case{r.args});
    std::vector<std::string> argv = {"kez"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // The callback hands its result back through its own output and return value, so the program's
    // text is printed again here and its status returned.
    std::optional<RunResult> got = withFaultFs(o, [&]() -> int {
      RunResult k = runProgram(kezBinary(), argv, withDefaults({}));
      fputs(k.out.c_str(), stdout);
      fputs(k.err.c_str(), stderr);
      return k.status;
    });
    // Without a result there is nothing to compare, and the remaining rows are not run either.
    if (!got) return;
    EXPECT_EQ(*got, (RunResult{r.out, "", r.status}));
  }
}

}  // namespace
}  // namespace kez::test
