// blockdev on regular files: the sizes come from the file, every request
// fails as it does on anything that is not a block device. Requests on a
// real device are checked with the loop devices of losetup_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

// Adds nothing to CliTest; it only gives these tests a suite name of their own.
class BlockdevTest : public CliTest {};

// The rows pin the order of the checks as well as the texts. "--frob nosuch" and "--setra x
// nosuch" both report the failed open, while the same words with the existing f report the
// operation or the value. Wrong word counts fail before any open.
CLI_TEST_F(BlockdevTest, RegularFiles) {
  writeFile("f", "");
  // Extends the empty file to 1 MiB, which gives the two sizes expected below: 1048576 bytes and
  // 1048576 / 512 = 2048 sectors.
  ASSERT_EQ(truncate(path("f").c_str(), 1 << 20), 0);
  const std::string enotty = "inappropriate ioctl for device";
  const std::string heading = "RO    RA   SSZ   BSZ        SIZE DEVICE\n";
  // The last three columns are standard output, standard error and exit status. In the final row
  // the heading is printed although both devices fail, and nosuch is still tried after f, which
  // shows that the report carries on past an error.
  checkCases({
      {{"blockdev", "--getsz", "f"}, "", "2048\n", "", 0},
      {{"blockdev", "--getsize64", "f"}, "", "1048576\n", "", 0},
      {{"blockdev", "--getss", "f"}, "", "", "blockdev: f: " + enotty + "\n", 1},
      {{"blockdev", "--getro", "f"}, "", "", "blockdev: f: " + enotty + "\n", 1},
      {{"blockdev", "--flushbufs", "f"}, "", "", "blockdev: f: " + enotty + "\n", 1},
      {{"blockdev", "--setra", "256", "f"}, "", "", "blockdev: f: " + enotty + "\n", 1},
      {{"blockdev"}, "", "", "blockdev: missing operation and device\n", 1},
      {{"blockdev", "--getsz"}, "", "", "blockdev: expected exactly one device\n", 1},
      {{"blockdev", "--getsz", "f", "f"}, "", "", "blockdev: expected exactly one device\n", 1},
      {{"blockdev", "--", "--getsz", "f"}, "", "", "blockdev: expected exactly one device\n", 1},
      {{"blockdev", "--setra", "1"}, "", "", "blockdev: --setra requires a value and device\n", 1},
      {{"blockdev", "--setra", "1", "f", "f"},
       "",
       "",
       "blockdev: expected exactly one device\n",
       1},
      {{"blockdev", "--frob", "f"}, "", "", "blockdev: unsupported operation \"--frob\"\n", 1},
      {{"blockdev", "--frob", "nosuch"},
       "",
       "",
       "blockdev: nosuch: open nosuch: no such file or directory\n",
       1},
      {{"blockdev", "--setra", "x", "f"}, "", "", "blockdev: invalid readahead value \"x\"\n", 1},
      {{"blockdev", "--setra", "+1", "f"}, "", "", "blockdev: invalid readahead value \"+1\"\n", 1},
      {{"blockdev", "--setra", "x", "nosuch"},
       "",
       "",
       "blockdev: nosuch: open nosuch: no such file or directory\n",
       1},
      {{"blockdev", "--report"}, "", "", "blockdev: --report requires a device\n", 1},
      {{"blockdev", "--report", "f", "nosuch"},
       "",
       heading,
       "blockdev: f: " + enotty + "\nblockdev: nosuch: open nosuch: no such file or directory\n",
       1},
  });
}

}  // namespace
}  // namespace kez
