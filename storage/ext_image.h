// The ext2/ext3/ext4 formatter's image: one block group of 4 KiB blocks with
// 1024 inodes, a root directory and lost+found, and for ext3 and ext4 an
// internal JBD2 journal of 1024 blocks in inode 8, left empty so that nothing
// is replayed at the first mount.
//
// Only the metadata at the front of the filesystem is built, in memory, as
// one image of blocks 0 to F - 1 (F: the first free block); the blocks after
// it keep whatever they held, since nothing refers to them. ext fields are
// little-endian, journal fields big-endian; every byte not set here is zero.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/error.h"
#include "storage/fs_uuid.h"
#include "storage/sparse_image.h"

namespace kez {

inline constexpr uint32_t kExtBlockSize = 4096;
inline constexpr uint32_t kExtInodes = 1024;
// One group: the bitmaps of one block cover at most this many blocks.
inline constexpr uint32_t kExtMaxBlocks = 32768;

// Block numbers of the fixed layout.
struct ExtLayout {
  uint32_t inodeTable = 4;
  uint32_t inodeTableBlocks = 0;
  uint32_t rootDir = 0;
  uint32_t lostFound = 0;
  uint32_t journalStart = 0;     // 0 without a journal
  uint32_t journalIndirect = 0;  // 0 unless a journal is mapped by block pointers
  uint32_t firstFree = 0;        // F: blocks 0 to F - 1 are the image
};

struct ExtProfile {
  std::string_view name;
  uint32_t inodeSize;
  bool journal;
  bool extents;
  uint32_t minBlocks;  // the smallest filesystem, in 4 KiB blocks

  uint32_t journalBlockCount() const { return journal ? 1024 : 0; }
  ExtLayout layout() const;
};

// ext2, ext3 and ext4, in that order.
extern const ExtProfile extProfiles[3];
// The profile of that name, or nullptr.
const ExtProfile* findExtProfile(std::string_view name);

// Sets bit n % 8 of byte n / 8.
void setBitmapBit(uint8_t* bitmap, uint32_t n);
// One directory entry at entry.
void writeExt2Dirent(uint8_t* entry, uint32_t inode, uint16_t recordLength, uint8_t fileType,
                     std::string_view name);
// An extent header with one extent (logical block 0) in the i_block area of inode.
void writeExtExtentMap(uint8_t* inode, uint32_t firstBlock, uint16_t length);
void writeExtDirectoryInode(uint8_t* inode, uint32_t dirBlock, uint16_t links, uint32_t now,
                            const ExtProfile& profile);
void writeExtJournalInode(uint8_t* inode, const ExtProfile& profile, const ExtLayout& layout,
                          uint32_t now);
void writeExtJournalSuperblock(uint8_t* block, const Uuid& uuid);

// The image of a filesystem of n blocks: blocks 0 to F - 1, with every time
// field set to now. "device is too small" when n <= F, and an error when n
// exceeds kExtMaxBlocks. The label must hold at most 16 bytes.
Result<SparseImage> buildExtImage(uint32_t n, std::string_view label, const ExtProfile& profile,
                                  uint32_t now, const Uuid& uuid);

// Builds the image with the current time and a fresh UUID, writes it at
// offset 0 of fd (its long zero runs, the journal's body above all, zeroed
// in place) and flushes fd to stable storage.
// name is for errors.
Error writeExtFilesystem(int fd, std::string_view name, uint32_t n, std::string_view label,
                         const ExtProfile& profile);

}  // namespace kez
