// mkfs: the type is taken from -t or --type anywhere, and the rest goes to
// that formatter, whose own applet name then carries every message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::makeImage;
using test::RunResult;

class MkfsTest : public CliTest {
 protected:
  // Returns n bytes from offset; a file that ends sooner fails the expectation instead of passing
  // as zeros.
  std::string head(const std::string& rel, off_t offset, size_t n) {
    std::string out(n, '\0');
    int fd = open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }
};

CLI_TEST_F(MkfsTest, RefusalsAndHandOver) {
  makeImage(path("i"), "", 8 << 20);
  const std::string list = "(supported: ext2, ext3, ext4, xfs, btrfs)\n";
  // The last -t wins, its value is lower-cased, and whatever follows it is taken as the type, even
  // "-f". A trailing -t is an error even after a valid one. "--" does not stop the search for -t;
  // it is passed on, and the formatter refuses it. The size errors show that -f reached the
  // formatter.
  checkCases({
      {{"mkfs"}, "", "", "mkfs: filesystem type is required " + list, 1},
      {{"mkfs", "i"}, "", "", "mkfs: filesystem type is required " + list, 1},
      {{"mkfs", "-t", "", "i"}, "", "", "mkfs: filesystem type is required " + list, 1},
      {{"mkfs", "-t", "vfat", "x"},
       "",
       "",
       "mkfs: unsupported filesystem type \"vfat\" " + list,
       1},
      {{"mkfs", "--type", "VFat"}, "", "", "mkfs: unsupported filesystem type \"vfat\" " + list, 1},
      {{"mkfs", "-t", "xfs", "-t", "zfs"},
       "",
       "",
       "mkfs: unsupported filesystem type \"zfs\" " + list,
       1},
      {{"mkfs", "-t", "-f"}, "", "", "mkfs: unsupported filesystem type \"-f\" " + list, 1},
      {{"mkfs", "-t"}, "", "", "mkfs: -t requires a filesystem type\n", 1},
      {{"mkfs", "--type"}, "", "", "mkfs: -t requires a filesystem type\n", 1},
      {{"mkfs", "i", "-t", "ext4", "-t"}, "", "", "mkfs: -t requires a filesystem type\n", 1},
      {{"mkfs", "-t", "ext4", "i"},
       "",
       "",
       "mkfs.ext4: i is a regular file; use -F to confirm formatting\n",
       1},
      {{"mkfs", "-t", "Ext2", "-F", "--", "i"},
       "",
       "",
       "mkfs.ext2: unsupported option \"--\"\n",
       1},
      {{"mkfs", "-F", "--", "-t", "xfs", "i"}, "", "", "mkfs.xfs: unsupported option \"--\"\n", 1},
      {{"mkfs", "-t", "xfs", "-f", "i"}, "", "", "mkfs.xfs: filesystem must be at least 320M\n", 1},
      {{"mkfs", "i", "-f", "--type", "btrfs"},
       "",
       "",
       "mkfs.btrfs: filesystem must be at least 128M\n",
       1},
  });
  // After all the refusals the whole image is still zero.
  EXPECT_EQ(head("i", 0, 8 << 20), std::string(8 << 20, '\0'));
}

CLI_TEST_F(MkfsTest, EachTypeWritesItsFilesystem) {
  // Each row names the bytes that identify the type. The btrfs superblock is at 65536 with its
  // magic 64 bytes in, hence 65600; the ext magic 0xEF53 is stored low byte first.
  struct {
    std::vector<std::string> args;
    off_t offset;
    std::string magic;
  } rows[] = {
      {{"mkfs", "i", "-t", "XFS", "-f"}, 0, "XFSB"},
      {{"mkfs", "-t", "btrfs", "-f", "i"}, 65600, "_BHRfS_M"},
      {{"mkfs", "--type", "ext4", "-F", "i", "65536"}, 1024 + 56, "\x53\xEF"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.magic);
    // One GiB meets the xfs minimum of 320M and the btrfs minimum of 128M. It is too large for
    // ext4, whose row passes BLOCKS to format only 64 MiB.
    makeImage(path("i"), "", off_t{1} << 30);
    ASSERT_EQ(kez(r.args), (RunResult{"", "", 0}));
    EXPECT_EQ(head("i", r.offset, r.magic.size()), r.magic);
    std::remove(path("i").c_str());
  }
}

}  // namespace
}  // namespace kez
