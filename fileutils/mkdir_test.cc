/*
 * Runs mkdir and checks its messages, its status and the modes of what it made. The fixture pins
 * the umask, since the modes depend on it, and a test may set its own afterwards. modeOf serves
 * for existence as well: 0xffffffff is its answer for a name that is not there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

class MkdirTest : public CliTest {
 protected:
  // The umask belongs to the whole process, so the old value is kept here and put back in
  // TearDown, or later tests would inherit 022.
  void SetUp() override {
    CliTest::SetUp();
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    CliTest::TearDown();
  }
  mode_t oldMask_ = 0;
};

CLI_TEST_F(MkdirTest, UsageErrorsCreateNothing) {
  checkCases({
      {{"mkdir"}, "", "", "mkdir: missing operand\n", 1},
      {{"mkdir", "-m", "8", "d"}, "", "", "mkdir: invalid mode: \"8\"\n", 1},
      {{"mkdir", "-m", "10000", "d"}, "", "", "mkdir: invalid mode: \"10000\"\n", 1},
      {{"mkdir", "-m", "+7", "d"}, "", "", "mkdir: invalid mode: \"+7\"\n", 1},
      {{"mkdir", "-m", "", "d"}, "", "", "mkdir: invalid mode: \"\"\n", 1},
      {{"mkdir", "-m", "77777777777", "d"}, "", "", "mkdir: invalid mode: \"77777777777\"\n", 1},
      {{"mkdir", "d", "-m"}, "", "", "mkdir: option requires an argument -- 'm'\n", 1},
      {{"mkdir", "--mode=755", "d"}, "", "", "mkdir: invalid option \"--mode=755\"\n", 1},
      {{"mkdir", "-px", "d"}, "", "", "mkdir: invalid option \"-x\"\n", 1},
      {{"mkdir", "-p\xc3\xa9", "d"}, "", "", "mkdir: invalid option \"-\xc3\xa9\"\n", 1},
      {{"mkdir", "--parents=1", "d"}, "", "", "mkdir: invalid option \"--parents=1\"\n", 1},
      // A value is the whole next word, whatever it looks like.
      {{"mkdir", "-m", "-pm700", "d"}, "", "", "mkdir: invalid mode: \"-pm700\"\n", 1},
  });
  // Even the rows with a valid "d" next to the bad option made nothing, because all words are
  // parsed before the first directory is created.
  EXPECT_EQ(modeOf("d"), 0xffffffffu);
}

CLI_TEST_F(MkdirTest, ModesAndUmask) {
  // A strict mask shows which modes were set explicitly: 0755 survives only if it is applied again
  // after creation.
  umask(077);
  RunResult r = kez({"mkdir", "-m", "0755", "exact"});
  EXPECT_EQ(r.status, 0) << r;
  // The last -m counts for every operand.
  r = kez({"mkdir", "-m", "0755", "sticky", "-pm1777", "s2/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(modeOf("s2"), 01777u);
  EXPECT_EQ(modeOf("exact"), 0755u);
  EXPECT_EQ(modeOf("sticky"), 01777u);

  r = kez({"mkdir", "--parents", "--mode", "0750", "l/m"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(modeOf("l/m"), 0750u);

  r = kez({"mkdir", "-p", "-m", "0755", "a/b/c"});
  EXPECT_EQ(r.status, 0) << r;
  // Parents get 0755 cut by 077, which is 0700; the exact mode is for the last name alone.
  EXPECT_EQ(modeOf("a"), 0700u);
  EXPECT_EQ(modeOf("a/b"), 0700u);
  EXPECT_EQ(modeOf("a/b/c"), 0755u);

  r = kez({"mkdir", "plain"});
  EXPECT_EQ(modeOf("plain"), 0700u);
}

CLI_TEST_F(MkdirTest, ExistingNames) {
  makeDir("d", 0750);
  writeFile("f", "x");
  RunResult r = kez({"mkdir", "-m", "755", "d"});
  EXPECT_EQ(r.err, "mkdir: cannot create directory 'd': File exists\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(modeOf("d"), 0750u);

  // "d" exists and keeps 0750 despite -m. For "d/new/." the parent is made first, and the "." then
  // counts as already existing. After "--" the word "-dash" is a name.
  r = kez({"mkdir", "-p", "-m", "700", "d", "d/new/.", "n1/n2/", "--", "-dash"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(modeOf("d"), 0750u);
  EXPECT_EQ(modeOf("n1/n2"), 0700u);
  EXPECT_EQ(modeOf("-dash"), 0700u);

  r = kez({"mkdir", "-p", "f/sub", "f", "missing/x/y/../z", "ok"});
  EXPECT_EQ(r.err,
            "mkdir: cannot create directory 'f/sub': Not a directory\n"
            "mkdir: cannot create directory 'f': Not a directory\n");
  EXPECT_EQ(r.status, 1);
  // y has to be created so that ".." can be resolved through it, which puts z in missing/x. The
  // two failures before it do not stop the later operands.
  EXPECT_NE(modeOf("missing/x/z"), 0xffffffffu);
  EXPECT_NE(modeOf("ok"), 0xffffffffu);

  r = kez({"mkdir", "no/parent"});
  EXPECT_EQ(r.err, "mkdir: cannot create directory 'no/parent': No such file or directory\n");
}

}  // namespace
}  // namespace kez
