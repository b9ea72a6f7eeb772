/*
 * Formats a target as XFS by computing a geometry once and deriving every on-disk structure from
 * it. The size checks and layout arithmetic come first. The sector and block builders then fill
 * caller-supplied memory, and the write functions place the results on the descriptor, log before
 * groups, with a flush last. The same facts are stored in several structures (free extent, inode
 * counts, root block numbers), so a change to one builder usually needs a matching change in
 * others. Builders that carry a CRC compute it as their last step, because any later store into
 * the buffer would invalidate it.
 */
#include "storage/xfs_format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "frame/numbers.h"
#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/crc32c.h"
#include "storage/sparse_image.h"

namespace kez {

namespace {

constexpr uint32_t kInodeSize = 512;
constexpr uint32_t kInodesPerChunk = 64;
constexpr uint32_t kUsedInodes = 3;  // the root directory and the two realtime inodes
constexpr uint32_t kNullAg = 0xFFFFFFFF;
// Must divide the log size exactly, since clearXfsLog issues only whole writes of this length.
constexpr uint32_t kLogClearBytes = 1 << 20;

// Taking a five-char array by reference makes the compiler reject a literal that is not exactly
// four characters; the terminator is not stored.
void putMagic(uint8_t* p, const char (&magic)[5]) { std::memcpy(p, magic, 4); }

}  // namespace

// For 20480, 2^14 = 16384 is too small, so the result is 15. Inputs 0 and 1 both give 0. The
// 64-bit shift keeps the comparison valid for n above 2^31, where c reaches 32.
uint8_t xfsBlockLog(uint32_t n) {
  uint8_t c = 0;
  while (c < 32 && (uint64_t{1} << c) < n) ++c;
  return c;
}

void xfsSetChecksum(uint8_t* buf, size_t n, size_t offset) {
  putLe32(buf + offset, 0);
  putLe32(buf + offset, crc32c(buf, n));
}

XfsGroupLayout XfsGeometry::groupLayout(uint32_t agno) const {
  XfsGroupLayout l;
  // The log sits right after the three btree roots and pushes the free list behind it: 4 + 16384 =
  // 16388, so free space in that group starts at 16392.
  if (agno == logGroup) l.freeList = logGroupBlock + kXfsLogBlocks;
  l.firstFree = l.freeList + 4;
  if (agno == 0) {
    // Rounds the end of the free list up to a multiple of four blocks: (4 + 4 + 3) / 4 * 4 = 8.
    // With eight inodes per block, block 8 is where inode 64 lives, so this result must stay in
    // step with kXfsRootInode. The chunk takes 64 * 512 / 4096 = 8 blocks, leaving block 16 as the
    // first free one.
    l.inodeChunk = (l.freeList + 4 + 3) / 4 * 4;
    l.firstFree = l.inodeChunk + kInodesPerChunk * kInodeSize / kXfsBlockSize;
  }
  return l;
}

Result<XfsGeometry> makeXfsGeometry(uint64_t blocks, std::string_view label, uint32_t createdAt,
                                    const Uuid& uuid) {
  // Division drops up to three trailing blocks, so 262147 blocks give the same four groups of
  // 65536 as 262144. The limits are checked on the 64-bit quotient, before it is narrowed.
  uint64_t groupBlocks = blocks / kXfsGroups;
  if (groupBlocks < kXfsMinGroupBlocks) {
    std::string m("filesystem must be at least ");
    m.append(humanSizeUint64(uint64_t{kXfsMinGroupBlocks} * kXfsGroups * kXfsBlockSize));
    return Error::text(m);
  }
  if (groupBlocks > kXfsMaxGroupBlocks) {
    std::string m("filesystem must be at most ");
    m.append(humanSizeUint64(uint64_t{kXfsMaxGroupBlocks} * kXfsGroups * kXfsBlockSize));
    return Error::text(m);
  }
  XfsGeometry g;
  g.groupBlocks = static_cast<uint32_t>(groupBlocks);
  g.dataBlocks = uint64_t{kXfsGroups} * g.groupBlocks;
  g.groupBlockLog = xfsBlockLog(g.groupBlocks);
  // This address shifts the group number instead of multiplying by the group size, so it differs
  // from the linear position when groupBlocks is not a power of two. With 20480-block groups it is
  // 2 << 15 | 4 = 65540, while the log really starts at block 40964; logOffset gives the byte
  // position.
  g.logStart = uint64_t{g.logGroup} << g.groupBlockLog | g.logGroupBlock;
  g.freeBlocks = 0;
  // Each group contributes its free extent plus the four free-list blocks, which count as free
  // too. With 65536-block groups the total is 262144 - 16424 + 16 = 245736.
  for (uint32_t ag = 0; ag < kXfsGroups; ++ag)
    g.freeBlocks += g.groupBlocks - g.groupLayout(ag).firstFree + 4;
  g.label.assign(label);
  g.uuid = uuid;
  g.createdAt = createdAt;
  return g;
}

Result<XfsGeometry> newXfsGeometry(uint64_t blocks, std::string_view label) {
  // Sizes are judged before the random source is asked.
  Result<XfsGeometry> g = makeXfsGeometry(blocks, label, 0, Uuid{});
  if (!g.ok()) return g;
  Result<Uuid> uuid = randomUuid();
  if (!uuid.ok()) return uuid.err;
  g.value.uuid = uuid.value;
  g.value.createdAt = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return g;
}

// Every group gets an identical copy, so nothing here may depend on a group number.
void XfsGeometry::writeSuperblock(uint8_t* s) const {
  std::memset(s, 0, 512);
  putMagic(s, "XFSB");
  putBe32(s + 4, kXfsBlockSize);
  putBe64(s + 8, dataBlocks);
  std::memcpy(s + 32, uuid.data(), 16);
  putBe64(s + 48, logStart);
  putBe64(s + 56, kXfsRootInode);
  putBe64(s + 64, kXfsRootInode + 1);
  putBe64(s + 72, kXfsRootInode + 2);
  putBe32(s + 80, 1);
  putBe32(s + 84, groupBlocks);
  putBe32(s + 88, kXfsGroups);
  putBe32(s + 96, kXfsLogBlocks);
  putBe16(s + 100, 0xB4A5);
  putBe16(s + 102, 512);
  putBe16(s + 104, kInodeSize);
  putBe16(s + 106, kXfsBlockSize / kInodeSize);
  // A label is cut at 12 bytes. A shorter one is padded by the zeros from memset, and a full one
  // has no terminator, with the next field following directly.
  std::memcpy(s + 108, label.data(), std::min<size_t>(label.size(), 12));
  // Base-2 logarithms of the block size (4096), sector size (512), inode size (512) and inodes per
  // block (8). They must agree with the plain values stored above.
  s[120] = 12;
  s[121] = 9;
  s[122] = 9;
  s[123] = 3;
  s[124] = groupBlockLog;
  s[127] = 25;
  putBe64(s + 128, kInodesPerChunk);
  putBe64(s + 136, kInodesPerChunk - kUsedInodes);
  putBe64(s + 144, freeBlocks);
  putBe32(s + 180, 4);
  putBe32(s + 196, 1);
  putBe32(s + 200, 0x18A);
  putBe32(s + 204, 0x18A);
  putBe32(s + 216, 1);
  xfsSetChecksum(s, 512, 224);
}

void XfsGeometry::writeAgf(uint8_t* s, uint32_t agno, uint32_t freeLength) const {
  std::memset(s, 0, 512);
  putMagic(s, "XAGF");
  putBe32(s + 4, 1);
  putBe32(s + 8, agno);
  putBe32(s + 12, groupBlocks);
  // Blocks 1 and 2 are the roots of the two free-space trees, as placed by writeBtreeRoots; both
  // trees are one level deep.
  putBe32(s + 16, 1);
  putBe32(s + 20, 2);
  putBe32(s + 28, 1);
  putBe32(s + 32, 1);
  // Last used index and count of the free list; the first index stays 0 from memset. They describe
  // the four entries writeAgfl stores.
  putBe32(s + 44, 3);
  putBe32(s + 48, 4);
  // The total free length and the longest extent are equal because the group has a single free
  // extent.
  putBe32(s + 52, freeLength);
  putBe32(s + 56, freeLength);
  std::memcpy(s + 64, uuid.data(), 16);
  xfsSetChecksum(s, 512, 216);
}

void XfsGeometry::writeAgi(uint8_t* s, uint32_t agno) const {
  std::memset(s, 0, 512);
  putMagic(s, "XAGI");
  putBe32(s + 4, 1);
  putBe32(s + 8, agno);
  putBe32(s + 12, groupBlocks);
  putBe32(s + 16, agno == 0 ? kInodesPerChunk : 0);
  putBe32(s + 20, 3);
  putBe32(s + 24, 1);
  putBe32(s + 28, agno == 0 ? kInodesPerChunk - kUsedInodes : 0);
  putBe32(s + 32, agno == 0 ? static_cast<uint32_t>(kXfsRootInode) : kNullAg);
  putBe32(s + 36, kNullAg);
  // All 64 unlinked-inode buckets are empty, which is written as all ones, not zero. They fill
  // bytes 40 to 295, right up to the UUID.
  for (int i = 0; i < 64; ++i) putBe32(s + 40 + 4 * i, kNullAg);
  std::memcpy(s + 296, uuid.data(), 16);
  xfsSetChecksum(s, 512, 312);
}

void XfsGeometry::writeAgfl(uint8_t* s, uint32_t agno, uint32_t freeListStart) const {
  std::memset(s, 0, 512);
  putMagic(s, "XAFL");
  putBe32(s + 4, agno);
  std::memcpy(s + 8, uuid.data(), 16);
  // The 119 slots fill the sector exactly: 36 + 4 * 119 = 512. Unused ones hold the null block
  // number.
  for (uint32_t i = 0; i < 119; ++i) putBe32(s + 36 + 4 * i, i < 4 ? freeListStart + i : kNullAg);
  xfsSetChecksum(s, 512, 32);
}

void XfsGeometry::writeBtreeRoots(uint8_t* blocks, uint32_t agno) const {
  const XfsGroupLayout l = groupLayout(agno);
  std::memset(blocks, 0, 3 * kXfsBlockSize);
  static const char* const kMagic[3] = {"AB3B", "AB3C", "IAB3"};
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* b = blocks + i * kXfsBlockSize;
    std::memcpy(b, kMagic[i], 4);
    const bool inodes = i == 2;
    // Both free-space trees carry one record, so their different sort orders give the same
    // contents. The inode tree has a record only in AG 0 and is an empty leaf elsewhere.
    putBe16(b + 6, !inodes || agno == 0 ? 1 : 0);
    putBe32(b + 8, kNullAg);
    putBe32(b + 12, kNullAg);
    putBe64(b + 16, daddr(agno, i + 1));
    std::memcpy(b + 32, uuid.data(), 16);
    putBe32(b + 48, agno);
    if (!inodes) {
      putBe32(b + 56, l.firstFree);
      putBe32(b + 60, groupBlocks - l.firstFree);
    } else if (agno == 0) {
      putBe32(b + 56, static_cast<uint32_t>(kXfsRootInode));
      putBe32(b + 60, kInodesPerChunk - kUsedInodes);
      // A set bit marks a free inode. Shifting by three clears bits 0 to 2 for the used inodes and
      // leaves 61 set, matching the count stored just before.
      putBe64(b + 64, ~uint64_t{0} << kUsedInodes);
    }
    xfsSetChecksum(b, kXfsBlockSize, 52);
  }
}

void XfsGeometry::writeInode(uint8_t* d, uint64_t number) const {
  std::memset(d, 0, kInodeSize);
  putMagic(d, "IN\0\0");
  d[4] = 3;
  // Inodes 64 to 66 are in use. The rest of the chunk skips this block and keeps mode 0, but still
  // needs the magic, number, UUID and CRC.
  if (number < kXfsRootInode + kUsedInodes) {
    const bool root = number == kXfsRootInode;
    // Overwrites the last two bytes of the four-byte magic, so it has to follow putMagic.
    putBe16(d + 2, root ? 040755 : 0100000);
    d[5] = root ? 1 : 2;
    putBe32(d + 16, root ? 2 : 1);
    for (int off : {32, 40, 48, 144}) putBe32(d + off, createdAt);
    // The root's size is its inline header: two count bytes and a four-byte parent number, at
    // offsets 176 to 181.
    putBe64(d + 56, root ? 6 : 0);
    d[83] = 2;
    if (number == kXfsRootInode + 1) putBe16(d + 90, 0x0004);
    putBe64(d + 104, 1);
    if (root) {
      // Short-form directory: no entries, no 8-byte inode numbers, parent itself.
      putBe32(d + 178, static_cast<uint32_t>(kXfsRootInode));
    }
  }
  putBe32(d + 96, kNullAg);
  putBe64(d + 152, number);
  std::memcpy(d + 160, uuid.data(), 16);
  xfsSetChecksum(d, kInodeSize, 100);
}

Error XfsGeometry::writeInodeChunk(int fd, std::string_view name, uint32_t chunkBlock) const {
  std::vector<uint8_t> chunk(kInodesPerChunk * kInodeSize);
  for (uint32_t i = 0; i < kInodesPerChunk; ++i)
    writeInode(chunk.data() + i * kInodeSize, kXfsRootInode + i);
  return writeFullAt(fd, chunk.data(), chunk.size(), uint64_t{chunkBlock} * kXfsBlockSize, name);
}

void writeXfsLogRecord(uint8_t* r, const XfsGeometry& g) {
  std::memset(r, 0, 1024);
  putBe32(r + 0, 0xFEEDBABE);
  putBe32(r + 4, 1);
  putBe32(r + 8, 2);
  putBe32(r + 12, 512);
  // A log sequence number has the cycle in its high half and the block in its low half, so this is
  // cycle 1, block 0. The tail below equals it, which leaves nothing to replay.
  putBe64(r + 16, uint64_t{1} << 32);
  putBe64(r + 24, uint64_t{1} << 32);
  putBe32(r + 36, 0xFFFFFFFF);
  putBe32(r + 40, 1);
  putBe32(r + 44, 0xB0C0D0D0);  // the word the cycle stamp below displaced
  putBe32(r + 300, 1);
  std::memcpy(r + 304, g.uuid.data(), 16);
  putBe32(r + 320, 32768);
  // The payload sector's first word holds the cycle number; the word it replaced is kept in the
  // header at offset 44.
  putBe32(r + 512, 1);
  putBe32(r + 516, 8);
  r[520] = 0xAA;
  r[521] = 0x20;
  putLe16(r + 524, 0x556E);
}

Error writeXfsLog(int fd, std::string_view name, const XfsGeometry& g) {
  const uint64_t start = g.logOffset();
  // The file system or device zeroes the log in place when it can, which
  // moves no data; otherwise zeros are written.
  struct stat st;
  // If fstat fails, the target is treated as not being a block device.
  const bool blockDevice = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  if (!zeroInPlace(fd, blockDevice, start, uint64_t{kXfsLogBlocks} * kXfsBlockSize))
    if (Error e = clearXfsLog(fd, name, start)) return e;
  // The record goes in after the clearing, which would otherwise erase it.
  uint8_t record[1024];
  writeXfsLogRecord(record, g);
  return writeFullAt(fd, record, sizeof record, start, name);
}

Error clearXfsLog(int fd, std::string_view name, uint64_t start) {
  std::unique_ptr<uint8_t[]> zeros(new uint8_t[kLogClearBytes]());
  constexpr uint32_t kWrites = kXfsLogBlocks * kXfsBlockSize / kLogClearBytes;
  for (uint32_t i = 0; i < kWrites; ++i) {
    if (Error e = writeFullAt(fd, zeros.get(), kLogClearBytes, start + uint64_t{i} * kLogClearBytes,
                              name))
      return Error::wrap("clear log", e);
  }
  return {};
}

Error writeXfsGroup(int fd, std::string_view name, uint32_t agno, const XfsGeometry& g) {
  const XfsGroupLayout l = g.groupLayout(agno);
  const uint64_t base = g.groupOffset(agno);
  // AG 0 writes its whole first block, and a block of zeros at 64 KiB, so
  // that no swap or btrfs signature of a former use survives beside the new
  // superblock; the other groups write only their four sectors.
  uint8_t head[kXfsBlockSize] = {};
  // Four consecutive 512-byte sectors: superblock, AGF, AGI and AGFL. The rest of the block stays
  // zero and reaches the disk only for AG 0.
  g.writeSuperblock(head);
  g.writeAgf(head + 512, agno, g.groupBlocks - l.firstFree);
  g.writeAgi(head + 1024, agno);
  g.writeAgfl(head + 1536, agno, l.freeList);
  if (Error e = writeFullAt(fd, head, agno == 0 ? kXfsBlockSize : 2048, base, name)) return e;
  std::vector<uint8_t> roots(3 * kXfsBlockSize);
  g.writeBtreeRoots(roots.data(), agno);
  if (Error e = writeFullAt(fd, roots.data(), roots.size(), base + kXfsBlockSize, name)) return e;
  if (agno != 0) return {};
  if (Error e = g.writeInodeChunk(fd, name, l.inodeChunk)) return e;
  const uint8_t zeros[kXfsBlockSize] = {};
  // Byte 65536 is block 16, the first free block of AG 0, just past the inode chunk, so no
  // metadata is overwritten.
  return writeFullAt(fd, zeros, sizeof zeros, 65536, name);
}

// Stops at the first failure, leaving a partly written target, and reaches the flush only when
// every write succeeded.
Error writeXfsFilesystem(int fd, std::string_view name, const XfsGeometry& g) {
  if (Error e = writeXfsLog(fd, name, g)) return e;
  for (uint32_t ag = 0; ag < kXfsGroups; ++ag) {
    if (Error e = writeXfsGroup(fd, name, ag, g)) {
      std::string context("allocation group ");
      context.append(std::to_string(ag));
      return Error::wrap(context, e);
    }
  }
  return syncFile(fd, name);
}

}  // namespace kez
