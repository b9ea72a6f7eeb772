/*
 * Runs readlink and realpath as command lines against a small tree of links and compares output,
 * error text and exit status. The fixture builds the tree anew for each test: a relative link, an
 * absolute link and a dangling one beside a plain directory and file. Expected paths are built
 * from the resolved name of the test directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

class ReadlinkTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Resolved once the base fixture has set up dir(): the applets print paths free of links, so
    // expectations would not match if the temporary directory were itself reached through one.
    real_ = std::filesystem::canonical(dir()).string();
    makeDir("data/sub");
    writeFile("data/file", "x");
    ASSERT_EQ(symlink("data/sub", path("l").c_str()), 0);
    ASSERT_EQ(symlink((real_ + "/data").c_str(), path("abs").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  }
  std::string real_;
};

// "l/.." gives data because l is followed to data/sub before ".." is applied; dropping the two
// components as text would give the test directory.
CLI_TEST_F(ReadlinkTest, Readlink) {
  checkCases({
      {{"readlink", "l"}, "", "data/sub\n", "", 0},
      {{"readlink", "--", "dangling"}, "", "nowhere\n", "", 0},
      {{"readlink", "-f", "l/.."}, "", real_ + "/data\n", "", 0},
      {{"readlink", "abs/sub/../file", "-f"}, "", real_ + "/data/file\n", "", 0},
      {{"readlink", "data/file"},
       "",
       "",
       "readlink: data/file: readlink data/file: invalid argument\n",
       1},
      {{"readlink", "-f", "dangling"},
       "",
       "",
       "readlink: dangling: lstat nowhere: no such file or directory\n",
       1},
      {{"readlink", "-f", "-f"}, "", "", "readlink: expected exactly one file operand\n", 1},
      {{"readlink", "l", "abs"}, "", "", "readlink: expected exactly one file operand\n", 1},
      {{"readlink", "-n", "l"}, "", "", "readlink: invalid option \"-n\"\n", 1},
  });
}

// The second case has two failing operands before a good one: l is still printed, and the status
// is 1.
CLI_TEST_F(ReadlinkTest, Realpath) {
  checkCases({
      {{"realpath", "l/..", "", "abs/./sub/", "/"},
       "",
       real_ + "/data\n" + real_ + "\n" + real_ + "/data/sub\n/\n",
       "",
       0},
      {{"realpath", "data/file/x", "l/missing/y", "l"},
       "",
       real_ + "/data/sub\n",
       "realpath: data/file/x: not a directory\n"
       "realpath: l/missing/y: lstat data/sub/missing: no such file or directory\n",
       1},
      {{"realpath"}, "", "", "realpath: missing operand\n", 1},
      {{"realpath", "l", "-s"}, "", "", "realpath: invalid option \"-s\"\n", 1},
      {{"realpath", "--", "-"}, "", "", "realpath: -: lstat -: no such file or directory\n", 1},
  });
}

}  // namespace
}  // namespace kez
