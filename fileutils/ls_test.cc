/*
 * Runs ls against small trees that each test builds first, then compares the printed text, and
 * mostly the error text or exit status too. Plain cases go through checkCases as tables. Cases
 * that need a terminal, another working directory, another user or a redirected output fill a
 * RunOptions and hand it to run or kez. Expected text is literal where the tree alone decides it,
 * and is worked out from lstat, the account names and the clock where the machine decides it. The
 * tests that need a foreign owner or an unprivileged user skip themselves unless they run as root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "frame/accounts.h"
#include "frame/output.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

class LsTest : public CliTest {
 protected:
  // d holds "-x", "B", "a", ".h" and the directory sub with x; f is a file.
  void makeTree() {
    makeDir("d");
    writeFile("d/-x", "");
    writeFile("d/B", "");
    writeFile("d/a", "");
    writeFile("d/.h", "");
    makeDir("d/sub");
    writeFile("d/sub/x", "");
    writeFile("f", "");
  }
  // Options for a run whose output is a terminal of the given width, which must fit an unsigned
  // short. Each env entry is cut at its first "=", so "COLUMNS=20" becomes the pair COLUMNS and
  // 20. An entry without "=" would end up as both name and value, because npos + 1 wraps to 0.
  RunOptions terminal(int columns, const std::vector<std::string>& env = {}) {
    RunOptions o;
    o.terminal = true;
    o.terminalColumns = static_cast<unsigned short>(columns);
    for (const std::string& e : env)
      o.env.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    return o;
  }
};

CLI_TEST_F(LsTest, ShortFormsOperandsAndErrors) {
  makeTree();
  const std::string noSuch = "No such file or directory";
  // Names sort by byte value: "-" (0x2d) comes before "." (0x2e), so with -a even "." and ".."
  // follow "-x", and "B" comes before "a". File operands are listed ahead of directory operands,
  // and a directory gets a header once there is more than one operand or -R is given. Options may
  // follow operands until "--", and a lone "-" is an ordinary name.
  checkCases({
      {{"ls", "nosuch", "d"},
       "",
       "-x\nB\na\nsub\n",
       "ls: cannot access 'nosuch': " + noSuch + "\n",
       2},
      {{"ls", "-A", "d"}, "", "-x\n.h\nB\na\nsub\n", "", 0},
      {{"ls", "-a", "d"}, "", "-x\n.\n..\n.h\nB\na\nsub\n", "", 0},
      {{"ls", "d", "-r"}, "", "sub\na\nB\n-x\n", "", 0},
      {{"ls", "d", "f"}, "", "f\n\nd:\n-x\nB\na\nsub\n", "", 0},
      {{"ls", "d/sub", "d"}, "", "d/sub:\nx\n\nd:\n-x\nB\na\nsub\n", "", 0},
      {{"ls", "-r", "f", "d/a", "d/B"}, "", "f\nd/a\nd/B\n", "", 0},
      {{"ls", "-R", "d"}, "", "d:\n-x\nB\na\nsub\n\nd/sub:\nx\n", "", 0},
      {{"ls", "-R", "d/"}, "", "d/:\n-x\nB\na\nsub\n\nd/sub:\nx\n", "", 0},
      {{"ls", "-d"}, "", ".\n", "", 0},
      {{"ls", "-d", "d", "f"}, "", "d\nf\n", "", 0},
      {{"ls", "--", "-l"}, "", "", "ls: cannot access '-l': " + noSuch + "\n", 2},
      {{"ls", "--all"}, "", "", "ls: invalid option -- '-'\n", 2},
      {{"ls", "d", "-lz"}, "", "", "ls: invalid option -- 'z'\n", 2},
      {{"ls", "-é"}, "", "", "ls: invalid option -- 'é'\n", 2},
      {{"ls", "-1h", "-"}, "", "", "ls: cannot access '-': " + noSuch + "\n", 2},
  });
  RunOptions inD;
  inD.cwd = path("d");
  // Without an operand the walk starts at ".", yet the header below it reads "sub:" and not
  // "./sub:".
  EXPECT_EQ(run("ls", {"-R"}, inD).out, ".:\n-x\nB\na\nsub\n\nsub:\nx\n");
}

CLI_TEST_F(LsTest, ClassifyAndLinks) {
  makeDir("d");
  makeDir("d/dir");
  writeFile("d/exe", "", 0755);
  writeFile("d/plain", "");
  ASSERT_EQ(mkfifo(path("d/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("dir", path("d/link").c_str()), 0);
  ASSERT_EQ(symlink("d", path("dl").c_str()), 0);
  // The marks take no part in the sorting; they are added to names already in order.
  EXPECT_EQ(run("ls", {"-F", "d"}).out, "dir/\nexe*\nlink@\npipe|\nplain\n");
  // A link to a directory is entered, except with -l and -d, and never by -R.
  EXPECT_EQ(run("ls", {"dl"}).out, "dir\nexe\nlink\npipe\nplain\n");
  EXPECT_EQ(run("ls", {"-d", "dl"}).out, "dl\n");
  std::string out = run("ls", {"-lF", "dl"}).out;
  EXPECT_EQ(out.substr(0, 10), "lrwxrwxrwx");
  // The tail is exactly ten bytes with its newline. The "@" belongs to the link's own name, and
  // the target d gets no "/" although it is a directory.
  EXPECT_EQ(out.substr(out.size() - 10), " dl@ -> d\n");
  // d/link points at a directory but gets no section of its own; d/dir is empty and shows just its
  // header.
  EXPECT_EQ(run("ls", {"-R", "d"}).out, "d:\ndir\nexe\nlink\npipe\nplain\n\nd/dir:\n");
}

CLI_TEST_F(LsTest, Sorting) {
  makeDir("d");
  writeFile("d/a", "1");
  writeFile("d/b", "333");
  writeFile("d/c", "22");
  writeFile("d/d", "333");
  // a, b and c share the same second and differ only in the last argument, so -t has to compare
  // the finer part to put a behind the others. b and c are equal in time, as b and d are in size,
  // and such ties fall back to the name. -r turns the whole order round, ties included, and of -S
  // and -t the last one given wins.
  setMtime("d/a", 1000000000, 5);
  setMtime("d/b", 1000000000, 7);
  setMtime("d/c", 1000000000, 7);
  setMtime("d/d", 900000000);
  checkCases({
      {{"ls", "-t", "d"}, "", "b\nc\na\nd\n", "", 0},
      {{"ls", "-tr", "d"}, "", "d\na\nc\nb\n", "", 0},
      {{"ls", "-S", "d"}, "", "b\nd\nc\na\n", "", 0},
      {{"ls", "-Sr", "d"}, "", "a\nc\nd\nb\n", "", 0},
      {{"ls", "-St", "d"}, "", "b\nc\na\nd\n", "", 0},
  });
}

CLI_TEST_F(LsTest, LongFormat) {
  makeDir("d");
  writeFile("d/big", std::string(2048, 'x'));
  writeFile("d/small", "12345");
  // The link's size is the length of its target, "small", so it shows 5 just like the five-byte
  // file.
  ASSERT_EQ(symlink("small", path("d/ln").c_str()), 0);
  time_t now = time(nullptr);
  setMtime("d/big", now - 3600);
  setMtime("d/small", now - 200 * 86400);
  // A time in the future is not recent, so even one hour ahead prints the year. The link needs its
  // own time here: if the stamp landed on d/small, the 200-day row below would not match.
  setMtime("d/ln", now + 3600);
  auto timeText = [](time_t t, bool recent) {
    struct tm tm;
    // The expected times are in UTC, so the ls being tested has to run in that zone as well.
    gmtime_r(&t, &tm);
    char buf[32];
    // Both forms are twelve characters wide; the two spaces before the year make up for its being
    // one character shorter than the clock time.
    strftime(buf, sizeof buf, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
    return std::string(buf);
  };
  struct stat st;
  long long blocks = 0;
  for (const char* n : {"d/big", "d/small", "d/ln"}) {
    ASSERT_EQ(lstat(path(n).c_str(), &st), 0);
    // lstat makes the link count with its own blocks and not with those of its target.
    blocks += st.st_blocks;
  }
  AccountCache accounts;
  const std::string* u = accounts.userName(geteuid());
  const std::string* g = accounts.groupName(getegid());
  // An id without an account name is printed as a number, so the test also works under a user the
  // system does not know.
  std::string owner = u ? *u : std::to_string(geteuid());
  std::string group = g ? *g : std::to_string(getegid());
  auto line = [&](const char* mode, const char* size, const std::string& when, const char* name) {
    return strf("%s 1 %s %s %s %s %s\n", mode, owner.c_str(), group.c_str(), size, when.c_str(),
                name);
  };
  // st_blocks counts units of 512 bytes and the total line counts units of 1024, hence the half: 8
  // blocks show as 4.
  std::string total = strf("total %lld\n", blocks / 2);
  EXPECT_EQ(run("ls", {"-l", "d"}).out,
            total + line("-rw-r--r--", "2048", timeText(now - 3600, true), "big") +
                line("lrwxrwxrwx", "   5", timeText(now + 3600, false), "ln -> small") +
                line("-rw-r--r--", "   5", timeText(now - 200 * 86400, false), "small"));
  EXPECT_EQ(run("ls", {"-lhF", "d/big", "d/ln"}).out,
            line("-rw-r--r--", "2.0K", timeText(now - 3600, true), "d/big") +
                line("lrwxrwxrwx", "   5", timeText(now + 3600, false), "d/ln@ -> small"));
  // -h scales the sizes of the entries but leaves the total line as it was.
  EXPECT_EQ(run("ls", {"-lh", "d"}).out.substr(0, total.size()), total);

  makeDir("empty");
  EXPECT_EQ(run("ls", {"-l", "empty"}).out, "total 0\n");
  makeDir("sticky");
  // chmod is not subject to the umask, so the mode is exact. The sticky bit together with execute
  // for others shows as "t".
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  EXPECT_EQ(run("ls", {"-ld", "sticky"}).out.substr(0, 11), "drwxrwxrwt ");
}

CLI_TEST_F(LsTest, RecentTimeBoundary) {
  writeFile("f", "");
  time_t now = time(nullptr);
  // Within 182 days the clock time shows; a few seconds of slack keep the
  // test away from the exact edge.
  setMtime("f", now - 182 * 86400 + 30);
  std::string out = run("ls", {"-l", "f"}).out;
  // The name holds no colon, so one in the line can only come from a clock time.
  EXPECT_NE(out.find(':'), std::string::npos) << out;
  setMtime("f", now - 182 * 86400 - 30);
  out = run("ls", {"-l", "f"}).out;
  EXPECT_EQ(out.find(':'), std::string::npos) << out;
}

CLI_TEST_F(LsTest, UnknownOwnerShowsNumbers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  AccountCache accounts;
  // Looks for a number that is free both as user and as group, since the same id is used for the
  // two columns.
  uid_t id = 54321;
  while (accounts.userName(id) || accounts.groupName(id)) ++id;
  makeDir("s", 02755);
  ASSERT_EQ(chmod(path("s").c_str(), 02755), 0);
  ASSERT_EQ(chown(path("s").c_str(), id, id), 0);
  std::string out = run("ls", {"-ld", "s"}).out;
  // The "s" in the group triple is setgid together with group execute, and the 2 is the usual link
  // count of an empty directory: its own entry and its ".".
  std::string want = "drwxr-sr-x 2 " + std::to_string(id) + " " + std::to_string(id) + " ";
  EXPECT_EQ(out.substr(0, want.size()), want);
}

CLI_TEST_F(LsTest, ColumnsOnTerminal) {
  makeDir("five");
  for (const char* n : {"aaa", "bbb", "ccc", "ddd", "eee"}) writeFile(std::string("five/") + n, "");
  makeDir("wide");
  writeFile("wide/é", "");
  writeFile("wide/éa", "");
  writeFile("wide/" + std::string(40, 'l'), "");
  struct Row {
    std::vector<std::string> args;
    int columns;
    std::vector<std::string> env;
    std::string out;
  };
  // Five names of three letters with gaps of two need 5 * 3 + 4 * 2 = 23 columns. At 20 they fold
  // into two rows, filled downwards, while at 30 one row is enough. A usable COLUMNS beats the
  // terminal's width; 0 or a word is ignored. The name of 40 letters exceeds the width, so that
  // listing drops to one name per line.
  const Row rows[] = {
      {{"ls", "five"}, 80, {"COLUMNS=20"}, "aaa  ccc  eee\nbbb  ddd\n"},
      {{"ls", "five"}, 20, {}, "aaa  ccc  eee\nbbb  ddd\n"},
      {{"ls", "five"}, 20, {"COLUMNS=0"}, "aaa  ccc  eee\nbbb  ddd\n"},
      {{"ls", "five"}, 20, {"COLUMNS=x"}, "aaa  ccc  eee\nbbb  ddd\n"},
      {{"ls", "five"}, 0, {}, "aaa  bbb  ccc  ddd  eee\n"},
      {{"ls", "-1", "five"}, 80, {}, "aaa\nbbb\nccc\nddd\neee\n"},
      {{"ls", "-F", "five", "wide"},
       30,
       {},
       "five:\naaa  bbb  ccc  ddd  eee\n\nwide:\n" + std::string(40, 'l') + "\né\néa\n"},
      // Padding counts code points, so the two-byte name gets four spaces.
      {{"ls", "wide/é", "wide/éa"}, 30, {}, "wide/é    wide/éa\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.back() + " " + std::to_string(r.columns));
    RunResult got = kez(r.args, terminal(r.columns, r.env));
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.status, 0);
  }
  // A pipe gets one name per line whatever COLUMNS says.
  RunOptions o;
  o.env = {{"COLUMNS", "20"}};
  EXPECT_EQ(run("ls", {"five"}, o).out, "aaa\nbbb\nccc\nddd\neee\n");
}

// On a terminal every byte below 0x20, 0x7F and every byte that is not part
// of valid UTF-8 in a name, path or link target is shown as "?", so names
// cannot drive the terminal or break the columns; anywhere else the bytes go
// out as they are.
CLI_TEST_F(LsTest, NamesOnTerminalAreMadeSafe) {
  makeDir("odd");
  writeFile("odd/a\x1b[2J", "");
  writeFile("odd/b\nc", "");
  makeDir("odd/d\xff");
  writeFile("odd/d\xff/e\x07", "");
  ASSERT_EQ(symlink("\x1b]0;x\x07", path("odd/l").c_str()), 0);
  writeFile("odd/ok\xc3\xa9", "");
  struct Row {
    std::vector<std::string> args;
    bool onTerminal;
    std::string out;
  };
  // Each replaced byte counts as one column: the longest name shown, "a?[2J", has five, so with
  // the gap of two every column is seven wide.
  const std::string cols = "a?[2J  b?c    d?     l      ok\xc3\xa9\n";
  // The -1 row shows that the terminal decides about the replacing, not the column layout.
  const Row rows[] = {
      {{"ls", "-1", "odd"}, true, "a?[2J\nb?c\nd?\nl\nok\xc3\xa9\n"},
      {{"ls", "odd"}, true, cols},
      {{"ls", "-R", "odd"}, true, "odd:\n" + cols + "\nodd/d?:\ne?\n"},
      {{"ls", "odd/b\nc", "odd/ok\xc3\xa9"}, true, "odd/b?c   odd/ok\xc3\xa9\n"},
      {{"ls", "odd"}, false, "a\x1b[2J\nb\nc\nd\xff\nl\nok\xc3\xa9\n"},
      {{"ls", "-R", "odd/d\xff"}, false, "odd/d\xff:\ne\x07\n"},
  };
  for (const Row& r : rows) {
    RunResult got = kez(r.args, r.onTerminal ? terminal(80) : RunOptions{});
    EXPECT_EQ(got.out, r.out) << Case{r.args};
    EXPECT_EQ(got.status, 0) << Case{r.args};
  }
  std::string target = " odd/l -> ?]0;x?\n";
  std::string lng = kez({"ls", "-l", "odd/l"}, terminal(80)).out;
  // Taking the smaller length keeps the start position from wrapping below zero, so output that is
  // too short fails the comparison instead of throwing.
  EXPECT_EQ(lng.substr(lng.size() - std::min(lng.size(), target.size())), target);
  target = " odd/l -> \x1b]0;x\x07\n";
  lng = kez({"ls", "-l", "odd/l"}).out;
  EXPECT_EQ(lng.substr(lng.size() - std::min(lng.size(), target.size())), target);
}

CLI_TEST_F(LsTest, UnreadableDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("d");
  makeDir("d/closed", 0);
  makeDir("d/open");
  writeFile("d/open/x", "");
  makeUnreadableDir("d/closed");
  RunOptions o;
  // Root reads directories whatever their mode says, so the failure only appears under another
  // user.
  o.asNobody = true;
  RunResult r = kez({"ls", "-R", "d"}, o);
  // The blank line that separates sections is written before the directory is opened. d/closed
  // therefore leaves an empty line but no header, and a second one precedes d/open. The walk goes
  // on after the failure, which is remembered in the status.
  EXPECT_EQ(r.out, "d:\nclosed\nopen\n\n\nd/open:\nx\n");
  EXPECT_EQ(r.err, "ls: cannot open directory 'd/closed': Permission denied\n");
  EXPECT_EQ(r.status, 2);
  r = kez({"ls", "d/closed", "d/open"}, o);
  EXPECT_EQ(r.out, "\nd/open:\nx\n");
  EXPECT_EQ(r.status, 2);
}

CLI_TEST_F(LsTest, WriteError) {
  writeFile("f", "");
  RunOptions o;
  // Every write to /dev/full fails with ENOSPC. The status is 1 here, unlike the 2 for names that
  // cannot be accessed.
  o.stdoutFile = "/dev/full";
  RunResult r = kez({"ls", "-l", "f"}, o);
  EXPECT_EQ(r.err, "ls: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez::test
