/*
 * Runs the stat applet on files made for each test and compares its output, messages and exit
 * status. Expected values that the system chooses, such as inode, device and change time, are read
 * back with lstat, while modes and the other times are set beforehand. One test needs root and is
 * skipped otherwise.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/accounts.h"
#include "frame/output.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

class StatTest : public CliTest {};

// The rows share one set of files and cover format expansion, link handling, option parsing and
// the status after a partial failure.
CLI_TEST_F(StatTest, FormatsAndErrors) {
  writeFile("f3", "abc");
  makeDir("sticky");
  // Set explicitly because chmod, unlike the mode given at creation, is not subject to the umask.
  ASSERT_EQ(chmod(path("sticky").c_str(), 01777), 0);
  ASSERT_EQ(symlink("f3", path("ln").c_str()), 0);
  ASSERT_EQ(symlink("gone", path("dangling").c_str()), 0);
  // The line break tells %N, which escapes it, from %n, which prints the name raw.
  writeFile("new\nline", "");
  const std::string noSuch = "No such file or directory";
  checkCases({
      {{"stat", "-c", "%n %s", "f3"}, "", "f3 3\n", "", 0},
      {{"stat", "-c", "%A|%a|%f", "sticky"}, "", "dtrwxrwxrwx|1777|43ff\n", "", 0},
      {{"stat", "--format=%A %F", "f3", "ln"},
       "",
       "-rw-r--r-- regular file\nLrwxrwxrwx symbolic link\n",
       "",
       0},
      {{"stat", "-L", "--format", "%F %N", "ln"}, "", "regular file \"ln\"\n", "", 0},
      {{"stat", "-c", "%N", "ln"}, "", "\"ln\" -> \"f3\"\n", "", 0},
      {{"stat", "-c", "%N|%n", "new\nline"}, "", "\"new\\nline\"|new\nline\n", "", 0},
      {{"stat", "-c", "%% %k %B %", "f3"}, "", "% %k 512 %\n", "", 0},
      {{"stat", "--format=", "f3", "f3"}, "", "\n\n", "", 0},
      {{"stat", "-c", "%n", "-c", "%s", "f3"}, "", "3\n", "", 0},
      {{"stat", "-c", "%n", "--", "-L"}, "", "", "stat: cannot stat '-L': " + noSuch + "\n", 1},
      {{"stat", "-c", "%n", "nosuch", "f3"},
       "",
       "f3\n",
       "stat: cannot stat 'nosuch': " + noSuch + "\n",
       1},
      {{"stat", "-L", "dangling"}, "", "", "stat: cannot stat 'dangling': " + noSuch + "\n", 1},
      {{"stat", "-Lc", "%n", "f"}, "", "", "stat: invalid option \"-Lc\"\n", 1},
      {{"stat", "--format", "%n", "--deref", "f3"},
       "",
       "",
       "stat: invalid option \"--deref\"\n",
       1},
      {{"stat", "f3", "-c"}, "", "", "stat: option requires an argument -- 'c'\n", 1},
      {{"stat", "-L"}, "", "", "stat: missing operand\n", 1},
  });
}

CLI_TEST_F(StatTest, DefaultReport) {
  writeFile("f", "hello");
  // Access time first, then modification time. The second has 5 nanoseconds to show that the
  // fraction is padded to nine digits.
  struct timespec ts[2] = {{1700000000, 123456789}, {1600000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), ts, 0), 0);
  ASSERT_EQ(symlink("f", path("ln").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(path("f").c_str(), &st), 0);
  AccountCache accounts;
  const std::string* u = accounts.userName(st.st_uid);
  const std::string* g = accounts.groupName(st.st_gid);
  struct tm tm;
  // The change time cannot be set by a program, so its text is derived from the file's own status.
  // It is formatted as UTC, matching the +0000 expected from runs that set no zone.
  gmtime_r(&st.st_ctim.tv_sec, &tm);
  char change[64];
  strftime(change, sizeof change, "%Y-%m-%d %H:%M:%S", &tm);
  std::string want = strf(
      "  File: \"f\"\n  Size: 5\tBlocks: %lld\tIO Block: %lld\tregular file\n"
      "Device: %llu\tInode: %llu\tLinks: 1\n"
      "Access: (0644/-rw-r--r--)  Uid: (%u/%s)  Gid: (%u/%s)\n"
      "Access: 2023-11-14 22:13:20.123456789 +0000\n"
      "Modify: 2020-09-13 12:26:40.000000005 +0000\n"
      "Change: %s.%09ld +0000\n",
      static_cast<long long>(st.st_blocks), static_cast<long long>(st.st_blksize),
      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
      st.st_uid, u ? u->c_str() : std::to_string(st.st_uid).c_str(), st.st_gid,
      g ? g->c_str() : std::to_string(st.st_gid).c_str(), change, st.st_ctim.tv_nsec);
  EXPECT_EQ(run("stat", {"f"}).out, want);
  std::string link = kez({"stat", "ln"}).out;  // reading the link moves its access time
  // Only the first line is compared whole, as the link's times and numbers are not fixed by the
  // test.
  EXPECT_EQ(link.substr(0, link.find('\n')), "  File: \"ln\" -> \"f\"");
  EXPECT_NE(link.find("(0777/Lrwxrwxrwx)"), std::string::npos) << link;
  RunOptions east;
  // A zone with a half-hour offset checks the minute part: 12:26:40 UTC becomes 17:56:40 with
  // +0530, while %Y stays the same count of seconds.
  east.env = {{"TZ", "Asia/Kolkata"}};
  EXPECT_EQ(run("stat", {"-c", "%y|%Y", "f"}, east).out,
            "2020-09-13 17:56:40.000000005 +0530|1600000000\n");
}

CLI_TEST_F(StatTest, UnknownOwnerIsNumeric) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  AccountCache accounts;
  // The search goes on until the number is free both as a user and as a group, since the test uses
  // it for both.
  uid_t id = 54321;
  while (accounts.userName(id) || accounts.groupName(id)) ++id;
  writeFile("f", "");
  ASSERT_EQ(chown(path("f").c_str(), id, id), 0);
  std::string n = std::to_string(id);
  EXPECT_EQ(run("stat", {"-c", "%u %U %g %G", "f"}).out, n + " " + n + " " + n + " " + n + "\n");
  EXPECT_NE(run("stat", {"f"}).out.find("Uid: (" + n + "/" + n + ")  Gid: (" + n + "/" + n + ")"),
            std::string::npos);
}

CLI_TEST_F(StatTest, WriteErrorStopsAtOnce) {
  writeFile("f", "");
  RunOptions o;
  // Every write to this device fails with ENOSPC.
  o.stdoutFile = "/dev/full";
  // The missing second operand is the probe: had the run gone on after the failed write, the error
  // output would hold a line for it too.
  RunResult r = kez({"stat", "f", "nosuch"}, o);
  EXPECT_EQ(r.err, "stat: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez::test
