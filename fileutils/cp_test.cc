#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

#include "fileutils/copy_file.h"
#include "fileutils/cross_device_fixture.h"
#include "fileutils/fileutils_applets.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "tests/cli.h"
#include "tests/in_process.h"
#include "tests/open_hold.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;
using test::shellRun;
using test::waitUntil;

class CpTest : public CliTest {};

CLI_TEST_F(CpTest, UsageAndErrors) {
  writeFile("a", "A");
  writeFile("c", "C");
  makeDir("dir/x");
  ASSERT_EQ(link(path("a").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink("a", path("soft").c_str()), 0);
  for (const char* cp : {"cp", "mv"}) {
    const std::string p = std::string(cp) + ": ";
    checkCases({
        {{cp}, "", "", p + "missing destination file operand\n", 1},
        {{cp, "a"}, "", "", p + "missing destination file operand\n", 1},
        {{cp, "-vz", "a", "new"}, "", "", p + "invalid option -- 'z'\n", 1},
        {{cp, "a", "new", "--bogus"}, "", "", p + "invalid option -- '-'\n", 1},
        {{cp, "-\xc3\xa9", "a", "new"}, "", "", p + "invalid option -- '\xc3\xa9'\n", 1},
        {{cp, "a", "dir", "c"}, "", "", p + "target 'c' is not a directory\n", 1},
        {{cp, "missing", "new"},
         "",
         "",
         p + "cannot stat 'missing': No such file or directory\n",
         1},
    });
  }
  checkCases({
      {{"cp", "dir", "new"}, "", "", "cp: -r not specified; omitting directory 'dir'\n", 1},
      {{"cp", "a", "hard"}, "", "", "cp: 'a' and 'hard' are the same file\n", 1},
      {{"cp", "a", "soft"}, "", "", "cp: 'a' and 'soft' are the same file\n", 1},
      {{"cp", "-r", "dir", "dir/sub"},
       "",
       "",
       "cp: cannot copy directory 'dir' into itself, 'dir/sub'\n",
       1},
      {{"cp", "-r", "dir", "dir/x"},
       "",
       "",
       "cp: cannot copy directory 'dir' into itself, 'dir/x/dir'\n",
       1},
      {{"cp", "-r", "dir", "."}, "", "", "cp: cannot copy directory 'dir' into itself, 'dir'\n", 1},
      {{"cp", "-r", "dir", "soft/x"},
       "",
       "",
       "cp: cannot create directory 'soft/x': Not a directory\n",
       1},
      {{"cp", "a", "no/such"},
       "",
       "",
       "cp: cannot create regular file 'no/such': No such file or directory\n",
       1},
      {{"cp", "-r", "--", "-r"}, "", "", "cp: missing destination file operand\n", 1},
  });
  EXPECT_FALSE(exists("new"));
  EXPECT_FALSE(exists("dir/sub"));
  EXPECT_FALSE(exists("dir/x/dir"));
  EXPECT_EQ(readFile("a"), "A");
  EXPECT_EQ(readFile("c"), "C");
}

CLI_TEST_F(CpTest, FilesModesAndTimes) {
  writeFile("src", "payload\n");
  ASSERT_EQ(chmod(path("src").c_str(), 0755), 0);
  setTimes("src", 1000000000, 123456789, 1200000000, 987654321);
  writeFile("old", "previous contents that are longer\n");
  ASSERT_EQ(chmod(path("old").c_str(), 0600), 0);
  makeDir("d");

  RunResult r = kez({"cp", "-v", "src", "old", "--", "d"});
  EXPECT_EQ(r.out, "'src' -> 'd/src'\n'old' -> 'd/old'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile("d/src"), "payload\n");
  EXPECT_EQ(info("d/src").st_mode & 07777, 0755u);
  EXPECT_NE(info("d/src").st_mtim.tv_sec, 1200000000);

  // Without -p an existing file keeps its mode; with -p it takes the
  // source's mode and its times to the nanosecond.
  EXPECT_EQ(kez({"cp", "src", "old"}).status, 0);
  EXPECT_EQ(readFile("old"), "payload\n");
  EXPECT_EQ(info("old").st_mode & 07777, 0600u);
  setTimes("src", 1000000000, 123456789, 1200000000, 987654321);
  EXPECT_EQ(kez({"cp", "-p", "src", "old"}).status, 0);
  struct stat st = info("old");
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  // Set-user-ID and the like are never carried over.
  ASSERT_EQ(chmod(path("src").c_str(), 04755), 0);
  EXPECT_EQ(kez({"cp", "-p", "src", "suid"}).status, 0);
  EXPECT_EQ(info("suid").st_mode & 07777, 0755u);

  // Several blocks of data, and an empty file.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + ",";
  writeFile("big", big);
  writeFile("empty", "");
  EXPECT_EQ(kez({"cp", "big", "empty", "d"}).status, 0);
  EXPECT_EQ(readFile("d/big"), big);
  EXPECT_EQ(readFile("d/empty"), "");

  // A device named as the operand is read as a stream.
  EXPECT_EQ(kez({"cp", "/dev/null", "fromnull"}).status, 0);
  EXPECT_TRUE(S_ISREG(info("fromnull").st_mode));
}

CLI_TEST_F(CpTest, LinksAreCopiedAsLinks) {
  writeFile("f", "F");
  writeFile("other", "O");
  ASSERT_EQ(symlink("other", path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  // -i answered no keeps f; a yes (or no -i) turns f into a link.
  RunResult r = kez({"cp", "-i", "link", "f"}, {.in = "n\n"});
  EXPECT_EQ(r.err, "cp: overwrite 'f'? ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("f"), "F");
  r = kez({"cp", "-v", "link", "f"});
  EXPECT_EQ(r.out, "'link' -> 'f'\n");
  EXPECT_EQ(linkText(path("f")), "other");
  EXPECT_EQ(kez({"cp", "dangling", "copy"}).status, 0);
  EXPECT_EQ(linkText(path("copy")), "nowhere");
  EXPECT_EQ(kez({"cp", "link", "link"}).err, "cp: 'link' and 'link' are the same file\n");
}

CLI_TEST_F(CpTest, RecursiveCopy) {
  makeDir("src/a/b");
  writeFile("src/a/b/deep", "deep");
  writeFile("src/top", "top");
  ASSERT_EQ(symlink("../top", path("src/a/up").c_str()), 0);
  ASSERT_EQ(chmod(path("src/a").c_str(), 0750), 0);
  setTimes("src/a", 100, 5, 200, 7);
  setTimes("src", 300, 0, 400, 0);

  RunResult r = kez({"cp", "-rv", "src", "new/x/y"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "'src/a/b/deep' -> 'new/x/y/a/b/deep'\n"
            "'src/a/b' -> 'new/x/y/a/b'\n"
            "'src/a/up' -> 'new/x/y/a/up'\n"
            "'src/a' -> 'new/x/y/a'\n"
            "'src/top' -> 'new/x/y/top'\n"
            "'src' -> 'new/x/y'\n");
  EXPECT_EQ(readFile("new/x/y/a/b/deep"), "deep");
  EXPECT_EQ(linkText(path("new/x/y/a/up")), "../top");
  EXPECT_EQ(info("new/x/y/a").st_mode & 0777, 0750u);

  // -a keeps the directories' times, set after their entries were made.
  EXPECT_EQ(kez({"cp", "-a", "src", "kept"}).status, 0);
  EXPECT_EQ(info("kept/a").st_mtim.tv_sec, 200);
  EXPECT_EQ(info("kept/a").st_mtim.tv_nsec, 7);
  EXPECT_EQ(info("kept").st_mtim.tv_sec, 400);

  // Into an existing directory, which keeps its mode.
  makeDir("into", 0700);
  EXPECT_EQ(kez({"cp", "-r", "src/", "into"}).status, 0);
  EXPECT_EQ(readFile("into/src/top"), "top");
  EXPECT_EQ(kez({"cp", "-r", "src/.", "into"}).status, 0);
  EXPECT_EQ(readFile("into/top"), "top");
  EXPECT_EQ(info("into").st_mode & 0777, 0700u);
}

CLI_TEST_F(CpTest, FailuresEndOnlyTheirOperand) {
  writeFile("f", "F");
  makeDir("d/f");
  makeDir("src/k");
  writeFile("src/k/file", "x");
  writeFile("blocker", "");
  makeDir("dst");
  writeFile("dst/src", "not a directory");
  RunResult r = kez({"cp", "-r", "missing", "f", "src", "d"});
  EXPECT_EQ(r.err,
            "cp: cannot stat 'missing': No such file or directory\n"
            "cp: cannot open 'd/f' for writing: Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("d/src/k/file"), "x");
  // -f removes what cannot be opened (an empty directory) and retries.
  r = kez({"cp", "-f", "f", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("d/f"), "F");
  // A tree onto a file.
  r = kez({"cp", "-r", "src", "dst"});
  EXPECT_EQ(r.err, "cp: cannot overwrite non-directory 'dst/src' with directory 'src'\n");
  EXPECT_EQ(readFile("dst/src"), "not a directory");
}

CLI_TEST_F(CpTest, QuestionsAndRemoveDestination) {
  writeFile("a", "new");
  writeFile("b", "old");
  // End of input is a no.
  RunResult r = kez({"cp", "-i", "a", "b"});
  EXPECT_EQ(r.err, "cp: overwrite 'b'? ");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("b"), "old");
  // Answers typed ahead serve the following questions in order.
  writeFile("c", "old");
  makeDir("t");
  writeFile("t/a", "old");
  writeFile("t/c", "old");
  r = kez({"cp", "-i", "a", "c", "t"}, {.in = "y\nn\n"});
  EXPECT_EQ(r.err, "cp: overwrite 't/a'? cp: overwrite 't/c'? ");
  EXPECT_EQ(readFile("t/a"), "new");
  EXPECT_EQ(readFile("t/c"), "old");
  // -f after -i turns the question off.
  EXPECT_EQ(kez({"cp", "-if", "a", "b"}).err, "");
  EXPECT_EQ(readFile("b"), "new");

  // --remove-destination breaks a hard link instead of writing through it.
  writeFile("shared", "shared");
  ASSERT_EQ(link(path("shared").c_str(), path("alias").c_str()), 0);
  EXPECT_EQ(kez({"cp", "a", "alias"}).status, 0);
  EXPECT_EQ(readFile("shared"), "new");
  writeFile("shared", "shared");
  EXPECT_EQ(kez({"cp", "--remove-destination", "c", "alias"}).status, 0);
  EXPECT_EQ(readFile("shared"), "shared");
  EXPECT_EQ(readFile("alias"), "old");
}

CLI_TEST_F(CpTest, SpecialFilesInsideTrees) {
  makeDir("src");
  writeFile("src/plain", "p");
  ASSERT_EQ(mkfifo(path("src/fifo").c_str(), 0640), 0);
  makeSocket("src/sock");
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod(path("src/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  }

  // Nothing is opened as a stream: a FIFO would hang and a zero device
  // never end.
  RunResult r = kez({"cp", "-rv", "src", "dst"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "cp: omitting socket 'src/sock'\n");
  EXPECT_EQ(r.status, 0);
  struct stat fifo = info("dst/fifo");
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
  EXPECT_FALSE(exists("dst/sock"));
  EXPECT_EQ(readFile("dst/plain"), "p");
  if (root) {
    struct stat zero = info("dst/zero");
    EXPECT_TRUE(S_ISCHR(zero.st_mode));
    EXPECT_EQ(zero.st_rdev, makedev(1, 5));
    EXPECT_EQ(zero.st_mode & 0777, 0600u);
  }
  std::string expected = "'src/fifo' -> 'dst/fifo'\n'src/plain' -> 'dst/plain'\n";
  if (root) expected += "'src/zero' -> 'dst/zero'\n";
  EXPECT_EQ(r.out, expected + "'src' -> 'dst'\n");
}

// A source link that leads to its own destination: replacing the
// destination by the link would leave a link to itself in place of the file.
CLI_TEST_F(CpTest, LinkOntoWhatItLeadsTo) {
  writeFile("f", "F");
  ASSERT_EQ(symlink("f", path("l").c_str()), 0);
  ASSERT_EQ(symlink("l", path("l2").c_str()), 0);
  makeDir("src");
  makeDir("dst/src");
  writeFile("dst/src/x", "X");
  ASSERT_EQ(symlink("../dst/src/x", path("src/x").c_str()), 0);
  makeDir("d");
  ASSERT_EQ(symlink("../f", path("d/f").c_str()), 0);
  checkCases({
      {{"cp", "l", "f"}, "", "", "cp: 'l' and 'f' are the same file\n", 1},
      {{"cp", "l2", "f"}, "", "", "cp: 'l2' and 'f' are the same file\n", 1},
      {{"cp", "-r", "l", "f"}, "", "", "cp: 'l' and 'f' are the same file\n", 1},
      {{"cp", "-r", "d/f", "."}, "", "", "cp: 'd/f' and 'f' are the same file\n", 1},
      {{"cp", "-r", "src", "dst"}, "", "", "cp: 'src/x' and 'dst/src/x' are the same file\n", 1},
      {{"mv", "l", "f"}, "", "", "mv: 'l' and 'f' are the same file\n", 1},
      {{"mv", "l2", "f"}, "", "", "mv: 'l2' and 'f' are the same file\n", 1},
      {{"mv", "d/f", "."}, "", "", "mv: 'd/f' and 'f' are the same file\n", 1},
  });
  EXPECT_EQ(readFile("f"), "F");
  EXPECT_EQ(readFile("dst/src/x"), "X");
  EXPECT_EQ(linkText("l"), "f");
  EXPECT_EQ(linkText("l2"), "l");
  EXPECT_EQ(linkText("d/f"), "../f");
  // Another link in the way is replaced as before.
  ASSERT_EQ(symlink("f", path("other").c_str()), 0);
  EXPECT_EQ(kez({"cp", "l2", "other"}).status, 0);
  EXPECT_EQ(linkText("other"), "l");
}

// Links planted in a destination do not redirect what is written: a copied
// directory never goes through one, nothing inside a tree copy is written
// through one, and no file is created through a dangling one. That source
// fails; the others go on.
CLI_TEST_F(CpTest, LinksAtTheDestinationAreNotFollowed) {
  makeDir("src/sub");
  writeFile("src/a", "new");
  writeFile("f", "new");
  makeDir("elsewhere");
  writeFile("victim", "old");
  makeDir("t1");
  ASSERT_EQ(symlink("../elsewhere", path("t1/src").c_str()), 0);
  makeDir("t2/src");
  ASSERT_EQ(symlink("../../elsewhere", path("t2/src/sub").c_str()), 0);
  makeDir("t3/src");
  ASSERT_EQ(symlink("../../victim", path("t3/src/a").c_str()), 0);
  makeDir("t4/src");
  ASSERT_EQ(symlink("../../made", path("t4/src/a").c_str()), 0);
  ASSERT_EQ(symlink("made", path("dl").c_str()), 0);
  checkCases({
      {{"cp", "-r", "src", "t1"},
       "",
       "",
       "cp: cannot overwrite non-directory 't1/src' with directory 'src'\n",
       1},
      {{"cp", "-r", "src", "t2"},
       "",
       "",
       "cp: cannot overwrite non-directory 't2/src/sub' with directory 'src/sub'\n",
       1},
      {{"cp", "-r", "src", "t3"}, "", "", "cp: not writing through symlink 't3/src/a'\n", 1},
      {{"cp", "-r", "src", "t4"},
       "",
       "",
       "cp: not writing through dangling symlink 't4/src/a'\n",
       1},
      {{"cp", "f", "dl"}, "", "", "cp: not writing through dangling symlink 'dl'\n", 1},
      {{"cp", "-r", "f", "dl"}, "", "", "cp: not writing through dangling symlink 'dl'\n", 1},
  });
  EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
  EXPECT_EQ(readFile("victim"), "old");
  EXPECT_FALSE(exists("made"));
  EXPECT_EQ(linkText("dl"), "made");
  // The next source is still copied; -f replaces the link itself.
  RunResult r = kez({"cp", "src/a", "f", "t3/src"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile("t3/src/f"), "new");
  r = kez({"cp", "-f", "f", "dl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("dl"), "<none>");
  EXPECT_EQ(readFile("dl"), "new");
  EXPECT_FALSE(exists("made"));
  // An operand's own destination that is a link to a file is written
  // through, as asked.
  ASSERT_EQ(symlink("victim", path("vl").c_str()), 0);
  EXPECT_EQ(kez({"cp", "f", "vl"}).status, 0);
  EXPECT_EQ(readFile("victim"), "new");
}

CLI_TEST_F(CpTest, AsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and run as another user";
  makeDir("dev");
  ASSERT_EQ(mknod(path("dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  makeDir("out", 0777);
  ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
  RunOptions o;
  o.asNobody = true;
  RunResult r = kez({"cp", "-r", "dev", "out"}, o);
  EXPECT_EQ(r.err, "cp: cannot create special file 'out/dev/null': Operation not permitted\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("out/dev/null"));
}

// Each failing step of a copy says what it did and on which path. The
// permission failures need an ordinary user: as root the runs are made as
// another one. Rows that need root itself (a file another user owns, a read
// that fails) are skipped otherwise.
CLI_TEST_F(CpTest, FailuresNameTheStepAndThePath) {
  const bool root = geteuid() == 0;
  writeFile("plain", "p");
  writeFile("secret", "s", 0);
  makeDir("dir");
  writeFile("dir/f", "f");
  makeDir("tree/sub");
  writeFile("tree/sub/secret", "s", 0);
  ASSERT_EQ(symlink("plain", path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  makeDir("out", 0777);
  writeFile("out/kept", "k", 0444);
  makeDir("ro");
  writeFile("ro/f", "f", 0666);
  ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
  if (root) {
    // Made by root, writable for all: the ordinary user may write it but
    // not change its mode.
    writeFile("out/theirs", "t", 0666);
  }
  // Who runs cp: an ordinary user, one whose failure only root can set up,
  // or root.
  enum class As { kOrdinary, kOrdinaryAfterRoot, kRoot };
  struct Row {
    std::vector<std::string> args;
    std::string err;
    As as = As::kOrdinary;
  };
  const Row rows[] = {
      {{"cp", "plain", "ro/x"}, "cp: cannot create regular file 'ro/x': Permission denied\n"},
      {{"cp", "secret", "out/x"}, "cp: cannot open 'secret' for reading: Permission denied\n"},
      {{"cp", "plain", "out/kept"}, "cp: cannot open 'out/kept' for writing: Permission denied\n"},
      {{"cp", "-r", "dir", "ro/d"}, "cp: cannot create directory 'ro/d': Permission denied\n"},
      {{"cp", "-r", "dir", "ro/new/d"},
       "cp: cannot create directory 'ro/new/d': Permission denied\n"},
      {{"cp", "-r", "tree", "out/t"},
       "cp: cannot open 'tree/sub/secret' for reading: Permission denied\n"},
      {{"cp", "--remove-destination", "plain", "ro/f"},
       "cp: cannot remove 'ro/f': Permission denied\n"},
      {{"cp", "link", "ro/l"}, "cp: cannot create symbolic link 'ro/l': Permission denied\n"},
      {{"cp", "-r", "fifo", "ro/p"}, "cp: cannot create fifo 'ro/p': Permission denied\n"},
      {{"cp", "-p", "plain", "out/theirs"},
       "cp: cannot set mode on 'out/theirs': Operation not permitted\n",
       As::kOrdinaryAfterRoot},
      {{"cp", "/proc/self/mem", "out/mem"},
       "cp: cannot read '/proc/self/mem': Input/output error\n",
       As::kRoot},
  };
  for (const Row& row : rows) {
    const test::Case c{row.args, "", "", row.err, 1};
    if (row.as != As::kOrdinary && !root) {
      std::cout << "skipped " << c
                << (row.as == As::kRoot ? ": needs root, as kez's memory is closed to its user\n"
                                        : ": needs root to make a file another user owns\n");
      continue;
    }
    RunOptions o;
    o.asNobody = root && row.as != As::kRoot;
    RunResult r = kez(row.args, o);
    EXPECT_EQ(r, (RunResult{"", row.err, 1})) << c;
  }
  EXPECT_EQ(readFile("out/kept"), "k");
  EXPECT_EQ(readFile("ro/f"), "f");
  EXPECT_FALSE(exists("ro/d"));
}

// A named pipe, device node or socket named as the operand: a recursive copy
// carries it as the copy of a tree carries one, the node itself; a plain
// copy reads it as a stream (a pipe then waits for its writer, which the
// test gives it).
CLI_TEST_F(CpTest, SpecialOperands) {
  const bool root = geteuid() == 0;
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod(path("fifo").c_str(), 0640), 0);
  setTimes("fifo", 100, 0, 200, 0);
  makeSocket("sock");
  if (root) {
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(chmod(path("null").c_str(), 0666), 0);
  }
  makeDir("out", 0777);
  ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
  enum class Made { kNothing, kFifo, kNode, kFile };
  struct Row {
    std::string source, flag;
    bool asNobody;
    std::string err;
    int status;
    Made made;
    std::string content;  // of a regular file made
  };
  std::vector<Row> rows;
  for (const char* flag : {"-a", "-r", "-R", ""}) {
    const bool tree = *flag != 0;
    rows.push_back({"fifo", flag, false, "", 0, tree ? Made::kFifo : Made::kFile, "fed"});
    // A socket named alone is not copied either way: a failure.
    rows.push_back({"sock", flag, false,
                    tree ? "cp: omitting socket 'sock'\n"
                         : "cp: cannot open 'sock' for reading: No such device or address\n",
                    1, Made::kNothing, ""});
    rows.push_back({"null", flag, false, "", 0, tree ? Made::kNode : Made::kFile, ""});
    rows.push_back({"null", flag, true,
                    tree ? "cp: cannot create special file 'out/null" + std::string(flag) +
                               "-u': Operation not permitted\n"
                         : "",
                    tree ? 1 : 0, tree ? Made::kNothing : Made::kFile, ""});
  }
  for (const Row& row : rows) {
    const std::string dst = "out/" + row.source + row.flag + (row.asNobody ? "-u" : "");
    std::vector<std::string> args = {"cp"};
    if (!row.flag.empty()) args.push_back(row.flag);
    args.push_back(row.source);
    args.push_back(dst);
    const test::Case c{args, "", "", row.err, row.status};
    if (row.source == "null" && !root) {
      std::cout << "skipped " << c << ": making a device node needs root\n";
      continue;
    }
    RunResult r;
    if (row.source == "fifo" && row.made == Made::kFile) {
      // The writer opens the pipe once cp has it open for reading, so the
      // run ends at its end of data; the harness's deadline stops a cp
      // that never opens it.
      r = shellRun(dir(), "\"$0\" \"$@\" & printf fed >fifo; wait $!", args);
    } else {
      RunOptions o;
      o.asNobody = row.asNobody;
      r = kez(args, o);
    }
    EXPECT_FALSE(r.timedOut) << c;
    EXPECT_EQ(r, (RunResult{"", row.err, row.status})) << c;
    struct stat st {};
    const bool there = lstat(path(dst).c_str(), &st) == 0;
    switch (row.made) {
      case Made::kNothing: EXPECT_FALSE(there) << c; break;
      case Made::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << c;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c;
        if (row.flag == "-a") {
          EXPECT_EQ(st.st_mtim.tv_sec, 200) << c;
        }
        break;
      case Made::kNode:
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << c;
        EXPECT_EQ(st.st_rdev, makedev(1, 3)) << c;
        break;
      case Made::kFile:
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c;
        EXPECT_EQ(readFile(dst), row.content) << c;
        break;
    }
  }
}

// Whoever can write a directory that is copied may swap its files, between
// the walk's look and the copy's open, for named pipes and for links to a
// file outside (an exchange of names in a loop): no copy waits for a
// writer, nothing outside the tree is read, and each file that changed is
// named, left out and makes the status 1 while the rest is copied. The
// harness's deadline is the watchdog: a copy that blocks fails the run.
CLI_TEST_F(CpTest, FilesSwappedDuringTheCopyAreLeftOut) {
  constexpr int kFiles = 64;
  makeDir("t");
  writeFile("secret", "secret");
  // The swapper's paths, made before it is forked: it only makes calls.
  std::vector<std::string> files, others;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    files.push_back(path("t/f" + n));
    others.push_back(path("o" + n));
    writeFile("t/f" + n, "data");
    if (i % 2 == 0)
      ASSERT_EQ(mkfifo(others.back().c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink(path("secret").c_str(), others.back().c_str()), 0);
  }
  if (renameat2(AT_FDCWD, files[0].c_str(), AT_FDCWD, others[0].c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "the file system cannot exchange names: " << strerror(errno);
  ASSERT_EQ(renameat2(AT_FDCWD, files[0].c_str(), AT_FDCWD, others[0].c_str(), RENAME_EXCHANGE), 0);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Each round puts every pipe and link in its file's place, the next
    // takes them out again.
    for (;;)
      for (int i = 0; i < kFiles; ++i)
        renameat2(AT_FDCWD, files[i].c_str(), AT_FDCWD, others[i].c_str(), RENAME_EXCHANGE);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      int ignored;
      waitpid(pid, &ignored, 0);
    }
  } reap{swapper};
  int leftOut = 0;
  for (const char* flag : {"-a", "-r"}) {
    for (int run = 0; run < 40; ++run) {
      const std::string dst = std::string("copy") + flag + std::to_string(run);
      RunResult r = kez({"cp", flag, "t", dst});
      ASSERT_FALSE(r.timedOut) << flag << " run " << run << " waited for ever";
      EXPECT_EQ(r.out, "");
      // Only the notices of files left out, and the status that goes with them.
      size_t notices = 0;
      for (size_t at = 0; at < r.err.size(); ++notices) {
        size_t end = r.err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << r.err;
        std::string line = r.err.substr(at, end - at);
        EXPECT_TRUE(line.starts_with("cp: 't/f") &&
                    line.ends_with("' changed while being copied; not copied"))
            << line;
        at = end + 1;
      }
      EXPECT_EQ(r.status, notices > 0 ? 1 : 0) << r;
      leftOut += static_cast<int>(notices);
      // Whatever stood in the tree when it was looked at: the file's data,
      // a named pipe made anew, a link copied as a link; never the secret.
      for (const auto& entry : std::filesystem::directory_iterator(path(dst))) {
        struct stat st = info(entry.path().string());
        if (S_ISREG(st.st_mode)) {
          EXPECT_EQ(readFile(dst + "/" + entry.path().filename().string()), "data");
        }
        EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode))
            << entry.path();
      }
    }
  }
  std::cout << leftOut << " files left out as changed in 80 copies\n";
}

// A directory that cannot be read is named in the message, whether it is the
// operand or lies inside it; the copy ends there, as any failure in a tree.
// Root reads a directory of mode 0 all the same, so as root the runs are made
// as another user.
CLI_TEST_F(CpTest, AnUnreadableDirectoryIsNamed) {
  makeDir("d/a");
  writeFile("d/a/f", "f");
  makeUnreadableDir("d/closed");
  writeFile("d/z", "z");
  makeUnreadableDir("closed");
  makeDir("out", 0777);
  ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
  RunOptions o;
  o.asNobody = geteuid() == 0;
  const test::Case cases[] = {
      {{"cp", "-r", "closed", "out/c1"},
       "",
       "",
       "cp: cannot open directory 'closed': Permission denied\n",
       1},
      {{"cp", "-r", "d", "out/c2"},
       "",
       "",
       "cp: cannot open directory 'd/closed': Permission denied\n",
       1},
      {{"cp", "-r", "d/", "out"},
       "",
       "",
       "cp: cannot open directory 'd/closed': Permission denied\n",
       1},
  };
  for (const test::Case& c : cases) {
    RunResult r = kez(c.args, o);
    EXPECT_EQ(r, (RunResult{c.out, c.err, c.status})) << c;
  }
  // What came before the failure is copied; what comes after is not.
  EXPECT_EQ(readFile("out/c2/a/f"), "f");
  EXPECT_TRUE(exists("out/c2/closed"));
  EXPECT_FALSE(exists("out/c2/z"));
}

// Read-only directories in a tree: each copy is writable for its owner while
// its entries go in and gets its mode (and with -p its times) afterwards, so
// an unprivileged user copies the whole tree.
CLI_TEST_F(CpTest, ReadOnlyDirectoriesAreCopiedWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("src/ro/sub");
  writeFile("src/ro/sub/f", "f", 0444);
  writeFile("src/ro/a", "a");
  makeDir("src/empty");
  // The user's own tree.
  for (const char* p : {"src", "src/ro", "src/ro/sub", "src/ro/sub/f", "src/ro/a", "src/empty"})
    ASSERT_EQ(lchown(path(p).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("src/ro/sub").c_str(), 0500), 0);
  ASSERT_EQ(chmod(path("src/ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(path("src/empty").c_str(), 0444), 0);
  setTimes("src/ro", 1000, 0, 2000, 5);
  setTimes("src/ro/sub", 3000, 0, 4000, 6);
  makeDir("out", 0777);
  ASSERT_EQ(chmod(path("out").c_str(), 0777), 0);
  RunOptions o;
  o.asNobody = true;
  struct Row {
    std::vector<std::string> args;
    std::string copy;
    bool times;
  };
  for (const Row& row :
       std::vector<Row>{{{"cp", "-r", "src", "out/r"}, "out/r", false},
                        {{"cp", "-a", "src", "out/a"}, "out/a", true},
                        {{"cp", "-R", "src/ro", "out/new/x"}, "out/new/x", false}}) {
    RunResult r = kez(row.args, o);
    EXPECT_EQ(r.err, "") << test::Case{row.args};
    EXPECT_EQ(r.status, 0) << test::Case{row.args};
    std::string ro = row.copy == "out/new/x" ? row.copy : row.copy + "/ro";
    EXPECT_EQ(readFile(ro + "/sub/f"), "f");
    EXPECT_EQ(readFile(ro + "/a"), "a");
    EXPECT_EQ(modeOf(ro), 0555u) << row.copy;
    EXPECT_EQ(modeOf(ro + "/sub"), 0500u) << row.copy;
    EXPECT_EQ(modeOf(ro + "/sub/f"), 0444u) << row.copy;
    if (row.copy != "out/new/x") {
      EXPECT_EQ(modeOf(row.copy + "/empty"), 0444u) << row.copy;
    }
    if (row.times) {
      EXPECT_EQ(info(ro).st_mtim.tv_sec, 2000);
      EXPECT_EQ(info(ro + "/sub").st_mtim.tv_nsec, 6);
    }
  }
  // Missing parents of the destination are made writable for their owner.
  EXPECT_EQ(modeOf("out/new"), 0755u);
}

CLI_TEST_F(CpTest, WriteErrors) {
  writeFile("a", "a");
  RunOptions o;
  o.stdoutFile = "/dev/full";
  RunResult r = kez({"cp", "-v", "a", "b"}, o);
  EXPECT_EQ(r.err, "cp: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  // The data of a copy lost on the way names the destination it was for.
  r = kez({"cp", "b", "/dev/full"});
  EXPECT_EQ(r.err, "cp: write error: write /dev/full: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// cp, cp -a and mv copy only the data of a file with holes, on one file
// system and across two: the copy has the source's bytes and size and about
// its blocks (a hole inside and one at the end).
CLI_TEST_F(CrossDeviceTest, CopiesKeepHoles) {
  struct Row {
    std::vector<std::string> args;  // O stands for the other file system
    std::string source, copy;       // the sparse file, and its copy (O too)
  };
  const Row rows[] = {
      {{"cp", "s1", "c1"}, "s1", "c1"},     {{"cp", "-a", "t2", "c2"}, "t2/f", "c2/f"},
      {{"cp", "s3", "O/c3"}, "s3", "O/c3"}, {{"cp", "-a", "t4", "O"}, "t4/f", "O/t4/f"},
      {{"mv", "s5", "O"}, "s5", "O/s5"},    {{"mv", "t6", "O"}, "t6/f", "O/t6/f"},
  };
  auto at = [&](std::string p) { return p.rfind("O/", 0) == 0 ? other_ + p.substr(1) : path(p); };
  const std::string data(4096, 'd');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.copy);
    if (row.source.find('/') != std::string::npos) makeDir(dirName(row.source));
    int fd = open(path(row.source).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), 4096);
    ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
    close(fd);
    const struct stat src = info(row.source);
    if (src.st_blocks * 512 >= src.st_size) GTEST_SKIP() << "this file system keeps no holes";
    const std::string want =
        std::string(1 << 20, '\0') + data + std::string((2 << 20) - 4096, '\0');
    std::vector<std::string> args;
    for (const std::string& a : row.args)
      args.push_back(a == "O" ? other_ : args.empty() || a[0] == '-' ? a : at(a));
    RunResult r = kez(args);
    EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
    const struct stat copy = info(at(row.copy));
    EXPECT_EQ(copy.st_size, src.st_size);
    EXPECT_LE(copy.st_blocks, src.st_blocks + 16);
    EXPECT_TRUE(contentOf(at(row.copy)) == want);
    EXPECT_EQ(exists(row.source), row.args[0] == "cp");
  }
}

// A file copied into a directory the copy made is created at once; forced
// onto the plain path (look, then open) every run must write the same
// output and errors, end with the same status and leave the same trees.
// cp and mv run in-process, mv from /dev/shm to the test's file system.
class CopyFreshPaths : public CrossDeviceTest {
 protected:
  // What is put at a name inside a made directory while the copy is held
  // in its open of the source file of that name.
  enum Plant { kNothing, kFile, kLink };
  struct Row {
    std::vector<std::string> args;  // the options
    bool move = false;
    Plant plant = kNothing;
  };
  struct Way {
    test::InProcessOutcome run;
    std::string srcBefore, srcAfter, dstAfter;
    bool planted = false;
  };

  // The tree every run copies, made anew at root: files of several sizes
  // and modes, an empty one, links (relative, dangling, absolute, to a
  // directory), a named pipe, nested, empty and read-only directories, every
  // time but a link's fixed.
  void makeTree(const std::string& root) {
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + '\n';
    const std::vector<std::string> dirs = {"", "/a", "/a/b", "/a/b/c", "/a/b/empty", "/a/ro"};
    for (const std::string& d : dirs) ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/empty", ""},
        {"/small", "x\n"},
        {"/mid", std::string(5000, 'm')},
        {"/big", big},
        {"/a/b/c/deep", "deep"},
        {"/a/b/c/more", "more"},
        {"/a/ro/f", "read-only"},
    };
    for (const auto& [name, text] : files) put(root + name, text);
    ASSERT_EQ(chmod((root + "/mid").c_str(), 0600), 0);
    ASSERT_EQ(chmod((root + "/big").c_str(), 0751), 0);
    ASSERT_EQ(chmod((root + "/a/ro/f").c_str(), 0444), 0);
    ASSERT_EQ(symlink("small", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere/at/all", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("/", (root + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("b", (root + "/a/to-b").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0640), 0);
    int t = 0;
    for (const auto& [name, text] : files) {
      ++t;
      setTimes(root + name, 1000000000 + t, t, 1100000000 + t, t);
    }
    setTimes(root + "/fifo", 1000000100, 5, 1100000100, 6);
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
      ++t;
      setTimes(root + *d, 1000000200 + t, t, 1100000200 + t, t);
    }
    // Only root copies into a directory made read-only before its entries,
    // or takes them out of it: for anyone else it stays writable.
    if (geteuid() == 0) {
      ASSERT_EQ(chmod((root + "/a/ro").c_str(), 0555), 0);
    }
  }

  // Removes p, whatever the modes inside it.
  static void clear(const std::string& p) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(p, ec);
  }

  // Every entry under root in name order, one line each: its path, type
  // and permission bits, a file's size and content (hashed), a link's text
  // and, with times, the times of all but links (a copy's links are new).
  // Read without touching an access time, so that a tree looked at before
  // its copy still compares with the copy.
  static std::string treeOf(const std::string& root, bool times) {
    std::string out;
    std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& p,
                                                                           const std::string& rel) {
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) {
        out += rel + " -\n";
        return;
      }
      out += strf("%s %o", rel.c_str(), static_cast<unsigned>(st.st_mode));
      if (times && !S_ISLNK(st.st_mode))
        out +=
            strf(" %lld.%ld %lld.%ld", static_cast<long long>(st.st_atim.tv_sec),
                 st.st_atim.tv_nsec, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
      if (S_ISLNK(st.st_mode)) {
        char target[256];
        ssize_t n = readlink(p.c_str(), target, sizeof target);
        out += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
      }
      int fd = -1;
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        fd = open(p.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC | O_NOFOLLOW);
      if (S_ISREG(st.st_mode)) {
        std::string data;
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
          data.append(buf, static_cast<size_t>(n));
        out += strf(" %zu %zx", data.size(), std::hash<std::string>{}(data));
      }
      out += '\n';
      if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR* d = fd >= 0 ? fdopendir(dup(fd)) : nullptr) {
          while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
              names.push_back(e->d_name);
          closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) walk(p + "/" + n, rel + "/" + n);
      }
      if (fd >= 0) close(fd);
    };
    walk(root, ".");
    return out;
  }

  // The row's run on a fresh tree, the plain path forced or not.
  Way runOnce(const Row& row, bool plain) {
    static test::InProcessCatcher catcher;
    const std::string src = row.move ? other_ + "/src" : path("src"), dst = path("dst");
    const bool times =
        row.move || std::find(row.args.begin(), row.args.end(), "-a") != row.args.end();
    Way w;
    clear(src);
    clear(dst);
    makeTree(src);
    w.srcBefore = treeOf(src, times);
    // The first open of the source file waits while the name is planted,
    // then it and every later open go on.
    test::OpenHold hook;
    if (row.plant != kNothing) {
      const std::string at = dst + "/a/b/c/deep";
      std::string refused = hook.start(
          {src + "/a/b/c/deep"}, FAN_OPEN_PERM, [at, plant = row.plant](int seen, pid_t) {
            if (seen != 1) return;
            if (plant == kFile)
              put(at, "planted");
            else
              EXPECT_EQ(symlink("elsewhere", at.c_str()), 0) << strerror(errno);
          });
      if (!refused.empty()) {
        refused_ = refused;
        return w;
      }
    }
    Args args = row.args;
    args.insert(args.end(), {src, dst});
    forceCopyFreshPlain(plain);
    fflush(stdout);
    w.run = catcher.run([&](int out) {
      const int saved = dup(1);
      EXPECT_GE(dup2(out, 1), 0);
      int status = row.move ? cmdMv(args) : cmdCp(args);
      dup2(saved, 1);
      close(saved);
      return status;
    });
    forceCopyFreshPlain(false);
    w.planted = hook.stop() > 0;
    // A copy's source differs afterwards only by having been read.
    w.srcAfter = treeOf(src, false);
    // A copy that failed leaves its directories with the times of the
    // moment: only a finished one gives them the source's.
    w.dstAfter = treeOf(dst, times && w.run.status == 0);
    return w;
  }

  // Runs each row both ways and requires the same of each; returns the
  // fast ways, or nothing when the kernel refused a hook.
  std::vector<Way> bothWays(const std::vector<Row>& rows) {
    std::vector<Way> fast;
    for (const Row& row : rows) {
      std::string shown = row.move ? "mv" : "cp";
      for (const std::string& a : row.args) shown += " " + a;
      SCOPED_TRACE(shown + (row.plant == kFile   ? ", a file planted"
                            : row.plant == kLink ? ", a link planted"
                                                 : ""));
      Way ways[2] = {runOnce(row, false), runOnce(row, true)};
      if (!refused_.empty()) return {};
      EXPECT_EQ(ways[0].run.out, ways[1].run.out);
      EXPECT_EQ(ways[0].run.err, ways[1].run.err);
      EXPECT_EQ(ways[0].run.status, ways[1].run.status);
      EXPECT_EQ(ways[0].srcAfter, ways[1].srcAfter);
      EXPECT_EQ(ways[0].dstAfter, ways[1].dstAfter);
      EXPECT_EQ(ways[0].planted, ways[1].planted);
      fast.push_back(ways[0]);
    }
    return fast;
  }

  std::string refused_;
};

TEST_F(CopyFreshPaths, TreesAgree) {
  const std::vector<Row> rows = {
      {{"-r"}}, {{"-a"}}, {{"-r", "-v"}}, {{}, true}, {{"-v"}, true},
  };
  std::vector<Way> fast = bothWays(rows);
  ASSERT_EQ(fast.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fast[i].run.err, "");
    EXPECT_EQ(fast[i].run.status, 0);
    EXPECT_NE(fast[i].dstAfter.find("./a/b/c/deep"), std::string::npos) << fast[i].dstAfter;
    // Kept whole, times too, where they are kept.
    if (rows[i].move || rows[i].args == std::vector<std::string>{"-a"}) {
      EXPECT_EQ(fast[i].dstAfter, fast[i].srcBefore);
    }
    if (rows[i].move) {
      EXPECT_EQ(fast[i].srcAfter, ". -\n");
    }
  }
  // One line said for each entry.
  EXPECT_EQ(std::count(fast[2].run.out.begin(), fast[2].run.out.end(), '\n'),
            std::count(fast[2].dstAfter.begin(), fast[2].dstAfter.end(), '\n'));
}

// The rare way: a name in a directory the copy made exists after all (put
// there while the copy is held opening the source file of that name), and
// the fast path hands it to the plain one's checks.
TEST_F(CopyFreshPaths, ANameThatAppearsIsCheckedAsThePlainPathChecksIt) {
  const std::vector<Row> rows = {
      {{"-r"}, false, kFile}, {{"-a"}, false, kLink}, {{"-r", "-v"}, false, kLink},
      {{}, true, kFile},      {{}, true, kLink},
  };
  std::vector<Way> fast = bothWays(rows);
  if (!refused_.empty()) GTEST_SKIP() << "no permission events to hold an open: " << refused_;
  ASSERT_EQ(fast.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(fast[i].planted);
    // A file there is replaced; a link is never written through, which ends
    // cp's copy, while mv removes it as its -f does.
    const bool refusal = rows[i].plant == kLink && !rows[i].move;
    EXPECT_EQ(fast[i].run.err, refusal ? "cp: not writing through dangling symlink '" +
                                             path("dst/a/b/c/deep") + "'\n"
                                       : "");
    EXPECT_EQ(fast[i].run.status, refusal ? 1 : 0);
  }
}

}  // namespace
}  // namespace kez
