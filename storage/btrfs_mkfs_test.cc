// mkfs.btrfs from the command line, with the images it writes checked by
// the standard btrfs tool (check, inspect-internal).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "storage/byte_order.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::makeImage;
using test::RunResult;

class MkfsBtrfsTest : public CliTest {
 protected:
  // The inserted first element is the program's own name, argv[0], so callers pass only the
  // subcommand and what follows it.
  RunResult btrfs(std::vector<std::string> args) {
    args.insert(args.begin(), "btrfs");
    return test::runProgram(test::systemTool("btrfs"), args, withDefaults({}));
  }
  void expectClean(const std::string& image) {
    RunResult r = btrfs({"check", image});
    EXPECT_EQ(r.status, 0) << image << "\n" << r;
  }
  // The "name value" lines of dump-super.
  std::map<std::string, std::string> super(const std::string& image) {
    // A failed run is recorded but does not stop the parse, so the caller then compares against
    // whatever was printed, often empty strings.
    RunResult r = btrfs({"inspect-internal", "dump-super", image});
    EXPECT_EQ(r.status, 0) << r;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    // Each line is cut at its first run of blanks, and the rest is kept whole, inner spaces
    // included: csum_type gives "0 (crc32c)". A name followed only by blanks, such as an empty
    // label, maps to "". A repeated name keeps its last value.
    while (std::getline(in, line)) {
      size_t sp = line.find_first_of(" \t");
      if (sp == std::string::npos) continue;
      size_t v = line.find_first_not_of(" \t", sp);
      out[line.substr(0, sp)] = v == std::string::npos ? "" : line.substr(v);
    }
    return out;
  }
  // A failed open or a short read fails an expectation without ending the test, and the result
  // still has n bytes, those not read being zero.
  std::string bytesAt(const std::string& rel, off_t offset, size_t n) {
    std::string out(n, '\0');
    int fd = open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }
};

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before any work that needs the tool.
#define NEED_BTRFS_TOOL()                         \
  if (test::systemTool("btrfs").empty())          \
  GTEST_SKIP() << "btrfs-progs is not installed " \
                  "(scripts/install-deps.sh)"

CLI_TEST_F(MkfsBtrfsTest, RefusalsWriteNothing) {
  makeImage(path("b"), "", 256 << 20);
  // This is one byte short of 128 MiB, the largest size that must be refused.
  makeImage(path("small"), "", 134217727);
  // The block counts sit just past the limits: 256 MiB is 262144 KiB, so 262145 is one too many,
  // and 128 MiB is 131072 KiB, so 131071 is one too few. The label is likewise one byte over 255.
  checkCases({
      {{"mkfs.btrfs", "b"},
       "",
       "",
       "mkfs.btrfs: b is a regular file; use -F to confirm formatting\n",
       1},
      {{"mkfs.btrfs", "-f", "b", "262145"},
       "",
       "",
       "mkfs.btrfs: requested 262145 KiB but the target holds 262144 KiB\n",
       1},
      {{"mkfs.btrfs", "-f", "small"}, "", "", "mkfs.btrfs: filesystem must be at least 128M\n", 1},
      {{"mkfs.btrfs", "-f", "b", "131071"},
       "",
       "",
       "mkfs.btrfs: filesystem must be at least 128M\n",
       1},
      {{"mkfs.btrfs", "-f", "-L", std::string(256, 'l'), "b"},
       "",
       "",
       "mkfs.btrfs: label must contain at most 255 non-NUL bytes\n",
       1},
  });
  // The first 14 MiB take in the superblock at 64 KiB and all the leaf addresses that the next
  // test expects, so a write made before a refusal would show here.
  for (const char* f : {"b", "small"})
    EXPECT_EQ(bytesAt(f, 0, 14 << 20), std::string(14 << 20, '\0'));
}

CLI_TEST_F(MkfsBtrfsTest, QuarterGibibyteChecksClean) {
  NEED_BTRFS_TOOL();
  makeImage(path("b"), "", 256 << 20);
  // This goes through the general mkfs command with the type in capitals, so it also covers the
  // choice of formatter by name.
  EXPECT_EQ(kez({"mkfs", "-t", "BTRFS", "-f", "-L", "vol", "b"}), (RunResult{"", "", 0}));
  expectClean(path("b"));
  std::map<std::string, std::string> s = super(path("b"));
  // The bytes used are eight leaves of 16384 each, 131072 in all. The system array of 97 bytes is
  // one 17-byte key and one 80-byte chunk item.
  const std::pair<const char*, const char*> fields[] = {
      {"bytes_used", "131072"},
      {"sys_array_size", "97"},
      {"incompat_flags", "0x161"},
      {"nodesize", "16384"},
      {"label", "vol"},
      {"total_bytes", "268435456"},
      {"num_devices", "1"},
      {"csum_type", "0 (crc32c)"},
  };
  for (auto [k, v] : fields) EXPECT_EQ(s[k], v) << k;
  RunResult tree = btrfs({"inspect-internal", "dump-tree", path("b")});
  ASSERT_EQ(tree.status, 0) << tree;
  // The chunk leaf lies apart from the other seven, which follow one another in steps of 16384.
  // Item counts match the add calls in the tree builders. The space after each count matters:
  // "items 1" alone would also match 10 and 11.
  for (const char* leaf :
       {"leaf 1064960 items 4 ", "leaf 5242880 items 10 ", "leaf 5259264 items 11 ",
        "leaf 5275648 items 4 ", "leaf 5292032 items 2 ", "leaf 5308416 items 0 ",
        "leaf 5324800 items 1 ", "leaf 5341184 items 2 "})
    EXPECT_NE(tree.out.find(leaf), std::string::npos) << leaf;
  // The number is the hash of "default", which serves as the key offset of the root tree's
  // directory entry.
  EXPECT_NE(tree.out.find("DIR_ITEM 2378154706"), std::string::npos);
}

// Sizes, labels and superblock copies: 128 MiB exactly, a size rounded down
// to whole sectors, a full label, and a sparse 300 GiB target with the
// third copy. Bytes from 13 MiB on keep their content but for the copies.
CLI_TEST_F(MkfsBtrfsTest, SizesCopiesAndUntouchedSpace) {
  NEED_BTRFS_TOOL();
  // In the last row BLOCKS wins over the 1 GiB file: 200000 KiB is 204800000 bytes, exactly 50000
  // sectors.
  struct Row {
    off_t bytes;
    std::vector<std::string> extra;
    std::string total, label;
    bool third;
  } rows[] = {
      {134217728, {}, "134217728", "", false},
      {(off_t{1} << 30) + 4095,
       {"-L", std::string(255, 'x')},
       "1073741824",
       std::string(255, 'x'),
       false},
      {off_t{300} << 30, {}, "322122547200", "", true},
      {off_t{1} << 30, {"200000"}, "204800000", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bytes);
    // The nonzero fill makes any stray write visible, zeros included.
    std::string old(32 << 20, '\x5A');
    makeImage(path("b"), old, r.bytes);
    std::vector<std::string> args = {"mkfs.btrfs", "-f", "b"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    ASSERT_EQ(linked("mkfs.btrfs", {args.begin() + 1, args.end()}), (RunResult{"", "", 0}));
    std::map<std::string, std::string> s = super(path("b"));
    EXPECT_EQ(s["total_bytes"], r.total);
    EXPECT_EQ(s["dev_item.total_bytes"], r.total);
    EXPECT_EQ(s["label"], r.label);
    // The full check is run only for images below 2 GiB; the 300 GiB row relies on the superblock
    // comparisons.
    if (r.bytes < (off_t{2} << 30)) expectClean(path("b"));
    std::string first = bytesAt("b", 65536, 4096), second = bytesAt("b", 67108864, 4096);
    EXPECT_EQ(first.substr(64, 8), "_BHRfS_M");
    // Copies may differ only in the checksum, whose CRC fills bytes 0 to 3, and in the copy's own
    // address at bytes 48 to 55. The two ranges compared leave out just those.
    EXPECT_EQ(second.substr(4, 44), first.substr(4, 44));
    EXPECT_EQ(second.substr(56), first.substr(56));
    EXPECT_EQ(getLe64(second.data() + 48), 67108864u);
    // The size test has to come first, as reading at 256 GiB in a smaller image would fail the
    // expectations inside bytesAt.
    EXPECT_EQ(r.bytes >= 274877906944 + 4096 && bytesAt("b", 274877906944 + 64, 8) == "_BHRfS_M",
              r.third);
    // The range ends at 32 MiB, where the fill ends, and so stays below the copy at 64 MiB.
    EXPECT_EQ(bytesAt("b", 13 << 20, 19 << 20), old.substr(13 << 20));
    std::remove(path("b").c_str());
  }
}

}  // namespace
}  // namespace kez
