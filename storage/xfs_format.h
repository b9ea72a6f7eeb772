// The XFS formatter's layout: one fixed profile of the version 5 on-disk
// format (CRC-32C on every metadata structure but the log record) with
// 4 KiB blocks, 512-byte inodes, four allocation groups and a 64 MiB
// internal log in group 2, left clean by an unmount record.
//
// Only metadata is written: the group headers, the three btree roots of
// each group, AG 0's inode chunk and the log. Free space keeps its old
// bytes, since nothing refers to it. Fields are big-endian but the CRCs
// (and the unmount type inside the log record), which are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "storage/fs_uuid.h"

namespace kez {

inline constexpr uint32_t kXfsBlockSize = 4096;
inline constexpr uint32_t kXfsGroups = 4;
inline constexpr uint32_t kXfsLogBlocks = 16384;
inline constexpr uint32_t kXfsMinGroupBlocks = 20480;       // 320 MiB in all
inline constexpr uint32_t kXfsMaxGroupBlocks = 0x0FFFFFFF;  // just under 4 TiB in all
inline constexpr uint64_t kXfsRootInode = 64;

// Where one group keeps its parts, in blocks from the group's start.
struct XfsGroupLayout {
  uint32_t freeList = 4;    // four free-list blocks from here
  uint32_t inodeChunk = 0;  // eight blocks from here; 0 when the group has none
  uint32_t firstFree = 8;   // one free extent from here to the group's end
};

struct XfsGeometry {
  uint64_t dataBlocks = 0;
  uint32_t groupBlocks = 0;
  uint8_t groupBlockLog = 0;
  uint32_t logGroup = 2;
  uint32_t logGroupBlock = 4;
  uint64_t logStart = 0;  // AG-encoded: logGroup << groupBlockLog | logGroupBlock
  uint64_t freeBlocks = 0;
  std::string label;
  Uuid uuid{};
  uint32_t createdAt = 0;

  XfsGroupLayout groupLayout(uint32_t agno) const;
  uint64_t groupOffset(uint32_t agno) const { return uint64_t{agno} * groupBlocks * kXfsBlockSize; }
  // A block's address in 512-byte units, as btree blocks name themselves.
  uint64_t daddr(uint32_t agno, uint32_t block) const {
    return (uint64_t{agno} * groupBlocks + block) * 8;
  }
  uint64_t logOffset() const {
    return (uint64_t{logGroup} * groupBlocks + logGroupBlock) * kXfsBlockSize;
  }

  void writeSuperblock(uint8_t* sector) const;
  void writeAgf(uint8_t* sector, uint32_t agno, uint32_t freeLength) const;
  void writeAgi(uint8_t* sector, uint32_t agno) const;
  void writeAgfl(uint8_t* sector, uint32_t agno, uint32_t freeListStart) const;
  // The three btree roots of a group (blocks 1, 2 and 3), 12 KiB.
  void writeBtreeRoots(uint8_t* blocks, uint32_t agno) const;
  void writeInode(uint8_t* inode, uint64_t number) const;
  // Inodes 64 to 127, 32 KiB in one write at block chunkBlock of AG 0.
  Error writeInodeChunk(int fd, std::string_view name, uint32_t chunkBlock) const;
};

// The smallest c with 2^c >= n.
uint8_t xfsBlockLog(uint32_t n);

// The geometry of a filesystem of blocks 4 KiB blocks with the given time
// and UUID; refuses sizes outside the profile.
Result<XfsGeometry> makeXfsGeometry(uint64_t blocks, std::string_view label, uint32_t createdAt,
                                    const Uuid& uuid);
// The same with the current time and a fresh random UUID.
Result<XfsGeometry> newXfsGeometry(uint64_t blocks, std::string_view label);

// Zeroes the 4-byte CRC field at offset of buf[0, n), then stores the
// CRC-32C of all n bytes there, little-endian.
void xfsSetChecksum(uint8_t* buf, size_t n, size_t offset);

// The first 1024 bytes of the log: a record holding only an unmount.
void writeXfsLogRecord(uint8_t* record, const XfsGeometry& g);

// The write sequence: the log (cleared, then its record), the four groups,
// the flush. name is for errors.
Error writeXfsLog(int fd, std::string_view name, const XfsGeometry& g);
// Zeros over the log from start by 64 writes of one 1 MiB buffer ("clear
// log: ..."), for targets that cannot zero a range in place.
Error clearXfsLog(int fd, std::string_view name, uint64_t start);
Error writeXfsGroup(int fd, std::string_view name, uint32_t agno, const XfsGeometry& g);
Error writeXfsFilesystem(int fd, std::string_view name, const XfsGeometry& g);

}  // namespace kez
