// How each file utility says that its standard output was lost: the wording
// (plain form or system text) and the status, with standard output on
// /dev/full, where every write fails with ENOSPC.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class LostOutput : public test::CliTest {
 protected:
  test::RunOptions full() const {
    test::RunOptions o;
    o.stdoutFile = "/dev/full";
    return o;
  }
};

const char kPlain[] = "write error: write /dev/stdout: no space left on device\n";

CLI_TEST_F(LostOutput, ReadingApplets) {
  writeFile("a", "x");
  ASSERT_EQ(::symlink("a", path("l").c_str()), 0);
  checkCases(
      {
          {{"readlink", "l"}, "", "", std::string("readlink: ") + kPlain, 1},
          {{"realpath", "a"}, "", "", std::string("realpath: ") + kPlain, 1},
          {{"df", "."}, "", "", std::string("df: ") + kPlain, 1},
      },
      full());
}

// Applets that change files run once per row, each on a file of its own.
CLI_TEST_F(LostOutput, VerboseChanges) {
  writeFile("gone", "x");
  writeFile("target", "x");
  const test::Case cases[] = {
      {{"rm", "-v", "gone"}, "", "", "rm: write error: No space left on device\n", 1},
      {{"ln", "-v", "-s", "target", "link"}, "", "", std::string("ln: ") + kPlain, 1},
  };
  for (const test::Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c);
    test::RunResult r = kez(c.args, full());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_FALSE(exists("gone"));
  EXPECT_EQ(linkText("link"), "target");
}

}  // namespace
}  // namespace kez
