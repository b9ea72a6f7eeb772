/*
 * Checks the formatter at two levels. The first tests call the geometry and structure builders
 * directly and compare them with literal values. The fixture-based tests then write to sparse
 * temporary files and read them back, using a known fill byte to tell written areas from untouched
 * ones. A fixed time and UUID make the output reproducible, and checksums are recomputed through
 * the table routine.
 */
#include "storage/xfs_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "storage/byte_order.h"
#include "storage/crc32c.h"

namespace kez {
namespace {

constexpr uint32_t kNow = 0x65A1B2C3;
constexpr Uuid kUuid = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87,
                        0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void.
XfsGeometry geometry(uint64_t blocks, std::string_view label = "") {
  Result<XfsGeometry> g = makeXfsGeometry(blocks, label, kNow, kUuid);
  EXPECT_TRUE(g.ok()) << g.err.str();
  return g.value;
}

// Whether the CRC field at offset holds the CRC-32C of the structure with
// that field taken as zero (by the plain table).
bool crcValid(const uint8_t* p, size_t n, size_t offset) {
  std::vector<uint8_t> copy(p, p + n);
  std::memset(copy.data() + offset, 0, 4);
  // The table routine only updates a running value, so the all-ones start and the final inversion
  // are applied here.
  return getLe32(p + offset) == ~crc32cUpdateByTable(0xFFFFFFFFu, copy.data(), n);
}

// Rows sit on both sides of each size limit and include totals not divisible by four. Metadata
// outside the free count is 16408 blocks in every accepted row: the first-free offsets 16 + 8 +
// 16392 + 8, less 16 free-list blocks. So 81920 blocks leave 65512.
TEST(XfsGeometry, SizesOfTheProfile) {
  struct {
    uint64_t blocks;
    uint32_t groupBlocks;
    uint8_t log;
    uint64_t logStart, freeBlocks;
    std::string err;
  } rows[] = {
      {262144, 65536, 16, 131076, 245736, ""},
      {262147, 65536, 16, 131076, 245736, ""},
      {256000, 64000, 16, 131076, 239592, ""},
      {81920, 20480, 15, 65540, 65512, ""},
      {81919, 0, 0, 0, 0, "filesystem must be at least 320M"},
      {0, 0, 0, 0, 0, "filesystem must be at least 320M"},
      {4ull * 268435455, 268435455, 28, 536870916, 4ull * 268435455 - 16408, ""},
      {4ull * 268435455 + 3, 268435455, 28, 536870916, 4ull * 268435455 - 16408, ""},
      {4ull * 268435456, 0, 0, 0, 0, "filesystem must be at most 4.0T"},
      {~0ull, 0, 0, 0, 0, "filesystem must be at most 4.0T"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.blocks);
    Result<XfsGeometry> g = makeXfsGeometry(r.blocks, "", kNow, kUuid);
    EXPECT_EQ(g.err.str(), r.err);
    // A refused size has no geometry to compare, only its message.
    if (!r.err.empty()) continue;
    EXPECT_EQ(g.value.groupBlocks, r.groupBlocks);
    EXPECT_EQ(g.value.dataBlocks, 4ull * r.groupBlocks);
    EXPECT_EQ(g.value.groupBlockLog, r.log);
    EXPECT_EQ(g.value.logStart, r.logStart);
    EXPECT_EQ(g.value.freeBlocks, r.freeBlocks);
  }
  // (2 * 65536 + 4) * 4096. Here the encoded and linear log addresses agree because the group size
  // is a power of two.
  EXPECT_EQ(geometry(262144).logOffset(), 536887296u);
  Result<XfsGeometry> fresh = newXfsGeometry(262144, "x");
  ASSERT_TRUE(fresh.ok());
  // A random UUID has version 4 in the high half of byte 6 and the bits 10 at the top of byte 8.
  EXPECT_EQ(fresh.value.uuid[6] >> 4, 4);
  EXPECT_EQ(fresh.value.uuid[8] >> 6, 2);
}

// Covers exact powers of two and the values just past them: 32768 gives 15, 32769 gives 16.
TEST(XfsGeometry, BlockLog) {
  const std::pair<uint32_t, uint8_t> rows[] = {{1, 0},      {2, 1},      {3, 2},
                                               {20480, 15}, {32768, 15}, {32769, 16},
                                               {64000, 16}, {65536, 16}, {0x0FFFFFFF, 28}};
  for (auto [n, want] : rows) EXPECT_EQ(xfsBlockLog(n), want) << n;
}

// Three shapes occur: AG 0 with the inode chunk, AG 2 with the log ahead of its free list, and the
// plain groups 1 and 3.
TEST(XfsGeometry, GroupLayouts) {
  XfsGeometry g = geometry(262144);
  struct {
    uint32_t agno, freeList, chunk, firstFree;
  } rows[] = {{0, 4, 8, 16}, {1, 4, 0, 8}, {2, 16388, 0, 16392}, {3, 4, 0, 8}};
  for (const auto& r : rows) {
    XfsGroupLayout l = g.groupLayout(r.agno);
    EXPECT_EQ(std::tie(l.freeList, l.inodeChunk, l.firstFree),
              std::tie(r.freeList, r.chunk, r.firstFree))
        << r.agno;
  }
  EXPECT_EQ(g.daddr(3, 2), (3ull * 65536 + 2) * 8);
}

TEST(XfsLog, UnmountRecordBytes) {
  XfsGeometry g = geometry(262144);
  uint8_t rec[1024];
  writeXfsLogRecord(rec, g);
  // Lists the nonzero bytes only; the loop below requires zero at every other offset. Big-endian
  // fields show their low byte last, so the value 1 at offset 40 appears at 43, while the
  // little-endian 0x556E at 524 appears as 6E, 55.
  std::map<size_t, uint8_t> want = {
      {0, 0xFE},  {1, 0xED},   {2, 0xBA},   {3, 0xBE},   {7, 1},      {11, 2},     {14, 2},
      {19, 1},    {27, 1},     {36, 0xFF},  {37, 0xFF},  {38, 0xFF},  {39, 0xFF},  {43, 1},
      {44, 0xB0}, {45, 0xC0},  {46, 0xD0},  {47, 0xD0},  {303, 1},    {322, 0x80}, {515, 1},
      {519, 8},   {520, 0xAA}, {521, 0x20}, {524, 0x6E}, {525, 0x55},
  };
  for (size_t i = 0; i < 16; ++i) want[304 + i] = kUuid[i];
  // The count check keeps operator[] from inserting entries for offsets that are not listed.
  for (size_t i = 0; i < sizeof rec; ++i) EXPECT_EQ(rec[i], want.count(i) ? want[i] : 0) << i;
}

// One buffer is reused for all three inodes, so the final whole-buffer comparison also shows that
// nothing from the earlier ones survives.
TEST(XfsInodes, RootAndFreeInodes) {
  XfsGeometry g = geometry(262144);
  uint8_t d[512];
  g.writeInode(d, 64);
  // The expected bytes start at 176, where the inline directory begins: two zero counts, then the
  // parent number in big-endian.
  const uint8_t header[6] = {0, 0, 0, 0, 0, 64};  // no entries, parent 64
  EXPECT_EQ(std::memcmp(d + 176, header, 6), 0);
  EXPECT_EQ(getBe16(d + 2), 040755);
  EXPECT_EQ(d[5], 1);
  EXPECT_EQ(getBe64(d + 56), 6u);
  EXPECT_EQ(getBe32(d + 144), kNow);
  EXPECT_TRUE(crcValid(d, 512, 100));
  g.writeInode(d, 65);
  EXPECT_EQ(getBe16(d + 90), 4);
  EXPECT_EQ(getBe16(d + 2), 0100000);
  // A free inode: magic, version, next-unlinked, number, UUID and CRC only.
  g.writeInode(d, 127);
  uint8_t expect[512] = {'I', 'N', 0, 0, 3};
  putBe32(expect + 96, 0xFFFFFFFF);
  putBe64(expect + 152, 127);
  std::memcpy(expect + 160, kUuid.data(), 16);
  xfsSetChecksum(expect, 512, 100);
  EXPECT_EQ(std::memcmp(d, expect, 512), 0);
}

// Owns a temporary directory, the paths created in it and the open descriptors. TearDown removes
// files and directory but does not close descriptors, so tests finish with closeAll.
class XfsImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/kez-xfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  // Writes g over a sparse file of size bytes whose first 128 KiB of each
  // group hold fill; returns its descriptor.
  int write(const XfsGeometry& g, uint64_t size, char fill) {
    // The current list length numbers the file, so two images in one test get different paths.
    std::string path = dir_ + "/img" + std::to_string(files_.size());
    files_.push_back(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Extending an empty file leaves a hole that reads as zeros, so hundreds of megabytes cost
    // little disk space.
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    std::string block(kFront, fill);
    for (uint32_t ag = 0; ag < 4; ++ag)
      EXPECT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(g.groupOffset(ag))),
                static_cast<ssize_t>(block.size()));
    EXPECT_TRUE(writeXfsFilesystem(fd, "img", g).ok());
    fds_.push_back(fd);
    return fd;
  }
  static std::string readAt(int fd, uint64_t off, size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(pread(fd, out.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    return out;
  }
  void closeAll() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  // 32 blocks: enough to cover the front metadata of every group and, in AG 0, the cleared block
  // at 64 KiB.
  static constexpr size_t kFront = 128 << 10;
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<int> fds_;
};

// Two writes of one geometry give the same bytes; the four superblocks are
// identical, every checksum holds, and only metadata changed the fill.
TEST_F(XfsImageTest, DeterministicAndOnlyMetadataWritten) {
  // The smallest accepted size, whose group length is not a power of two, with a label that fills
  // all 12 bytes.
  XfsGeometry g = geometry(81920, "twelve bytes");
  // One block more than the filesystem covers; it is never written and serves as the untouched
  // reference for the check after the log.
  const uint64_t size = 81920ull * 4096 + 4096;
  int fa = write(g, size, '\x5A'), fb = write(g, size, '\x5A');
  const uint64_t log = g.logOffset(), logBytes = 16384ull * 4096;
  EXPECT_EQ(readAt(fa, log, logBytes + 4096), readAt(fb, log, logBytes + 4096));
  std::string sb0 = readAt(fa, 0, 512);
  const auto* sb = reinterpret_cast<const uint8_t*>(sb0.data());
  EXPECT_EQ(std::memcmp(sb + 108, "twelve bytes", 12), 0);
  EXPECT_EQ(sb[120], 12);  // sb_blocklog right after the unterminated label
  for (uint32_t ag = 0; ag < 4; ++ag) {
    SCOPED_TRACE(ag);
    std::string front = readAt(fa, g.groupOffset(ag), kFront);
    EXPECT_EQ(front, readAt(fb, g.groupOffset(ag), kFront));
    const auto* base = reinterpret_cast<const uint8_t*>(front.data());
    EXPECT_EQ(front.substr(0, 512), sb0);
    EXPECT_TRUE(crcValid(base, 512, 224));
    EXPECT_TRUE(crcValid(base + 512, 512, 216));
    EXPECT_TRUE(crcValid(base + 1024, 512, 312));
    EXPECT_TRUE(crcValid(base + 1536, 512, 32));
    for (int blk = 1; blk <= 3; ++blk) EXPECT_TRUE(crcValid(base + blk * 4096, 4096, 52));
    XfsGroupLayout l = g.groupLayout(ag);
    // The free length in the AGF must match the layout, and the next lines check the free list's
    // first and fourth entries and the null that follows them.
    EXPECT_EQ(getBe32(base + 512 + 52), g.groupBlocks - l.firstFree);
    EXPECT_EQ(getBe32(base + 1536 + 36), l.freeList);
    EXPECT_EQ(getBe32(base + 1536 + 36 + 12), l.freeList + 3);
    EXPECT_EQ(getBe32(base + 1536 + 36 + 16), 0xFFFFFFFFu);
    // AG 0 clears the rest of its first block; the others leave it.
    EXPECT_EQ(front.substr(2048, 2048), std::string(2048, ag == 0 ? '\0' : '\x5A'));
    // Free space keeps its bytes, but AG 0's block at 64 KiB.
    size_t freeStart = std::min<size_t>(kFront, size_t{l.firstFree} * 4096 + (ag == 0 ? 4096 : 0));
    EXPECT_EQ(front.substr(freeStart), std::string(kFront - freeStart, '\x5A'));
    if (ag == 0) {
      // The inode chunk begins at block 8, byte 32768, and each inode has its own CRC.
      for (uint32_t i = 0; i < 64; ++i)
        EXPECT_TRUE(crcValid(base + 32768 + i * 512, 512, 100)) << i;
      EXPECT_EQ(front.substr(65536, 4096), std::string(4096, '\0'));
    }
  }
  // The log is zero after its record; the blocks after it are untouched.
  EXPECT_EQ(readAt(fa, log + 1024, logBytes - 1024), std::string(logBytes - 1024, '\0'));
  EXPECT_EQ(readAt(fa, log + logBytes, 4096), readAt(fa, size - 4096, 4096));
  closeAll();
}

// The fallback for targets that cannot zero in place: 64 MiB of zeros from
// the start given, nothing before or after.
TEST_F(XfsImageTest, LogClearedByWrites) {
  const uint64_t start = 1 << 20, n = 64ull << 20;
  std::string path = dir_ + "/log";
  files_.push_back(path);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  std::string fill(4096, '\x5A');
  // Fill goes just before the range, at its start, middle and last block, and just after it. The
  // outer two must survive and the inner three must vanish; the last one also makes the file long
  // enough for the reads below.
  for (uint64_t off : {start - 4096, start, start + n / 2, start + n - 4096, start + n})
    ASSERT_EQ(pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(off)), 4096);
  ASSERT_TRUE(clearXfsLog(fd, "log", start).ok());
  EXPECT_EQ(readAt(fd, start - 4096, 4096), fill);
  EXPECT_EQ(readAt(fd, start, n), std::string(n, '\0'));
  EXPECT_EQ(readAt(fd, start + n, 4096), fill);
  // An invalid descriptor fails on the first write, and the message shows the order of wrapping:
  // the clearing step outside, the failed write of the named target inside.
  EXPECT_EQ(clearXfsLog(-1, "log", start).str(), "clear log: write log: bad file descriptor");
  closeAll();
}

}  // namespace
}  // namespace kez
