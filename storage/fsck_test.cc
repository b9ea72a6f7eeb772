// The ext checker: images from kez's formatter and from the machine's
// mke2fs check clean, and damaged images give the message of the first
// check they fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "frame/unique_fd.h"
#include "storage/byte_order.h"
#include "storage/ext_check.h"
#include "storage/ext_image.h"
#include "storage/ext_layout.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::makeImage;
using test::RunResult;

// Builds image files in the test's directory and damages them by byte offset. The helpers take
// names relative to that directory, and the same relative names go on the command line, so they
// reappear unchanged in the expected messages.
class FsckTest : public CliTest {
 protected:
  // An image of kez's formatter with the given profile (8 MiB).
  void kezImage(const std::string& rel, const char* type) {
    // 8 MiB in 4096-byte blocks is 2048 blocks, so 2048 is the first block number outside the
    // image. The damage rows depend on this size.
    makeImage(path(rel), "", 8 << 20);
    RunResult r = kez({std::string("mkfs.") + type, "-F", rel});
    // A failed assertion leaves only this helper, and the calling test goes on with the image
    // unformatted.
    ASSERT_EQ(r.status, 0) << r;
  }
  // An image of the machine's mke2fs; false when it is not installed.
  bool machineImage(const std::string& rel, off_t bytes, std::vector<std::string> options) {
    std::string tool = test::systemTool("mke2fs");
    // A missing tool is no test failure: the caller leaves the image out or skips.
    if (tool.empty()) return false;
    makeImage(path(rel), "", bytes);
    std::vector<std::string> args = {"mke2fs", "-q", "-F"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path(rel));
    RunResult r = test::runProgram(tool, args, withDefaults({}));
    // The bool return rules out ASSERT_EQ, which can only leave a void function. A failing mke2fs
    // is therefore recorded here and also returned as false, so the caller doesn't check a
    // half-made image.
    EXPECT_EQ(r.status, 0) << r;
    return r.status == 0;
  }
  // Overwrites bytes in place. The file is opened without O_TRUNC, so everything around the
  // patched field keeps what the formatter wrote.
  void patch(const std::string& rel, uint64_t offset, std::string_view bytes) {
    UniqueFd fd(open(path(rel).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The length comes from the view and not from a terminator, so zero bytes, as in le16(0), are
    // written too.
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }
};

// The little-endian bytes of a field as a string for patch(); 0xEF54 becomes 54 EF. The string is
// sized first, since putLe16 writes through the pointer and can't grow it.
std::string le16(uint16_t v) {
  std::string s(2, '\0');
  putLe16(s.data(), v);
  return s;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  putLe32(s.data(), v);
  return s;
}

CLI_TEST_F(FsckTest, FreshImagesAreClean) {
  std::vector<std::string> images;
  // These three images exist on every machine, so the checker is exercised even where mke2fs is
  // missing.
  for (const char* type : {"ext2", "ext3", "ext4"}) {
    kezImage(type, type);
    images.push_back(type);
  }
  // 1024-byte blocks put the superblock in block 1 instead of inside block 0, so the first data
  // block is 1 here.
  if (machineImage("m2", 4 << 20, {"-t", "ext2", "-b", "1024"})) images.push_back("m2");
  if (machineImage("m3", 16 << 20, {"-t", "ext3"})) images.push_back("m3");
  if (machineImage("m4", 64 << 20, {"-t", "ext4"})) images.push_back("m4");
  // 65536 is 1024 shifted left by 6, the largest shift the checker takes; DamagedImages has shift
  // 7 refused.
  if (machineImage("m64k", 64 << 20, {"-t", "ext4", "-b", "65536"})) images.push_back("m64k");
  // Switching off 64bit and metadata_csum gives an ext4 image with the short group descriptors and
  // no metadata checksums, a different layout from m4.
  if (machineImage("m4k", 16 << 20, {"-t", "ext4", "-O", "^64bit,^metadata_csum", "-b", "1024"}))
    images.push_back("m4k");
  for (const std::string& i : images) {
    // The applet's name doesn't narrow what it accepts: fsck.ext2 must pass an ext4 image as well.
    // Only -t makes the kind matter.
    for (const char* applet : {"fsck", "fsck.ext2", "fsck.ext3", "fsck.ext4"}) {
      RunResult r = run(applet, {i});
      EXPECT_EQ(r, (RunResult{i + ": clean\n", "", 0})) << applet << " " << i << "\n" << r;
    }
  }
  // Three images means that mke2fs added none. The skip comes last so that kez's own images have
  // been checked by then.
  if (images.size() == 3) GTEST_SKIP() << "mke2fs is not installed (scripts/install-deps.sh)";
}

// A clean filesystem of clusters from the machine's mke2fs is declined as
// unsupported, never called damaged.
CLI_TEST_F(FsckTest, ClustersAreUnsupported) {
  // bigalloc makes the bitmaps count clusters, here of 16384 bytes, rather than blocks. It is the
  // 0x200 bit in the message expected below.
  if (!machineImage("big", 64 << 20, {"-t", "ext4", "-O", "bigalloc", "-C", "16384"}))
    GTEST_SKIP() << "mke2fs is not installed or refuses bigalloc";
  for (const char* applet : {"fsck", "fsck.ext4"}) {
    EXPECT_EQ(run(applet, {"big"}),
              (RunResult{"",
                         std::string(applet) +
                             ": big: unsupported read-only compatible feature bits 0x200\n",
                         4}))
        << applet;
  }
}

// Separates the two failing statuses: 4 for an image that was read and is of another kind, 8 for a
// command line refused beforehand. Three images, one of each kind, let every -t value meet both a
// match and a mismatch.
CLI_TEST_F(FsckTest, WantedKindAndOptions) {
  kezImage("i", "ext4");
  kezImage("j", "ext3");
  kezImage("k", "ext2");
  // The type is matched without regard to case, may follow the device, and the last -t wins. Only
  // plain fsck takes -t; to fsck.ext4 it is an unknown letter. In a cluster such as -nyf the
  // message names just the refused letter, -y.
  checkCases({
      {{"fsck.ext2", "i"}, "", "i: clean\n", "", 0},
      {{"fsck", "-t", "ext2", "i"}, "", "", "fsck: i: filesystem is ext4, not ext2\n", 4},
      {{"fsck", "-t", "EXT4", "i"}, "", "i: clean\n", "", 0},
      {{"fsck", "i", "--type", "ext4"}, "", "i: clean\n", "", 0},
      {{"fsck", "-t", "ext2", "-t", "ext4", "i"}, "", "i: clean\n", "", 0},
      {{"fsck", "-t", "ext3", "i"}, "", "", "fsck: i: filesystem is ext4, not ext3\n", 4},
      {{"fsck", "-t", "ext4", "j"}, "", "", "fsck: j: filesystem does not use ext4 extents\n", 4},
      {{"fsck", "-t", "ext2", "j"}, "", "", "fsck: j: filesystem is ext3, not ext2\n", 4},
      {{"fsck", "-t", "ext3", "j"}, "", "j: clean\n", "", 0},
      {{"fsck", "-t", "ext2", "k"}, "", "k: clean\n", "", 0},
      {{"fsck", "-t", "ext3", "k"}, "", "", "fsck: k: filesystem is ext2, not ext3\n", 4},
      {{"fsck", "-nfv", "i"}, "", "i: clean\n", "", 0},
      {{"fsck.ext3", "-a", "-p", "i", "j"}, "", "i: clean\nj: clean\n", "", 0},
      // Usage errors: status 8 before any device is read.
      {{"fsck.ext4", "-y", "i"}, "", "", "fsck.ext4: unsupported option \"-y\"\n", 8},
      {{"fsck.ext4", "-t", "ext4", "i"}, "", "", "fsck.ext4: unsupported option \"-t\"\n", 8},
      {{"fsck.ext4", "i", "-nyf"}, "", "", "fsck.ext4: unsupported option \"-y\"\n", 8},
      {{"fsck.ext2", "--", "i"}, "", "", "fsck.ext2: unsupported option \"--\"\n", 8},
      {{"fsck", "i", "-n", "--"}, "", "", "fsck: unsupported option \"--\"\n", 8},
      {{"fsck.ext2", "-", "i"}, "", "", "fsck.ext2: unsupported option \"-\"\n", 8},
      {{"fsck", "-t", "vfat", "i"},
       "",
       "",
       "fsck: unsupported filesystem type \"vfat\" (supported: ext2/ext3/ext4 validation)\n",
       8},
      {{"fsck", "i", "-t"}, "", "", "fsck: -t requires a filesystem type\n", 8},
      {{"fsck"}, "", "", "fsck: missing device\n", 8},
      {{"fsck", "-n"}, "", "", "fsck: missing device\n", 8},
      {{"fsck.ext4"}, "", "", "fsck.ext4: missing device\n", 8},
  });
}

// Each row damages a fresh ext4 image of kez's formatter at one place.
CLI_TEST_F(FsckTest, DamagedImages) {
  // The offsets come from the formatter's own layout, so the patches follow the tables if that
  // layout moves. The profile must be the one that kezImage formats below, or the patches land in
  // the wrong blocks.
  const ExtLayout l = extProfiles[2].layout();
  const uint64_t sb = kExtSuperblockOffset, root = uint64_t{l.rootDir} * kExtBlockSize;
  // The root directory is inode 2 and the table starts with inode 1, so its record lies one
  // 256-byte inode into the table.
  const uint64_t rootInode = uint64_t{l.inodeTable} * kExtBlockSize + 256;
  // A patch replaces the whole feature word. Rows that add a bit start from these two, so that the
  // added bit is the only change the checker can object to.
  const uint32_t incompat = kIncompatFiletype | kIncompatExtents;
  struct Patch {
    uint64_t at;
    std::string bytes;
  };
  // The patches are all applied before the single check. The message is what follows "fsck: i: "
  // in the output.
  struct Row {
    std::vector<Patch> patches;
    std::string message;
  };
  // Many values sit one past a limit: 2049 blocks on a 2048-block device, 1025 free of 1024
  // inodes, an extent length of 32769. Rows with two patches either build one condition or fix
  // which check comes first: clusters win over an unclean state. Unknown bits are reported
  // together and without the accepted ones, so adding 0x400, 0x20000 and 0x200 gives 0x20400. A
  // ".." record of 4096 - 8 bytes starting at 12 would end at 4100, past the block.
  const Row rows[] = {
      {{{sb + kSbMagic, le16(0xEF54)}}, "invalid ext superblock magic"},
      {{{sb + kSbState, le16(0)}}, "filesystem is not marked clean"},
      // Clusters are refused before any rule that counts blocks.
      {{{sb + kSbFeatureRoCompat, le32(0x1 | 0x200)}},
       "unsupported read-only compatible feature bits 0x200"},
      {{{sb + kSbFeatureRoCompat, le32(0x200)}, {sb + kSbBlocksPerGroup, le32(32769)}},
       "unsupported read-only compatible feature bits 0x200"},
      {{{sb + kSbFeatureRoCompat, le32(0x200)}, {sb + kSbState, le16(0)}},
       "unsupported read-only compatible feature bits 0x200"},
      {{{sb + kSbFeatureRoCompat, le32(0x1 | 0x400 | 0x2)}, {sb + kSbState, le16(0)}},
       "filesystem is not marked clean"},
      {{{sb + kSbState, le16(3)}}, "filesystem is not marked clean"},
      {{{sb + kSbRevLevel, le32(2)}}, "unsupported ext revision 2"},
      {{{sb + kSbLogBlockSize, le32(7)}}, "invalid block size shift 7"},
      {{{sb + kSbInodesPerGroup, le32(0)}}, "invalid zero or out-of-range geometry"},
      {{{sb + kSbFirstDataBlock, le32(2048)}}, "invalid zero or out-of-range geometry"},
      {{{sb + kSbBlocksPerGroup, le32(32769)}}, "invalid bitmap or free-space geometry"},
      {{{sb + kSbFreeInodes, le32(1025)}}, "invalid bitmap or free-space geometry"},
      {{{sb + kSbBlocksCount, le32(2049)}}, "filesystem extends beyond device"},
      {{{sb + kSbFeatureIncompat, le32(incompat | 0x80)}, {sb + kSbBlocksCountHi, le32(1u << 31)}},
       "filesystem exceeds supported file offsets"},
      {{{sb + kSbFeatureIncompat, le32(incompat | 0x1)}},
       "unsupported incompatible feature bits 0x1"},
      {{{sb + kSbFeatureIncompat, le32(incompat | 0x400 | 0x20000 | 0x200)}},
       "unsupported incompatible feature bits 0x20400"},
      {{{sb + kSbFeatureIncompat, le32(incompat | kIncompatRecover)}},
       "journal replay or orphan cleanup is required"},
      {{{sb + kSbLastOrphan, le32(12)}}, "journal replay or orphan cleanup is required"},
      {{{sb + kSbFeatureIncompat, le32(incompat | kIncompat64Bit)}, {sb + kSbDescSize, le16(32)}},
       "64-bit filesystem has a short group descriptor"},
      {{{sb + kSbInodesPerGroup, le32(512)}}, "inconsistent block and inode group counts"},
      {{{4096 + kGdBlockBitmap, le32(2048)}},
       "group 0 block bitmap block is outside the filesystem"},
      {{{4096 + kGdInodeTable, le32(5000)}}, "group 0 inode table block is outside the filesystem"},
      {{{4096 + kGdFreeInodes, le16(1025)}}, "group 0 has invalid free-space counts"},
      {{{4096 + kGdFreeBlocks, le16(2049)}}, "group 0 has invalid free-space counts"},
      {{{sb + kSbInodeSize, le16(192)}}, "invalid inode size 192"},
      {{{sb + kSbInodeSize, le16(8192)}}, "invalid inode size 8192"},
      {{{rootInode + kInMode, le16(0x81ED)}}, "root inode is not a linked directory"},
      {{{rootInode + kInLinks, le16(1)}}, "root inode is not a linked directory"},
      {{{rootInode + kInBlock + kEhMagic, le16(0)}}, "invalid root extent header"},
      {{{rootInode + kInBlock + kEhEntries, le16(5)}}, "invalid root extent count"},
      {{{rootInode + kInBlock + 12 + kEeLen, le16(32769)}},
       "root directory begins with an uninitialized extent"},
      {{{rootInode + kInBlock + 12 + kEeStartHi, le16(1)}},
       "root extent is outside the filesystem"},
      {{{rootInode + kInFlags, le32(0)}, {rootInode + kInBlock, le32(2048)}},
       "root directory block is outside the filesystem"},
      {{{root + 4, le16(10)}}, "invalid root directory entry"},
      {{{root + 12 + 4, le16(4096 - 8)}}, "invalid root directory entry"},
      {{{root + 6, std::string(1, '\x05')}}, "invalid root directory entry"},
      {{{root, le32(5)}}, "root directory lacks dot entries"},
      {{{root + 12 + 8, ".x"}}, "root directory lacks dot entries"},
  };
  for (const Row& r : rows) {
    // Each row gets a newly formatted image under the same name; otherwise the damage of earlier
    // rows would remain and an earlier check would fail first.
    kezImage("i", "ext4");
    std::string shown;
    // Several rows expect the same message, so the trace adds the patched offsets to tell them
    // apart.
    for (const Patch& p : r.patches) shown += " @" + std::to_string(p.at);
    SCOPED_TRACE(r.message + shown);
    for (const Patch& p : r.patches) patch("i", p.at, p.bytes);
    EXPECT_EQ(kez({"fsck", "i"}), (RunResult{"", "fsck: i: " + r.message + "\n", 4}));
  }
  // A root directory whose last record stops short of the block's end.
  kezImage("i", "ext4");
  // "." and ".." take 12 bytes each, so the third record starts at 24 and its length field is 4
  // bytes in. A length of 4068 ends it at 4092. The 4 bytes left can't hold the 8-byte head of
  // another record.
  patch("i", root + 24 + 4, le16(4096 - 24 - 4));
  EXPECT_EQ(kez({"fsck", "i"}), (RunResult{"", "fsck: i: truncated root directory entry\n", 4}));
}

CLI_TEST_F(FsckTest, SeveralDevicesAndUnreadableOnes) {
  kezImage("good", "ext2");
  kezImage("bad", "ext2");
  // Only the middle device of the first case is damaged. The good image named after it must still
  // be reported, and the final status must stay 4.
  patch("bad", kExtSuperblockOffset + kSbMagic, le16(0));
  // The superblock starts at byte 1024 and is 1024 bytes long, so a 1500-byte file ends inside it
  // and the read hits the end of the file.
  makeImage(path("short"), "", 1500);
  checkCases({
      {{"fsck", "good", "bad", "good"},
       "",
       "good: clean\ngood: clean\n",
       "fsck: bad: invalid ext superblock magic\n",
       4},
      {{"fsck", "short"}, "", "", "fsck: short: read superblock: EOF\n", 4},
      {{"fsck", "nosuch", "good"},
       "",
       "good: clean\n",
       "fsck: nosuch: open nosuch: no such file or directory\n",
       4},
      {{"fsck", "."}, "", "", "fsck: .: read superblock: read .: is a directory\n", 4},
  });
}

// An in-memory file for the extent walk's nodes below the inode.
class MemoryDevice {
 public:
  // A memfd has no name in the file system, so nothing needs removing afterwards; the memory goes
  // when the descriptor is closed.
  MemoryDevice() : fd_(memfd_create("kez-test", MFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }
  // Writing past the end lengthens the file, and the gap reads as zeros. Blocks can therefore be
  // put in any order.
  void put(uint64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  UniqueFd fd_;
};

// An extent node of one entry: a leaf's extent (start, len) or an index
// entry (child), at logical block first.
std::vector<uint8_t> extentNode(size_t room, uint16_t depth, uint64_t target, uint16_t len = 1,
                                uint32_t first = 0) {
  // Bytes not set below stay zero. The room is 60 for a node inside the inode and a full block for
  // one on the device.
  std::vector<uint8_t> n(room);
  putLe16(&n[kEhMagic], kExtentMagic);
  putLe16(&n[kEhEntries], 1);
  // Four entries is what the inode's area holds: a 12-byte header and 4 * 12 bytes make 60. Block
  // nodes state the same number although they have room for more.
  putLe16(&n[kEhMax], 4);
  putLe16(&n[kEhDepth], depth);
  uint8_t* e = &n[kExtentHeaderSize];
  // Leaf and index entries both begin with the logical block, so one write serves both kinds.
  putLe32(e + kEiBlock, first);
  // Depth 0 marks a leaf. Both kinds split the 48-bit block number into 32 low and 16 high bits,
  // but at different offsets, and only a leaf has a length.
  if (depth == 0) {
    putLe16(e + kEeLen, len);
    putLe16(e + kEeStartHi, static_cast<uint16_t>(target >> 32));
    putLe32(e + kEeStartLo, static_cast<uint32_t>(target));
  } else {
    putLe32(e + kEiLeafLo, static_cast<uint32_t>(target));
    putLe16(e + kEiLeafHi, static_cast<uint16_t>(target >> 32));
  }
  return n;
}

std::vector<uint8_t> extentInode(const std::vector<uint8_t>& node) {
  std::vector<uint8_t> inode(256);
  // Without this flag the 60 bytes would be read as plain block pointers instead of an extent
  // node.
  putLe32(&inode[kInFlags], kInodeFlagExtents);
  // Copies exactly the 60 bytes of the inode's block area, so the node must be at least that long.
  std::copy(node.begin(), node.begin() + 60, inode.begin() + kInBlock);
  return inode;
}

// Calls the walk directly, on a filesystem of 100 blocks of 1024 bytes whose first data block is
// 1. Valid block numbers are thus 1 to 99, which the index rows probe with 0 and 100.
TEST(ExtRootDirectoryBlock, ExtentTrees) {
  constexpr uint32_t g = 1024;
  constexpr uint64_t b = 100;
  struct Row {
    const char* name;
    std::vector<uint8_t> inodeNode;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;  // block number, node
    std::string want;  // the block number, or the error
  };
  // A chain of index nodes, each block pointing at the next.
  auto chain = [&](int levels) {
    // chain(5) puts index nodes in blocks 11 to 14, each pointing at the next, and a leaf in block
    // 15 whose extent starts at 50. The index nodes all state depth 1, so the limit has to come
    // from the nodes visited, not from the depth they claim.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
    for (int k = 1; k < levels; ++k) out.push_back({10 + k, extentNode(g, 1, 11 + k)});
    out.push_back({10 + levels, extentNode(g, 0, 50)});
    return out;
  };
  // Five levels below the inode are accepted and six are not. The same limit ends an index that
  // points to itself, which would otherwise loop forever. Length 32768 is the longest that still
  // means initialized; larger values mark an unwritten extent.
  const Row rows[] = {
      {"leaf in the inode", extentNode(60, 0, 42), {}, "42"},
      {"five levels below", extentNode(60, 1, 11), chain(5), "50"},
      {"six levels below", extentNode(60, 1, 11), chain(6), "root extent tree is too deep"},
      {"index to itself",
       extentNode(60, 1, 11),
       {{11, extentNode(g, 1, 11)}},
       "root extent tree is too deep"},
      {"index past the end",
       extentNode(60, 1, b),
       {},
       "root extent index is outside the filesystem"},
      {"index below the data",
       extentNode(60, 1, 0),
       {},
       "root extent index is outside the filesystem"},
      {"unreadable child", extentNode(60, 1, 99), {}, "read root extent node: EOF"},
      {"child without magic",
       extentNode(60, 1, 11),
       {{11, std::vector<uint8_t>(g)}},
       "invalid root extent header"},
      {"not from block zero",
       extentNode(60, 0, 42, 1, 7),
       {},
       "root extent tree does not begin at logical block zero"},
      {"empty extent",
       extentNode(60, 0, 42, 0),
       {},
       "root directory begins with an uninitialized extent"},
      {"longest initialized extent", extentNode(60, 0, 42, 32768), {}, "42"},
      {"high start bits",
       extentNode(60, 0, uint64_t{1} << 32),
       {},
       "root extent is outside the filesystem"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MemoryDevice dev;
    // The single byte at offset 20479 makes the file 20 blocks long. The deepest chain ends in
    // block 16, so its nodes all fit.
    dev.put(20 * g - 1, {0});  // shorter than the filesystem: block 99 cannot be read
    for (const auto& [block, node] : r.blocks) dev.put(block * g, node);
    std::vector<uint8_t> inode = extentInode(r.inodeNode);
    Result<uint64_t> got = extRootDirectoryBlock(dev.fd(), inode, g, b, 1, true);
    // Block number and error share one column: a success is turned into its decimal text before
    // comparing.
    EXPECT_EQ(got.ok() ? std::to_string(got.value) : got.err.str(), r.want);
  }
  // Without the feature, or without the inode's flag, the first pointer counts.
  std::vector<uint8_t> inode(128);
  putLe32(&inode[kInBlock], 7);
  // Descriptor -1 can't be read, so success also shows that a direct pointer is returned without
  // touching the device. Here the feature is on and the inode's flag is off.
  Result<uint64_t> got = extRootDirectoryBlock(-1, inode, g, b, 1, true);
  EXPECT_TRUE(got.ok() && got.value == 7) << got.err.str();
  putLe32(&inode[kInFlags], kInodeFlagExtents);
  // Now the reverse: the inode has its flag, but the feature argument is false, and the same bytes
  // still count as a pointer to block 7.
  got = extRootDirectoryBlock(-1, inode, g, b, 1, false);
  EXPECT_TRUE(got.ok() && got.value == 7) << got.err.str();
}

TEST(ValidateRootDirectory, Entries) {
  auto entry = [](uint32_t ino, uint16_t recLen, std::string_view name) {
    // The buffer is as long as the record claims to be, so joined entries lie where their lengths
    // say. recLen must cover the 8-byte head and the name.
    std::vector<uint8_t> e(recLen);
    putLe32(&e[0], ino);
    putLe16(&e[4], recLen);
    e[6] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), e.begin() + 8);
    return e;
  };
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> block;
    std::string want;
  };
  // Most blocks are 64 bytes: 12 + 12 + 40, or 12 + 52. Inode 0 marks a free entry, whose name
  // doesn't count, and the dot entries may come in either order. Seven bytes left over are one
  // short of a record's head. A record length of zero has to be refused, as the scan would never
  // move on.
  const Row rows[] = {
      {"dot entries", join({entry(2, 12, "."), entry(2, 12, ".."), entry(0, 40, "")}), ""},
      {"dot-dot first, a free entry between",
       join({entry(2, 12, ".."), entry(0, 12, "."), entry(2, 40, ".")}), ""},
      {"free dot", join({entry(0, 12, "."), entry(2, 52, "..")}),
       "root directory lacks dot entries"},
      {"dot to inode 5", join({entry(5, 12, "."), entry(2, 52, "..")}),
       "root directory lacks dot entries"},
      {"seven bytes left", join({entry(2, 12, "."), entry(2, 12, ".."), std::vector<uint8_t>(7)}),
       "truncated root directory entry"},
      {"empty record", std::vector<uint8_t>(64), "invalid root directory entry"},
      {"record past the block", join({entry(2, 12, "."), entry(2, 56, "..")}),
       "invalid root directory entry"},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> block = r.block;
    // entry() allocates all 56 bytes of the second record, which gives 68 and a block that fits.
    // Cutting it to 64 makes the record run 4 bytes past the end.
    if (std::string(r.name) == "record past the block") block.resize(64);
    Error e = validateRootDirectory(block);
    EXPECT_EQ(e.str(), r.want) << r.name;
  }
}

}  // namespace
}  // namespace kez
