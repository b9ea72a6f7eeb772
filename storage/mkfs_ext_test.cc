// The ext formatters from the command line, with every image they write
// checked by the standard ext tools (e2fsck -fn, dumpe2fs, debugfs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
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

// Each test makes an image, formats it through the command line, and then either inspects raw
// bytes with bytesAt or asks the ext tools through tool, expectClean and header.
class MkfsExtTest : public CliTest {
 protected:
  // Runs an ext tool; nothing when it is not installed.
  std::optional<RunResult> tool(const char* name, std::vector<std::string> args) {
    std::string p = test::systemTool(name);
    if (p.empty()) return std::nullopt;
    // The program is started from its full path, while the bare name goes in front of the
    // arguments as argv[0].
    args.insert(args.begin(), name);
    return test::runProgram(p, args, withDefaults({}));
  }
  bool needTools() {
    // All three tools have to be present, so a test that passes this check can use whichever it
    // needs.
    for (const char* t : {"e2fsck", "dumpe2fs", "debugfs"})
      if (test::systemTool(t).empty()) return false;
    return true;
  }
  // e2fsck -fn: the image is consistent and needs no change.
  void expectClean(const std::string& image) {
    // With -f e2fsck checks fully even though the superblock says clean, and -n keeps it from
    // changing the image. Status 0 means that it found no errors.
    std::optional<RunResult> r = tool("e2fsck", {"-fn", image});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << image << "\n" << *r;
  }
  // The "Key: value" lines of dumpe2fs -h.
  std::map<std::string, std::string> header(const std::string& image) {
    std::map<std::string, std::string> out;
    std::optional<RunResult> r = tool("dumpe2fs", {"-h", image});
    // A missing tool gives an empty map, so later lookups compare against empty strings and fail.
    if (!r) return out;
    EXPECT_EQ(r->status, 0) << *r;
    size_t pos = 0;
    while (pos < r->out.size()) {
      size_t nl = r->out.find('\n', pos);
      // The last line may lack its newline; the end of the output then ends it.
      if (nl == std::string::npos) nl = r->out.size();
      std::string line = r->out.substr(pos, nl - pos);
      pos = nl + 1;
      // Only the first colon splits the line, so values with colons of their own, such as times,
      // stay whole. A repeated key keeps its last value.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(" \t", colon + 1);
      out[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
    }
    return out;
  }
  std::string bytesAt(const std::string& rel, off_t offset, size_t n) {
    std::string out(n, '\0');
    int fd = open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A short read counts as a failure, so a file smaller than offset + n is noticed instead of
    // being compared as zeros.
    EXPECT_EQ(pread(fd, out.data(), n, offset), static_cast<ssize_t>(n));
    close(fd);
    return out;
  }
};

// This is a macro because GTEST_SKIP returns from the function it is written in; inside a helper
// it would not end the test body.
#define NEED_EXT_TOOLS() \
  if (!needTools()) GTEST_SKIP() << "e2fsprogs is not installed (scripts/install-deps.sh)"

CLI_TEST_F(MkfsExtTest, RefusalsWriteNothing) {
  makeImage(path("i"), "", 8 << 20);
  // One byte under 1 MiB leaves 255 whole blocks, one fewer than ext2 needs.
  makeImage(path("short"), "", 1048575);
  makeImage(path("small"), "", 1 << 20);
  // This is 128 MiB plus 4096 bytes, or 32769 blocks, one more than the largest size.
  makeImage(path("big"), "", 134221824);
  makeDir("d");
  const std::string l17(17, 'x');
  // The image i holds 8192 units of 1 KiB. 1026 and 2050 are not multiples of 4, 8196 is but lies
  // past the end, and 4096 passes both tests yet gives 1024 blocks where ext4 needs 2048. Counts
  // shown in quotes were refused as text by the argument parser, those without quotes by the size
  // check.
  checkCases({
      {{"mkfs.ext4", "-F", "i", "1026"}, "", "", "mkfs.ext4: invalid 1 KiB block count 1026\n", 1},
      {{"mkfs.ext4", "-F", "i", "2050"}, "", "", "mkfs.ext4: invalid 1 KiB block count 2050\n", 1},
      {{"mkfs.ext4", "-F", "i", "8196"}, "", "", "mkfs.ext4: invalid 1 KiB block count 8196\n", 1},
      {{"mkfs.ext4", "-F", "i", "+8"}, "", "", "mkfs.ext4: invalid 1 KiB block count \"+8\"\n", 1},
      {{"mkfs.ext4", "-F", "i", "0"}, "", "", "mkfs.ext4: invalid 1 KiB block count \"0\"\n", 1},
      {{"mkfs.ext4", "-F", "i", "1", "2"}, "", "", "mkfs.ext4: expected DEVICE [BLOCKS]\n", 1},
      {{"mkfs.ext4", "-F"}, "", "", "mkfs.ext4: expected DEVICE [BLOCKS]\n", 1},
      {{"mkfs.ext4", "i"},
       "",
       "",
       "mkfs.ext4: i is a regular file; use -F to confirm formatting\n",
       1},
      {{"mkfs.ext2", "i", "1024"},
       "",
       "",
       "mkfs.ext2: i is a regular file; use -F to confirm formatting\n",
       1},
      {{"mkfs.ext4", "-F", "--", "i"}, "", "", "mkfs.ext4: unsupported option \"--\"\n", 1},
      {{"mkfs.ext3", "-FL", "x", "i"}, "", "", "mkfs.ext3: unsupported option \"-FL\"\n", 1},
      {{"mkfs.ext4", "-F", "/dev/null"},
       "",
       "",
       "mkfs.ext4: /dev/null is not a regular file or block device\n",
       1},
      {{"mkfs.ext4", "-F", "-L", l17, "i"},
       "",
       "",
       "mkfs.ext4: label must contain at most 16 non-NUL bytes\n",
       1},
      {{"mkfs.ext4", "-F", "i", "-L"}, "", "", "mkfs.ext4: -L requires a label\n", 1},
      {{"mkfs.ext4", "-F", "i", "--label"}, "", "", "mkfs.ext4: --label requires a label\n", 1},
      {{"mkfs.ext4", "-F", "i", "4096"},
       "",
       "",
       "mkfs.ext4: supported ext4 size is 8.0M through 128 MiB\n",
       1},
      {{"mkfs.ext3", "-F", "small"},
       "",
       "",
       "mkfs.ext3: supported ext3 size is 8.0M through 128 MiB\n",
       1},
      {{"mkfs.ext2", "-F", "short"},
       "",
       "",
       "mkfs.ext2: supported ext2 size is 1.0M through 128 MiB\n",
       1},
      {{"mkfs.ext2", "-F", "big"},
       "",
       "",
       "mkfs.ext2: supported ext2 size is 1.0M through 128 MiB\n",
       1},
      {{"mkfs.ext2", "-F", "missing"},
       "",
       "",
       "mkfs.ext2: missing: open missing: no such file or directory\n",
       1},
      {{"mkfs.ext2", "-F", "d"}, "", "", "mkfs.ext2: d: open d: is a directory\n", 1},
  });
  // Opening a target must not create it.
  EXPECT_FALSE(exists("missing"));
  for (const char* f : {"i", "short", "small", "big"}) {
    // Five MiB are 1280 blocks, more than the 1094 that the largest layout writes, so stray
    // metadata would show up without reading whole images.
    size_t front = static_cast<size_t>(std::min<off_t>(info(f).st_size, 5 << 20));
    EXPECT_EQ(bytesAt(f, 0, front), std::string(front, '\0')) << f;
  }
}

// Every profile over a table of sizes, BLOCKS operands and labels: e2fsck
// finds nothing to fix and the counts are those of the layout.
CLI_TEST_F(MkfsExtTest, ImagesCheckCleanOverSizesAndOptions) {
  NEED_EXT_TOOLS();
  struct Row {
    std::string type;
    off_t bytes;
    std::vector<std::string> extra;  // label options and BLOCKS
    // n is the expected block count and f the blocks in use. ext2 uses 38; ext3 adds 1024 journal
    // blocks and one indirect block, 1063. ext4 doubles the inode size, which costs 32 more table
    // blocks, and maps the journal without an indirect block: 38 + 32 + 1024 = 1094.
    uint32_t n, f;
    std::string label;
  };
  // Odd tails test the rounding: 5 MiB + 4095 bytes still gives 1280 blocks. With BLOCKS the count
  // comes from the operand, so 40000 gives 10000 blocks on a 64 MiB image, and images over the
  // limit are accepted.
  const Row rows[] = {
      {"ext2", 1 << 20, {}, 256, 38, ""},
      {"ext2", (5 << 20) + 4095, {}, 1280, 38, ""},
      {"ext2", 128 << 20, {"-L", "0123456789abcdef"}, 32768, 38, "0123456789abcdef"},
      {"ext2", 64 << 20, {"40000"}, 10000, 38, ""},
      {"ext3", 8 << 20, {}, 2048, 1063, ""},
      {"ext3", (50 << 20) + 3072, {"--label", "data"}, 12800, 1063, "data"},
      {"ext3", 128 << 20, {}, 32768, 1063, ""},
      {"ext4", 8 << 20, {"-L", ""}, 2048, 1094, ""},
      {"ext4", 33 << 20, {"-f", "-L", "a b"}, 8448, 1094, "a b"},
      {"ext4", 128 << 20, {}, 32768, 1094, ""},
      {"ext4", 134221824, {"131072"}, 32768, 1094, ""},
      {"ext4", 1 << 30, {"65536"}, 16384, 1094, ""},
  };
  for (const Row& r : rows) {
    std::string shown = r.type + " " + std::to_string(r.bytes);
    for (const std::string& e : r.extra) shown += " [" + e + "]";
    SCOPED_TRACE(shown);
    // A new image for each row keeps one row's metadata from hiding what the next fails to write.
    makeImage(path("img"), "", r.bytes);
    std::vector<std::string> args = {"mkfs." + r.type, "-F", "img"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    RunResult made = kez(args);
    ASSERT_EQ(made, (RunResult{"", "", 0})) << made;
    expectClean(path("img"));
    std::map<std::string, std::string> h = header(path("img"));
    EXPECT_EQ(h["Block count"], std::to_string(r.n));
    EXPECT_EQ(h["Free blocks"], std::to_string(r.n - r.f));
    // Five percent is reserved, rounded down: 256 / 20 is 12.
    EXPECT_EQ(h["Reserved block count"], std::to_string(r.n / 20));
    // Of 1024 inodes the first ten are reserved and the eleventh is lost+found, which leaves 1013.
    EXPECT_EQ(h["Free inodes"], "1013");
    EXPECT_EQ(h["Filesystem volume name"], r.label.empty() ? "<none>" : r.label);
    std::string features = r.type == "ext2"   ? "filetype sparse_super"
                           : r.type == "ext3" ? "has_journal filetype sparse_super"
                                              : "has_journal filetype extent sparse_super";
    EXPECT_EQ(h["Filesystem features"], features);
    if (r.type != "ext2") {
      EXPECT_EQ(h["Total journal blocks"], "1024");
      EXPECT_EQ(h["Journal start"], "0");  // empty: nothing to replay
    }
    std::remove(path("img").c_str());
  }
}

CLI_TEST_F(MkfsExtTest, OneMebibyteExt2) {
  NEED_EXT_TOOLS();
  makeImage(path("i"), "", 1048576);
  EXPECT_EQ(linked("mkfs.ext2", {"-F", "i"}), (RunResult{"", "", 0}));
  expectClean(path("i"));
  std::map<std::string, std::string> h = header(path("i"));
  // 256 blocks less the 38 in use.
  EXPECT_EQ(h["Free blocks"], "218");
  EXPECT_EQ(h["Reserved block count"], "12");
}

CLI_TEST_F(MkfsExtTest, Ext4AtTheLargestSize) {
  NEED_EXT_TOOLS();
  makeImage(path("i"), "", 128 << 20);
  ASSERT_EQ(kez({"mkfs.ext4", "-F", "i"}).status, 0);
  expectClean(path("i"));
  std::map<std::string, std::string> h = header(path("i"));
  // 32768 - 1094 = 31674 blocks are free, and 32768 / 20 rounds down to 1638 reserved.
  EXPECT_EQ(h["Free blocks"], "31674");
  EXPECT_EQ(h["Reserved block count"], "1638");
  EXPECT_EQ(h["Inode size"], "256");
  std::optional<RunResult> stat = tool("debugfs", {"-R", "stat <8>", path("i")});
  ASSERT_TRUE(stat);
  // The journal in inode 8 is a single extent: its blocks 0 to 1023 lie in 70 to 1093.
  EXPECT_NE(stat->out.find("EXTENTS:\n(0-1023):70-1093\n"), std::string::npos) << stat->out;
}

CLI_TEST_F(MkfsExtTest, Ext3JournalThroughTheIndirectBlock) {
  NEED_EXT_TOOLS();
  makeImage(path("i"), "", 8 << 20);
  ASSERT_EQ(kez({"mkfs.ext3", "-F", "i"}).status, 0);
  expectClean(path("i"));
  EXPECT_EQ(header(path("i"))["Free blocks"], "985");
  // Inodes count from 1, so inode 8 is the eighth 128-byte record of the table, which starts at
  // block 4.
  std::string inode8 = bytesAt("i", 4 * 4096 + 7 * 128, 128);
  // The block pointers start at 0x28. The first twelve are direct, and the one at index 12 names
  // the indirect block.
  EXPECT_EQ(getLe32(inode8.data() + 0x28 + 4 * 12), 1062u);
  // The inode counts 512-byte sectors and includes the indirect block: (1024 + 1) * 8 = 8200.
  EXPECT_EQ(getLe32(inode8.data() + 0x1C), 8200u);
  std::string ind = bytesAt("i", 1062 * 4096, 4096);
  // Twelve direct pointers cover blocks 38 to 49, so the indirect block holds the other 1012,
  // starting at 50.
  for (uint32_t k = 0; k < 1012; ++k) ASSERT_EQ(getLe32(ind.data() + 4 * k), 50 + k) << k;
  std::optional<RunResult> stat = tool("debugfs", {"-R", "stat <8>", path("i")});
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->out.find("(0-11):38-49, (IND):1062, (12-1023):50-1061"), std::string::npos)
      << stat->out;
}

// The journal carries the filesystem's UUID, a random version-4 one; the
// boot area is zeroed and blocks past the metadata keep their bytes.
CLI_TEST_F(MkfsExtTest, UuidsBootAreaAndUntouchedBlocks) {
  // 3000 blocks match the 12000 units passed as BLOCKS. The non-zero fill makes both cleared and
  // untouched areas visible.
  std::string old(3000 * 4096, '\x5A');
  writeFile("i", old);
  ASSERT_EQ(kez({"mkfs.ext4", "-F", "-L", "0123456789abcdef", "i", "12000"}).status, 0);
  std::string now = readFile("i");
  EXPECT_EQ(now.substr(0, 1024), std::string(1024, '\0'));
  EXPECT_EQ(now.substr(1094 * 4096), old.substr(1094 * 4096));
  // The superblock starts at byte 1024 with its UUID at 0x68; the journal's own superblock is in
  // block 70 with its copy at 0x30.
  std::string sbUuid = now.substr(1024 + 0x68, 16), jUuid = now.substr(70 * 4096 + 0x30, 16);
  EXPECT_EQ(sbUuid, jUuid);
  // The high half of byte 6 is the UUID version, and the top two bits of byte 8, binary 10, are
  // the variant.
  EXPECT_EQ(static_cast<uint8_t>(sbUuid[6]) >> 4, 4);
  EXPECT_EQ(static_cast<uint8_t>(sbUuid[8]) >> 6, 2);
  // The label fills all 16 bytes, so the 17th belongs to the next field; its zero shows that no
  // terminator or extra byte spilled over.
  EXPECT_EQ(now.substr(1024 + 0x78, 17), std::string("0123456789abcdef") + '\0');
  ASSERT_EQ(kez({"mkfs.ext4", "-F", "i", "12000"}).status, 0);
  // Formatting again draws a new UUID.
  EXPECT_NE(readFile("i").substr(1024 + 0x68, 16), sbUuid);
}

// A target of 128 MiB and 4 KiB is refused whole and formatted at 128 MiB
// with BLOCKS; the bitmap marks nothing as used between F and N.
CLI_TEST_F(MkfsExtTest, OversizedTargetWithBlocks) {
  NEED_EXT_TOOLS();
  makeImage(path("i"), "", 134221824);
  EXPECT_EQ(kez({"mkfs.ext4", "-F", "i"}).err,
            "mkfs.ext4: supported ext4 size is 8.0M through 128 MiB\n");
  ASSERT_EQ(kez({"mkfs.ext4", "-F", "i", "131072"}).status, 0);
  // The block bitmap is block 2; its 4096 bytes hold 32768 bits, exactly one for each block of the
  // largest image.
  std::string bitmap = bytesAt("i", 2 * 4096, 4096);
  for (uint32_t b = 1094; b < 32768; ++b)
    ASSERT_EQ((bitmap[b / 8] >> (b % 8)) & 1, 0) << "bit " << b;
  expectClean(path("i"));
}

}  // namespace
}  // namespace kez
