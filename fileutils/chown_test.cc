/*
 * Runs the chown and chgrp applets on scratch files and checks exit status, messages and the
 * ownership left behind. The tests that give files away need root and are skipped otherwise. The
 * last two call changePaths directly with an action of their own, which stamps times instead of
 * changing owners and records the order of the calls. What info reports is the entry itself, so a
 * link and its target can be checked apart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fileutils/change_paths.h"
#include "frame/accounts.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

using ChownTest = CliTest;

// Every row fails while options, operand count or names are examined, before changePaths is
// called. Both ":" and "" split into an empty owner and an empty group, which is why they share
// one message.
CLI_TEST_F(ChownTest, UsageErrors) {
  // The file exists, so that a missing operand cannot be the cause of an error.
  writeFile("f", "");
  checkCases({
      {{"chown", ":", "f"}, "", "", "chown: invalid owner: \":\"\n", 1},
      {{"chown", "", "f"}, "", "", "chown: invalid owner: \"\"\n", 1},
      {{"chown", "-Rh", "0", "f"}, "", "", "chown: invalid option \"-Rh\"\n", 1},
      {{"chown", "-hR", "0", "f"}, "", "", "chown: invalid option \"-hR\"\n", 1},
      {{"chgrp", "-Rh", "0", "f"}, "", "", "chgrp: invalid option \"-Rh\"\n", 1},
      {{"chown", "0"}, "", "", "chown: missing owner or file operand\n", 1},
      {{"chgrp", "-R", "0"}, "", "", "chgrp: missing group or file operand\n", 1},
      {{"chown", "no-such-user", "f"}, "", "", "chown: invalid user \"no-such-user\"\n", 1},
      {{"chown", "root:no-such-group", "f"}, "", "", "chown: invalid group \"no-such-group\"\n", 1},
      {{"chown", ":no-such-group", "f"}, "", "", "chown: invalid group \"no-such-group\"\n", 1},
      {{"chgrp", "no-such-group", "f"}, "", "", "chgrp: invalid group \"no-such-group\"\n", 1},
      // A number is an id without look-up, but OWNER: needs the user's record.
      {{"chown", "3999999999:", "f"}, "", "", "chown: invalid user \"3999999999\"\n", 1},
      // Ids beyond what the kernel takes (all ones means "no change").
      {{"chown", "4294967295", "f"}, "", "", "chown: invalid user \"4294967295\"\n", 1},
      {{"chgrp", "-1", "f"}, "", "", "chgrp: invalid option \"-1\"\n", 1},
      {{"chgrp", "--", "-1", "f"}, "", "", "chgrp: invalid group \"-1\"\n", 1},
  });
}

CLI_TEST_F(ChownTest, OwnerForms) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: gives files to other users";
  std::optional<PasswdEntry> nobody = lookupUserByName("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  writeFile("f", "");
  // The rows build on each other, since all act on the same file. An id that a row does not name
  // must stay as the row before left it: ":4321" keeps uid 12345, and "chgrp 777" keeps uid 0 from
  // "+0:-0". Reordering rows changes what they must expect.
  struct Row {
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
  } rows[] = {
      {{"chown", "nobody", "f"}, nobody->uid, 0},
      {{"chown", "root:", "f"}, 0, 0},
      {{"chown", "12345", "f"}, 12345, 0},
      {{"chown", ":4321", "f"}, 12345, 4321},
      {{"chown", "nobody:", "f"}, nobody->uid, nobody->gid},
      {{"chown", "+0:-0", "f"}, 0, 0},
      {{"chgrp", "777", "f"}, 0, 777},
      {{"chgrp", "root", "f"}, 0, 0},
  };
  for (const Row& row : rows) {
    RunResult r = kez(row.args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    struct stat st = info("f");
    EXPECT_EQ(st.st_uid, row.uid) << row.args[1];
    EXPECT_EQ(st.st_gid, row.gid) << row.args[1];
  }
  // Without -R the lstat in changePaths fails first, so the action never runs and the message
  // names lstat, not chown.
  RunResult r = kez({"chown", "0", "missing"});
  EXPECT_EQ(r.err, "chown: cannot change 'missing': lstat missing: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(ChownTest, LinksWithAndWithoutRecursion) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: gives files to other users";
  makeDir("outside");
  writeFile("outside/keep", "");
  makeDir("t/sub");
  writeFile("t/sub/f", "");
  ASSERT_EQ(symlink(path("outside").c_str(), path("t/out").c_str()), 0);
  ASSERT_EQ(symlink("../outside/keep", path("t/sub/keep").c_str()), 0);
  ASSERT_EQ(symlink("outside/keep", path("ln").c_str()), 0);

  // With -R the action passes AT_SYMLINK_NOFOLLOW for each entry, so t/out gets the new ids
  // itself.
  RunResult r = kez({"chown", "-R", "123:456", "t"});
  EXPECT_EQ(r.status, 0) << r;
  for (const char* p : {"t", "t/sub", "t/sub/f", "t/out", "t/sub/keep"}) {
    EXPECT_EQ(info(p).st_uid, 123u) << p;
    EXPECT_EQ(info(p).st_gid, 456u) << p;
  }
  // Still root's, as created: the walk neither entered t/out nor changed what it leads to.
  EXPECT_EQ(info("outside").st_uid, 0u);
  EXPECT_EQ(info("outside/keep").st_uid, 0u);

  // An operand link: followed without -R and -h, the link itself with -h or -R.
  EXPECT_EQ(kez({"chgrp", "-h", "77", "ln"}).status, 0);
  EXPECT_EQ(info("ln").st_gid, 77u);
  EXPECT_EQ(info("outside/keep").st_gid, 0u);
  EXPECT_EQ(kez({"chgrp", "-R", "78", "ln"}).status, 0);
  EXPECT_EQ(info("ln").st_gid, 78u);
  EXPECT_EQ(info("outside/keep").st_gid, 0u);
  // Neither option is given, so the flags are 0 and the kernel follows the link. The target gets
  // 79 while the link keeps 78 from the run before.
  EXPECT_EQ(kez({"chgrp", "79", "ln"}).status, 0);
  EXPECT_EQ(info("ln").st_gid, 78u);
  EXPECT_EQ(info("outside/keep").st_gid, 79u);
}

// Run as nobody, whose own group is 65534: an unreadable directory is left
// out with what is below it, everything else is changed.
CLI_TEST_F(ChownTest, UnreadableDirectoryIsLeftOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs as user 65534 on files root gave it";
  makeDir("d/closed/x");
  makeDir("d/open");
  writeFile("d/open/f", "");
  // The user who runs chgrp must own these entries, as an ordinary owner may change a file's group
  // only to one of their own groups. Group 0 is set at first so that the change to 65534 shows.
  for (const char* p : {"d", "d/open", "d/open/f"}) ASSERT_EQ(lchown(path(p).c_str(), 65534, 0), 0);
  makeUnreadableDir("d/closed");
  RunOptions o;
  o.asNobody = true;
  RunResult r = kez({"chgrp", "-R", "65534", "d"}, o);
  // One message only: the failed open removes the directory's entry from the collected list, so no
  // attempt to change d/closed follows.
  EXPECT_EQ(r.err, "chgrp: cannot access 'd/closed': open d/closed: permission denied\n");
  EXPECT_EQ(r.status, 1);
  for (const char* p : {"d", "d/open", "d/open/f"}) EXPECT_EQ(info(p).st_gid, 65534u) << p;
  EXPECT_EQ(info("d/closed").st_gid, 0u);
}

// The walker, driven directly: the action of the first entry swaps parts of
// the collected tree before anything else is changed. The marker is a time
// stamp, so the test needs no root.
class ChangePathsTest : public ChownTest {
 protected:
  // A fixed time long past, which files just created by the test do not carry by themselves.
  static constexpr time_t kMark = 1000000000;
  bool marked(const std::string& rel) { return info(rel).st_mtim.tv_sec == kMark; }
};

CLI_TEST_F(ChangePathsTest, SwappedInLinksAndDirectoriesAreNotFollowed) {
  makeDir("outside");
  writeFile("outside/f", "");
  makeDir("other");
  writeFile("other/f", "");
  makeDir("t/a");
  writeFile("t/a/f", "");
  makeDir("t/b");
  writeFile("t/b/f", "");
  makeDir("t/c");
  writeFile("t/c/f", "");
  bool swapped = false;
  std::vector<std::string> seen;
  ChangeAction mark = [&](int dirfd, const char* name, std::string_view p, mode_t) -> Error {
    // The action runs once per entry, but the swap must happen only in the first call, when the
    // whole tree has been collected.
    if (!swapped) {
      swapped = true;
      // t/c/f comes first (reverse order); then t/b becomes a link out of
      // the tree and t/a another directory.
      if (rename(path("t/b").c_str(), path("b.away").c_str()) != 0 ||
          symlink(path("outside").c_str(), path("t/b").c_str()) != 0 ||
          rename(path("t/a").c_str(), path("a.away").c_str()) != 0 ||
          rename(path("other").c_str(), path("t/a").c_str()) != 0)
        return Error::fromErrno("swap", p);
    }
    // Only entries the action is called for are recorded; t/b/f and t/a/f fail earlier, when their
    // directory is reopened.
    seen.emplace_back(p);
    struct timespec ts[2] = {{kMark, 0}, {kMark, 0}};
    // Without AT_SYMLINK_NOFOLLOW the stamp for t/b would land on the directory outside.
    if (utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW) != 0)
      return Error::fromErrno("utimensat", p);
    return {};
  };
  testing::internal::CaptureStderr();
  int status = changePaths("chown", {path("t")}, true, mark);
  std::string err = testing::internal::GetCapturedStderr();
  // Two failed entries make the status 1, though the others are still changed.
  EXPECT_EQ(status, 1);
  std::string t = path("t");
  // The messages come in reverse walk order, b before a. Opening t/b with O_DIRECTORY and
  // O_NOFOLLOW fails on the link; t/a does open, but its device and inode are not those the walk
  // met.
  EXPECT_EQ(err, "chown: cannot change '" + t + "/b/f': open " + t +
                     "/b: not a directory\n"
                     "chown: cannot change '" +
                     t + "/a/f': directory replaced during the walk: " + t + "/a\n");
  EXPECT_FALSE(marked("outside/f"));
  EXPECT_FALSE(marked("outside"));
  EXPECT_FALSE(marked("t/a/f"));  // the directory moved in
  EXPECT_TRUE(marked("t/c/f"));
  EXPECT_TRUE(marked("t/b"));  // the link itself
  // The renames altered t's own time, but t is changed last, so its mark stays.
  EXPECT_TRUE(marked("t"));
  EXPECT_EQ(seen.back(), t);
}

CLI_TEST_F(ChangePathsTest, DeepTreeReversePreOrder) {
  std::string rel = "t";
  makeDir(rel);
  // Each round goes one level down and puts an f there; t itself holds only d.
  for (int i = 0; i < 250; ++i) {
    rel += "/d";
    makeDir(rel);
    writeFile(rel + "/f", "");
  }
  std::vector<std::string> seen;
  ChangeAction mark = [&](int dirfd, const char* name, std::string_view p, mode_t) -> Error {
    seen.emplace_back(p);
    struct timespec ts[2] = {{kMark, 0}, {kMark, 0}};
    if (utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW) != 0)
      return Error::fromErrno("utimensat", p);
    return {};
  };
  EXPECT_EQ(changePaths("chown", {path("t")}, true, mark), 0);
  // The operand, 250 directories and 250 files.
  ASSERT_EQ(seen.size(), 501u);
  // "d" sorts before "f": the files come last in the walk, first here, and
  // reach ever deeper before the directories climb back up.
  EXPECT_EQ(seen[0], path("t/d/f"));
  EXPECT_EQ(seen[1], path("t/d/d/f"));
  // For k below 250, seen[k] is the f that lies k + 1 levels below t, so index 249 is the deepest
  // one.
  EXPECT_EQ(seen[249], path(rel + "/f"));
  EXPECT_EQ(seen[250], path(rel));
  // From index 250 on, each step is a directory one level higher: 250 is the deepest, 499 the
  // first below t, and 500 is t.
  EXPECT_EQ(seen[499], path("t/d"));
  EXPECT_EQ(seen.back(), path("t"));
  EXPECT_TRUE(marked(rel));
  EXPECT_TRUE(marked("t/d/f"));
}

}  // namespace
}  // namespace kez
