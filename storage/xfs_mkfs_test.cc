// mkfs.xfs from the command line, with the images it writes checked by the
// standard XFS tools (xfs_repair -n, xfs_db).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "storage/byte_order.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::makeImage;
using test::RunResult;

class MkfsXfsTest : public CliTest {
 protected:
  // Runs a system tool with its own name as argv[0]. No value means the tool was not found, which
  // is kept apart from one that ran and failed.
  std::optional<RunResult> tool(const char* name, std::vector<std::string> args) {
    std::string p = test::systemTool(name);
    if (p.empty()) return std::nullopt;
    args.insert(args.begin(), name);
    return test::runProgram(p, args, withDefaults({}));
  }
  bool haveTools() {
    return !test::systemTool("xfs_repair").empty() && !test::systemTool("xfs_db").empty();
  }
  void expectClean(const std::string& image) {
    std::optional<RunResult> r = tool("xfs_repair", {"-n", "-f", image});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << image << "\n" << *r;
  }
  // "field = value" of superblock 0, as xfs_db prints it.
  std::string sbField(const std::string& image, const std::string& field) {
    std::optional<RunResult> r = tool("xfs_db", {"-r", "-c", "sb 0", "-c", "p " + field, image});
    if (!r) return "";
    EXPECT_EQ(r->status, 0) << *r;
    return r->out;
  }
  std::string bytesAt(const std::string& rel, off_t offset, size_t n) {
    std::string out(n, '\0');
    int fd = open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A failed open gives fd -1, so this read fails as well and out stays all zeros; both are
    // recorded as failures, so a caller that expects zeros cannot pass by accident.
    EXPECT_EQ(pread(fd, out.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// only the helper and the test would go on.
#define NEED_XFS_TOOLS() \
  if (!haveTools()) GTEST_SKIP() << "xfsprogs is not installed (scripts/install-deps.sh)"

CLI_TEST_F(MkfsXfsTest, RefusalsWriteNothing) {
  const off_t gib = off_t{1} << 30;
  makeImage(path("x"), "", gib);
  // One 4 KiB block less than 320 MiB (335544320 bytes). The row that asks for 327676 KiB on the 1
  // GiB image comes to the same 335540224 bytes through BLOCKS.
  makeImage(path("small"), "", 335540224);
  makeImage(path("huge"), "", off_t{4} << 40);
  const std::string l13(13, 'a');
  checkCases({
      {{"mkfs.xfs", "x"},
       "",
       "",
       "mkfs.xfs: x is a regular file; use -F to confirm formatting\n",
       1},
      {{"mkfs.xfs", "-f", "x", "2000000"},
       "",
       "",
       "mkfs.xfs: requested 2000000 KiB but the target holds 1048576 KiB\n",
       1},
      {{"mkfs.xfs", "-f", "-L", l13, "x"},
       "",
       "",
       "mkfs.xfs: label must contain at most 12 non-NUL bytes\n",
       1},
      {{"mkfs.xfs", "-f", "small"}, "", "", "mkfs.xfs: filesystem must be at least 320M\n", 1},
      {{"mkfs.xfs", "-f", "x", "327676"},
       "",
       "",
       "mkfs.xfs: filesystem must be at least 320M\n",
       1},
      {{"mkfs.xfs", "-f", "huge"}, "", "", "mkfs.xfs: filesystem must be at most 4.0T\n", 1},
      {{"mkfs.xfs", "-f"}, "", "", "mkfs.xfs: expected DEVICE [BLOCKS]\n", 1},
      {{"mkfs.xfs", "-F", "missing"},
       "",
       "",
       "mkfs.xfs: missing: open missing: no such file or directory\n",
       1},
  });
  EXPECT_FALSE(exists("missing"));
  for (const char* f : {"x", "small", "huge"}) {
    EXPECT_EQ(bytesAt(f, 0, 1 << 17), std::string(1 << 17, '\0')) << f;
    // The log of the largest geometry that fits each would start here.
    EXPECT_EQ(bytesAt(f, info(f).st_size / 2 + 16384, 4096), std::string(4096, '\0')) << f;
  }
}

CLI_TEST_F(MkfsXfsTest, OneGibibyteChecksClean) {
  NEED_XFS_TOOLS();
  makeImage(path("x"), "", off_t{1} << 30);
  EXPECT_EQ(linked("mkfs.xfs", {"-f", "-L", "data", "x"}), (RunResult{"", "", 0}));
  expectClean(path("x"));
  // The 262144 blocks make four groups of 65536, and 2^16 gives agblklog 16. logstart packs the
  // group number above those 16 bits: 131076 is 2 * 65536 + 4, block 4 of group 2. The 64 MiB log
  // is 16384 of the 16408 blocks that are not free, and 3 of the 64 inodes are in use.
  const std::pair<const char*, const char*> fields[] = {
      {"fdblocks", "fdblocks = 245736\n"},
      {"agblklog", "agblklog = 16\n"},
      {"logstart", "logstart = 131076\n"},
      {"icount", "icount = 64\n"},
      {"ifree", "ifree = 61\n"},
      {"fname", "fname = \"data\\000\\000\\000\\000\\000\\000\\000\\000\"\n"},
      {"agblocks", "agblocks = 65536\n"},
      {"dblocks", "dblocks = 262144\n"},
  };
  for (auto [f, want] : fields) EXPECT_EQ(sbField(path("x"), f), want);
  std::string sb = bytesAt("x", 0, 512);
  // Each group begins with a copy of the superblock, and 65536 blocks of 4096 bytes put group ag
  // at ag * 2^28.
  for (int ag = 1; ag < 4; ++ag) EXPECT_EQ(bytesAt("x", off_t{ag} << 28, 512), sb) << ag;
}

// Sizes at the edges of the profile, BLOCKS and a full label: each image
// checks clean with the geometry it should have.
CLI_TEST_F(MkfsXfsTest, SizesBlocksAndLabels) {
  NEED_XFS_TOOLS();
  // agblocks is the block count / 4, rounded down: 400000 KiB is 100000 blocks, so 25000; 4 TiB
  // less 4096 bytes is 1073741823 blocks, so 268435455.
  struct Row {
    off_t bytes;
    std::vector<std::string> extra;
    std::string agblocks, fname;
  } rows[] = {
      {335544320, {}, "20480", ""},
      {335544320 + 16383, {"-L", "twelve bytes"}, "20480", "twelve bytes"},
      {off_t{1} << 30, {"400000"}, "25000", ""},
      {(off_t{4} << 40) - 4096, {}, "268435455", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    makeImage(path("x"), "", r.bytes);
    std::vector<std::string> args = {"mkfs.xfs", "-f", "x"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    ASSERT_EQ(kez(args), (RunResult{"", "", 0}));
    EXPECT_EQ(sbField(path("x"), "agblocks"), "agblocks = " + r.agblocks + "\n");
    // The label sits at byte 108, padded with NULs to 12. The byte after it, 0x0C, is the base-2
    // logarithm of the 4096-byte block, so a full label that ran over its field would show here.
    EXPECT_EQ(bytesAt("x", 108, 13), r.fname + std::string(12 - r.fname.size(), '\0') + '\x0C');
    if (r.bytes < (off_t{1} << 32)) expectClean(path("x"));
    std::remove(path("x").c_str());
  }
}

CLI_TEST_F(MkfsXfsTest, FormerSignaturesAreCleared) {
  std::string old(1 << 20, '\x5A');
  // The end of the first 4 KiB page and the spot 64 bytes past 64 KiB are where swap and btrfs
  // keep their signatures; left in place, they could make the device be taken for its former use.
  old.replace(4086, 10, "SWAPSPACE2");
  old.replace(65600, 8, "_BHRfS_M");
  makeImage(path("x"), old, 335544320);
  ASSERT_EQ(kez({"mkfs.xfs", "-f", "x"}).status, 0);
  std::string now = bytesAt("x", 0, 1 << 20);
  EXPECT_EQ(now.find("SWAPSPACE2"), std::string::npos);
  EXPECT_EQ(now.find("_BHRfS_M"), std::string::npos);
  EXPECT_EQ(now.substr(0, 4), "XFSB");
  EXPECT_EQ(now.substr(69632), old.substr(69632));  // free space after that keeps its bytes
}

}  // namespace
}  // namespace kez
