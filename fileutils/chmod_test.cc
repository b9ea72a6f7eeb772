/*
 * Runs the chmod applet on files in the test's own directory and compares its messages, exit
 * status and the modes it leaves behind. Starting modes, owners and links are set with direct
 * system calls, so a fault in the applet cannot hide in the setup. Where a run takes search
 * permission from a directory, the test gives it back before looking below, since a user other
 * than root could not read the modes there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class ChmodTest : public CliTest {};

CLI_TEST_F(ChmodTest, ModesAndErrors) {
  writeFile("f", "");
  // The mode is parsed before any file is touched, so the bad-mode rows leave f alone. "0o" fails
  // because nothing is left after the prefix, "10000" because it is the first value past 7777, and
  // the long row of sevens as soon as the sum passes 32 bits, before it could wrap.
  checkCases({
      {{"chmod", "u+x", "f"}, "", "", "chmod: invalid octal mode: \"u+x\"\n", 1},
      {{"chmod", "0o", "f"}, "", "", "chmod: invalid octal mode: \"0o\"\n", 1},
      {{"chmod", "8", "f"}, "", "", "chmod: invalid octal mode: \"8\"\n", 1},
      {{"chmod", "10000", "f"}, "", "", "chmod: invalid octal mode: \"10000\"\n", 1},
      {{"chmod", "0x7", "f"}, "", "", "chmod: invalid octal mode: \"0x7\"\n", 1},
      {{"chmod", "+7", "f"}, "", "", "chmod: invalid octal mode: \"+7\"\n", 1},
      {{"chmod", "77777777777777777777777", "f"},
       "",
       "",
       "chmod: invalid octal mode: \"77777777777777777777777\"\n",
       1},
      {{"chmod", "", "f"}, "", "", "chmod: invalid octal mode: \"\"\n", 1},
      {{"chmod", "-x", "f"}, "", "", "chmod: invalid option \"-x\"\n", 1},
      {{"chmod", "--", "-x", "f"}, "", "", "chmod: invalid octal mode: \"-x\"\n", 1},
      {{"chmod", "-Rv", "7", "f"}, "", "", "chmod: invalid option \"-Rv\"\n", 1},
      {{"chmod", "755"}, "", "", "chmod: missing mode or file operand\n", 1},
      {{"chmod", "-R"}, "", "", "chmod: missing mode or file operand\n", 1},
      {{"chmod", "644", "missing", "f"},
       "",
       "",
       "chmod: cannot change 'missing': lstat missing: no such file or directory\n",
       1},
      {{"chmod", "-R", "644", "missing", "f"},
       "",
       "",
       "chmod: cannot access 'missing': lstat missing: no such file or directory\n",
       1},
  });
  // The last two rows name f after a path that fails; the failure sets the status to 1 but f is
  // still changed.
  EXPECT_EQ(modeOf("f"), 0644u);
  for (const char* m : {"755", "0755", "0o755", "000000755"}) {
    // Cleared each round, so a mode left by the previous spelling cannot pass for this one.
    ASSERT_EQ(chmod(path("f").c_str(), 0), 0);
    EXPECT_EQ(kez({"chmod", m, "f"}).status, 0);
    EXPECT_EQ(modeOf("f"), 0755u) << m;
  }
  EXPECT_EQ(kez({"chmod", "0o751", "f"}).status, 0);
  EXPECT_EQ(modeOf("f"), 0751u);
  EXPECT_EQ(kez({"chmod", "7755", "f"}).status, 0);
  EXPECT_EQ(modeOf("f"), 07755u);
  EXPECT_EQ(kez({"chmod", "755", "--", "f"}).status, 0);
  EXPECT_EQ(modeOf("f"), 0755u);
}

CLI_TEST_F(ChmodTest, LinksAreNeverChangedNorFollowed) {
  writeFile("target", "", 0600);
  makeDir("d");
  writeFile("d/inner", "", 0600);
  ASSERT_EQ(symlink("../target", path("d/ln").c_str()), 0);
  ASSERT_EQ(symlink("target", path("ln").c_str()), 0);
  ASSERT_EQ(symlink("d", path("dirlink").c_str()), 0);
  RunResult r = kez({"chmod", "644", "ln"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeOf("target"), 0600u);
  r = kez({"chmod", "-R", "640", "ln", "dirlink", "d"});
  EXPECT_EQ(r.status, 0) << r;
  // Covers both ln as an operand and d/ln met during the walk.
  EXPECT_EQ(modeOf("target"), 0600u);
  EXPECT_EQ(modeOf("d"), 0640u);
  // Without search permission on d only root could look inside it.
  ASSERT_EQ(chmod(path("d").c_str(), 0750), 0);
  EXPECT_EQ(modeOf("d/inner"), 0640u);
  // The link's own mode, not the 0600 of its target.
  EXPECT_EQ(modeOf("ln"), 0777u);
}

CLI_TEST_F(ChmodTest, RecursiveChangesEntriesBeforeTheirDirectory) {
  makeDir("d/sub");
  writeFile("d/sub/f", "");
  writeFile("d/g", "");
  // Search permission is taken away last: everything below is reached first.
  RunResult r = kez({"chmod", "-R", "000", "d"});
  EXPECT_EQ(r.status, 0) << r;
  // Opened from the top down: d/sub cannot be reached while d is still 000.
  ASSERT_EQ(chmod(path("d").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("d/sub").c_str(), 0755), 0);
  EXPECT_EQ(modeOf("d/sub/f"), 0u);
  EXPECT_EQ(modeOf("d/g"), 0u);
}

// As the owner without root: an unreadable directory is opened up, walked,
// and given the mode; another user's unreadable directory is reported.
CLI_TEST_F(ChmodTest, UnreadableDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("d/mine/deeper");
  writeFile("d/mine/deeper/f", "", 0600);
  makeDir("d/theirs");
  writeFile("d/theirs/f", "", 0600);
  // d/theirs is left out and stays with root, so the run may not change it.
  for (const char* p : {"d", "d/mine", "d/mine/deeper", "d/mine/deeper/f"})
    ASSERT_EQ(lchown(path(p).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("d/mine").c_str(), 0), 0);
  ASSERT_EQ(chmod(path("d/theirs").c_str(), 0700), 0);
  RunOptions o;
  o.asNobody = true;
  RunResult r = kez({"chmod", "-R", "751", "d"}, o);
  // Opening d/theirs fails, and so does adding owner bits, which gives the first message; the
  // requested mode is then still tried, which gives the second. For d/mine the same step turns 0
  // into 0700, the open is retried, and 0751 follows once its contents are done.
  EXPECT_EQ(r.err,
            "chmod: cannot access 'd/theirs': chmod d/theirs: operation not permitted\n"
            "chmod: cannot change 'd/theirs': chmod d/theirs: operation not permitted\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(modeOf("d/mine"), 0751u);
  EXPECT_EQ(modeOf("d/mine/deeper"), 0751u);
  EXPECT_EQ(modeOf("d/mine/deeper/f"), 0751u);
  EXPECT_EQ(modeOf("d"), 0751u);
  EXPECT_EQ(modeOf("d/theirs"), 0700u);
}

CLI_TEST_F(ChmodTest, DeepTree) {
  std::string rel = "t";
  makeDir(rel);
  for (int i = 0; i < 250; ++i) {
    rel += "/d";
    makeDir(rel);
    writeFile(rel + "/f", "");
  }
  RunResult r = kez({"chmod", "-R", "700", "t"});
  EXPECT_EQ(r.status, 0) << r;
  // Checks the deepest file, one near the top and the operand itself, which is changed last, after
  // the walk has climbed back through all 250 levels.
  EXPECT_EQ(modeOf(rel + "/f"), 0700u);
  EXPECT_EQ(modeOf("t/d/f"), 0700u);
  EXPECT_EQ(modeOf("t"), 0700u);
}

}  // namespace
}  // namespace kez
