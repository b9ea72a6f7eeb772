// Byte positions and flag bits of the ext2/ext3/ext4 on-disk structures,
// shared by the writer and the checker so that both read one definition.
// Offsets are within their structure: the superblock (which starts at byte
// 1024 of the device), a group descriptor, an inode, an extent node.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

inline constexpr uint64_t kExtSuperblockOffset = 1024;
inline constexpr size_t kExtSuperblockSize = 1024;
inline constexpr uint16_t kExtMagic = 0xEF53;
inline constexpr uint32_t kExtRootInode = 2;

// Superblock fields.
inline constexpr size_t kSbInodesCount = 0x00, kSbBlocksCount = 0x04, kSbReservedBlocks = 0x08,
                        kSbFreeBlocks = 0x0C, kSbFreeInodes = 0x10, kSbFirstDataBlock = 0x14,
                        kSbLogBlockSize = 0x18, kSbLogClusterSize = 0x1C, kSbBlocksPerGroup = 0x20,
                        kSbClustersPerGroup = 0x24, kSbInodesPerGroup = 0x28, kSbWtime = 0x30,
                        kSbMaxMntCount = 0x36, kSbMagic = 0x38, kSbState = 0x3A, kSbErrors = 0x3C,
                        kSbLastCheck = 0x40, kSbCheckInterval = 0x44, kSbRevLevel = 0x4C,
                        kSbFirstIno = 0x54, kSbInodeSize = 0x58, kSbFeatureCompat = 0x5C,
                        kSbFeatureIncompat = 0x60, kSbFeatureRoCompat = 0x64, kSbUuid = 0x68,
                        kSbVolumeName = 0x78, kSbJournalInum = 0xE0, kSbLastOrphan = 0xE8,
                        kSbJnlBackupType = 0xFD, kSbDescSize = 0xFE, kSbMkfsTime = 0x108,
                        kSbJnlBlocks = 0x10C, kSbBlocksCountHi = 0x150, kSbMinExtraIsize = 0x15C,
                        kSbWantExtraIsize = 0x15E;

// s_state bits.
inline constexpr uint16_t kExtStateValid = 0x1, kExtStateErrors = 0x2;

inline constexpr uint32_t kCompatHasJournal = 0x4;
inline constexpr uint32_t kIncompatFiletype = 0x2, kIncompatRecover = 0x4, kIncompatExtents = 0x40,
                          kIncompat64Bit = 0x80;
// Allocation in clusters of several blocks: every bitmap and free count
// then counts clusters, a geometry this checker does not know.
inline constexpr uint32_t kRoCompatBigalloc = 0x200;
inline constexpr uint32_t kRoCompatSparseSuper = 0x1;

// Group descriptor fields: the low halves, and (in descriptors of 64 bytes
// or more) the high halves.
inline constexpr size_t kGdBlockBitmap = 0x00, kGdInodeBitmap = 0x04, kGdInodeTable = 0x08,
                        kGdFreeBlocks = 0x0C, kGdFreeInodes = 0x0E, kGdDirectories = 0x10,
                        kGdBlockBitmapHi = 0x20, kGdInodeBitmapHi = 0x24, kGdInodeTableHi = 0x28,
                        kGdFreeBlocksHi = 0x2C, kGdFreeInodesHi = 0x2E;
inline constexpr uint32_t kExtDescSize = 32, kExtDescSize64 = 64;

// Inode fields.
inline constexpr size_t kInMode = 0x00, kInSize = 0x04, kInAtime = 0x08, kInCtime = 0x0C,
                        kInMtime = 0x10, kInLinks = 0x1A, kInBlocks = 0x1C, kInFlags = 0x20,
                        kInBlock = 0x28, kInBlockBytes = 60, kInExtraIsize = 0x80;
inline constexpr uint32_t kInodeFlagExtents = 0x80000;
inline constexpr uint16_t kInodeTypeMask = 0xF000, kInodeTypeDirectory = 0x4000;
inline constexpr uint32_t kExtGoodOldInodeSize = 128;

// Extent tree nodes: a 12-byte header, then 12-byte entries (index entries
// in inner nodes, extents in leaves).
inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr size_t kEhMagic = 0, kEhEntries = 2, kEhMax = 4, kEhDepth = 6,
                        kExtentHeaderSize = 12, kExtentEntrySize = 12;
inline constexpr size_t kEiBlock = 0, kEiLeafLo = 4, kEiLeafHi = 8;  // within an index entry
inline constexpr size_t kEeBlock = 0, kEeLen = 4, kEeStartHi = 6, kEeStartLo = 8;  // an extent
// An extent longer than this is an uninitialized one (its length less this).
inline constexpr uint16_t kExtentMaxInitLen = 32768;

// Directory entries: inode, record length, name length, file type, name.
inline constexpr size_t kDirentHeaderSize = 8;

}  // namespace kez
