/*
 * Runs the touch command in a scratch directory and checks its messages, exit status and the files
 * it leaves. Existing files are first given times far in the past, access 1000 and modification
 * 2000, so a time that moved is told from one left alone. Times are read with info before any
 * content is, and compared to the nanosecond where one clock reading must have served several
 * files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

class TouchTest : public CliTest {
 protected:
  static bool same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

CLI_TEST_F(TouchTest, Usage) {
  checkCases({
      {{"touch"}, "", "", "touch: missing file operand\n", 1},
      {{"touch", "-c"}, "", "", "touch: missing file operand\n", 1},
      {{"touch", "-ax", "f"}, "", "", "touch: invalid option -- 'x'\n", 1},
      {{"touch", "--date=now", "f"}, "", "", "touch: invalid option -- '-'\n", 1},
      {{"touch", "-c", "missing", "--no-create", "other"}, "", "", "", 0},
      {{"touch", "no/dir"},
       "",
       "",
       "touch: cannot touch 'no/dir': open no/dir: no such file or directory\n",
       1},
  });
  // The rejected command lines named f before or after the bad option, so its absence shows that
  // parsing finishes before any file is created.
  struct stat st;
  EXPECT_NE(stat(path("missing").c_str(), &st), 0);
  EXPECT_NE(stat(path("f").c_str(), &st), 0);
}

CLI_TEST_F(TouchTest, CreatesAndKeepsContent) {
  writeFile("old", "content");
  setTimes("old", 1000, 2000);
  time_t before = time(nullptr);
  // The command inherits this mask, so the requested 0666 becomes 0644, as checked below; the old
  // mask is put back for later tests.
  mode_t oldMask = umask(022);
  // A lone "-" is an ordinary file name, and "--" turns "-a" into one.
  RunResult r = kez({"touch", "new", "old", "-", "--", "-a"});
  umask(oldMask);
  EXPECT_EQ(r.status, 0) << r;
  // Times first: reading a file may move its access time.
  struct stat n = info("new"), o = info("old"), d = info("-");
  EXPECT_GE(o.st_mtim.tv_sec, before);
  // One clock reading for all operands and both times.
  EXPECT_TRUE(same(n.st_mtim, o.st_mtim));
  EXPECT_TRUE(same(o.st_atim, o.st_mtim));
  EXPECT_TRUE(same(d.st_mtim, n.st_atim));
  EXPECT_EQ(n.st_mode & 0777, 0644u);
  EXPECT_EQ(readFile("new"), "");
  EXPECT_EQ(readFile("old"), "content");
  EXPECT_EQ(readFile("-a"), "");
}

CLI_TEST_F(TouchTest, OneTimeOnly) {
  writeFile("a", "");
  writeFile("m", "");
  writeFile("b", "");
  setTimes("a", 1000, 2000);
  setTimes("m", 1000, 2000);
  setTimes("b", 1000, 2000);
  RunResult r = kez({"touch", "-a", "a"});
  EXPECT_EQ(r.status, 0);
  r = kez({"touch", "-m", "m"});
  // Both letters together act like neither, and -c covers new although it follows the operand b.
  r = kez({"touch", "-am", "b", "-c", "new"});
  EXPECT_EQ(r.status, 0);
  struct stat a = info("a"), m = info("m"), b = info("b");
  EXPECT_EQ(a.st_mtim.tv_sec, 2000);
  EXPECT_GT(a.st_atim.tv_sec, 2000);
  EXPECT_EQ(m.st_atim.tv_sec, 1000);
  EXPECT_GT(m.st_mtim.tv_sec, 2000);
  EXPECT_TRUE(same(b.st_atim, b.st_mtim));
  EXPECT_GT(b.st_mtim.tv_sec, 2000);
  // Here a only serves as a buffer; its earlier values have been checked by now.
  EXPECT_EQ(stat(path("new").c_str(), &a), -1);

  // A file created under -a still gets both times now.
  r = kez({"touch", "-a", "fresh"});
  struct stat f = info("fresh");
  EXPECT_TRUE(same(f.st_atim, f.st_mtim));
}

}  // namespace
}  // namespace kez
