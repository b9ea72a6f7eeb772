#include "storage/ext_image.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/ext_layout.h"

namespace kez {

constexpr ExtProfile extProfiles[3] = {
    {"ext2", 128, false, false, 256},
    {"ext3", 128, true, false, 2048},
    {"ext4", 256, true, true, 2048},
};

const ExtProfile* findExtProfile(std::string_view name) {
  for (const ExtProfile& p : extProfiles)
    if (p.name == name) return &p;
  return nullptr;
}

ExtLayout ExtProfile::layout() const {
  ExtLayout l;
  uint32_t e = inodeSize * kExtInodes / kExtBlockSize;
  l.inodeTableBlocks = e;
  l.rootDir = e + 4;
  l.lostFound = e + 5;
  if (!journal) {
    l.firstFree = e + 6;
    return l;
  }
  l.journalStart = e + 6;
  if (extents) {
    l.firstFree = e + 1030;
  } else {
    l.journalIndirect = e + 1030;
    l.firstFree = e + 1031;
  }
  return l;
}

namespace {

constexpr uint16_t kExtraIsize = 32;

constexpr uint32_t kJournalBytes = 1024 * kExtBlockSize;  // 4 MiB
constexpr uint8_t kFileTypeDirectory = 2;

void putTimes(uint8_t* inode, uint32_t now) {
  putLe32(inode + kInAtime, now);
  putLe32(inode + kInCtime, now);
  putLe32(inode + kInMtime, now);
}

void putExtraIsize(uint8_t* inode, const ExtProfile& profile) {
  if (profile.inodeSize > 128) putLe16(inode + kInExtraIsize, kExtraIsize);
}

}  // namespace

void setBitmapBit(uint8_t* bitmap, uint32_t n) {
  bitmap[n / 8] = static_cast<uint8_t>(bitmap[n / 8] | 1u << (n % 8));
}

void writeExt2Dirent(uint8_t* entry, uint32_t inode, uint16_t recordLength, uint8_t fileType,
                     std::string_view name) {
  putLe32(entry, inode);
  putLe16(entry + 4, recordLength);
  entry[6] = static_cast<uint8_t>(name.size());
  entry[7] = fileType;
  std::memcpy(entry + 8, name.data(), name.size());
}

void writeExtExtentMap(uint8_t* inode, uint32_t firstBlock, uint16_t length) {
  uint8_t* h = inode + kInBlock;
  putLe16(h + 0, 0xF30A);  // eh_magic
  putLe16(h + 2, 1);       // eh_entries
  putLe16(h + 4, 4);       // eh_max: what 60 bytes of i_block hold
  putLe16(h + 6, 0);       // eh_depth: a leaf
  putLe32(h + 8, 0);       // eh_generation
  uint8_t* x = h + 12;
  putLe32(x + 0, 0);  // ee_block
  putLe16(x + 4, length);
  putLe16(x + 6, 0);  // ee_start_hi
  putLe32(x + 8, firstBlock);
}

void writeExtDirectoryInode(uint8_t* inode, uint32_t dirBlock, uint16_t links, uint32_t now,
                            const ExtProfile& profile) {
  putLe16(inode + kInMode, 0x41ED);  // directory, 0755
  putLe32(inode + kInSize, kExtBlockSize);
  putTimes(inode, now);
  putLe16(inode + kInLinks, links);
  putLe32(inode + kInBlocks, kExtBlockSize / 512);
  if (profile.extents) {
    putLe32(inode + kInFlags, kInodeFlagExtents);
    writeExtExtentMap(inode, dirBlock, 1);
  } else {
    putLe32(inode + kInBlock, dirBlock);
  }
  putExtraIsize(inode, profile);
}

void writeExtJournalInode(uint8_t* inode, const ExtProfile& profile, const ExtLayout& layout,
                          uint32_t now) {
  uint32_t blocks = profile.journalBlockCount();
  putLe16(inode + kInMode, 0x8180);  // regular file, 0600
  putLe32(inode + kInSize, kJournalBytes);
  putTimes(inode, now);
  putLe16(inode + kInLinks, 1);
  // i_blocks counts 512-byte units, the indirect block included.
  putLe32(inode + kInBlocks, (blocks + (profile.extents ? 0 : 1)) * (kExtBlockSize / 512));
  if (profile.extents) {
    putLe32(inode + kInFlags, kInodeFlagExtents);
    writeExtExtentMap(inode, layout.journalStart, static_cast<uint16_t>(blocks));
  } else {
    for (uint32_t k = 0; k < 12; ++k) putLe32(inode + kInBlock + 4 * k, layout.journalStart + k);
    putLe32(inode + kInBlock + 4 * 12, layout.journalIndirect);
  }
  putExtraIsize(inode, profile);
}

void writeExtJournalSuperblock(uint8_t* block, const Uuid& uuid) {
  putBe32(block + 0x00, 0xC03B3998);  // h_magic
  putBe32(block + 0x04, 4);           // h_blocktype: superblock version 2
  putBe32(block + 0x08, 0);           // h_sequence
  putBe32(block + 0x0C, kExtBlockSize);
  putBe32(block + 0x10, 1024);  // s_maxlen
  putBe32(block + 0x14, 1);     // s_first
  putBe32(block + 0x18, 1);     // s_sequence
  putBe32(block + 0x1C, 0);     // s_start: empty, nothing to replay
  std::memcpy(block + 0x30, uuid.data(), uuid.size());
  putBe32(block + 0x40, 1);  // s_nr_users
}

Result<SparseImage> buildExtImage(uint32_t n, std::string_view label, const ExtProfile& profile,
                                  uint32_t now, const Uuid& uuid) {
  const ExtLayout l = profile.layout();
  const uint32_t f = l.firstFree;
  if (n <= f) return Error::text("device is too small");
  // The bitmaps and counts of the one group cover no more.
  if (n > kExtMaxBlocks) return Error::text("filesystem exceeds one block group");
  SparseImage image(f);
  auto block = [&](uint32_t b) { return image.block(b); };
  // Inodes never straddle blocks: the inode size divides the block size.
  auto inode = [&](uint32_t k) {
    return image.at(uint64_t{l.inodeTable} * kExtBlockSize + uint64_t{k - 1} * profile.inodeSize);
  };

  writeExtDirectoryInode(inode(2), l.rootDir, 3, now, profile);
  writeExtDirectoryInode(inode(11), l.lostFound, 2, now, profile);
  if (profile.journal) {
    writeExtJournalInode(inode(8), profile, l, now);
    writeExtJournalSuperblock(block(l.journalStart), uuid);
    if (!profile.extents) {
      // The journal blocks after the first twelve, through the single indirect block.
      uint8_t* ind = block(l.journalIndirect);
      for (uint32_t k = 0; k < profile.journalBlockCount() - 12; ++k)
        putLe32(ind + 4 * k, l.journalStart + 12 + k);
    }
  }

  uint8_t* sb = image.at(1024);
  putLe32(sb + kSbInodesCount, kExtInodes);
  putLe32(sb + kSbBlocksCount, n);
  putLe32(sb + kSbReservedBlocks, n / 20);
  putLe32(sb + kSbFreeBlocks, n - f);
  putLe32(sb + kSbFreeInodes, kExtInodes - 11);
  putLe32(sb + kSbLogBlockSize, 2);
  putLe32(sb + kSbLogClusterSize, 2);
  putLe32(sb + kSbBlocksPerGroup, kExtMaxBlocks);
  putLe32(sb + kSbClustersPerGroup, kExtMaxBlocks);
  putLe32(sb + kSbInodesPerGroup, kExtInodes);
  putLe32(sb + kSbWtime, now);
  putLe16(sb + kSbMaxMntCount, 20);
  putLe16(sb + kSbMagic, 0xEF53);
  putLe16(sb + kSbState, 1);   // cleanly unmounted
  putLe16(sb + kSbErrors, 1);  // continue
  putLe32(sb + kSbLastCheck, now);
  putLe32(sb + kSbCheckInterval, 15552000);  // 180 days
  putLe32(sb + kSbRevLevel, 1);
  putLe32(sb + kSbFirstIno, 11);
  putLe16(sb + kSbInodeSize, static_cast<uint16_t>(profile.inodeSize));
  putLe32(sb + kSbFeatureCompat, profile.journal ? kCompatHasJournal : 0);
  putLe32(sb + kSbFeatureIncompat, kIncompatFiletype | (profile.extents ? kIncompatExtents : 0));
  putLe32(sb + kSbFeatureRoCompat, kRoCompatSparseSuper);
  std::memcpy(sb + kSbUuid, uuid.data(), uuid.size());
  std::memcpy(sb + kSbVolumeName, label.data(), std::min<size_t>(label.size(), 16));
  putLe32(sb + kSbMkfsTime, now);
  if (profile.journal) {
    putLe32(sb + kSbJournalInum, 8);
    sb[kSbJnlBackupType] = 1;  // s_jnl_blocks holds a copy of the journal's i_block
    std::memcpy(sb + kSbJnlBlocks, inode(8) + kInBlock, kInBlockBytes);
    putLe32(sb + kSbJnlBlocks + 4 * 15, 0);  // i_size_high
    putLe32(sb + kSbJnlBlocks + 4 * 16, kJournalBytes);
  }
  if (profile.inodeSize > 128) {
    putLe16(sb + kSbMinExtraIsize, kExtraIsize);
    putLe16(sb + kSbWantExtraIsize, kExtraIsize);
  }

  uint8_t* gd = block(1);
  putLe32(gd + kGdBlockBitmap, 2);
  putLe32(gd + kGdInodeBitmap, 3);
  putLe32(gd + kGdInodeTable, l.inodeTable);
  putLe16(gd + kGdFreeBlocks, static_cast<uint16_t>(n - f));
  putLe16(gd + kGdFreeInodes, static_cast<uint16_t>(kExtInodes - 11));
  putLe16(gd + kGdDirectories, 2);

  // Used: all metadata, the directories and the journal; and, as padding,
  // every bit past the end of the filesystem or of the inode table.
  uint8_t* bb = block(2);
  for (uint32_t b = 0; b < f; ++b) setBitmapBit(bb, b);
  for (uint32_t b = n; b < kExtMaxBlocks; ++b) setBitmapBit(bb, b);
  uint8_t* ib = block(3);
  for (uint32_t i = 0; i < 11; ++i) setBitmapBit(ib, i);
  for (uint32_t i = kExtInodes; i < kExtBlockSize * 8; ++i) setBitmapBit(ib, i);

  uint8_t* root = block(l.rootDir);
  writeExt2Dirent(root, 2, 12, kFileTypeDirectory, ".");
  writeExt2Dirent(root + 12, 2, 12, kFileTypeDirectory, "..");
  writeExt2Dirent(root + 24, 11, kExtBlockSize - 24, kFileTypeDirectory, "lost+found");
  uint8_t* lf = block(l.lostFound);
  writeExt2Dirent(lf, 11, 12, kFileTypeDirectory, ".");
  writeExt2Dirent(lf + 12, 2, kExtBlockSize - 12, kFileTypeDirectory, "..");
  return image;
}

Error writeExtFilesystem(int fd, std::string_view name, uint32_t n, std::string_view label,
                         const ExtProfile& profile) {
  if (n <= profile.layout().firstFree) return Error::text("device is too small");
  uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(::time(nullptr)));
  Result<Uuid> uuid = randomUuid();
  if (!uuid.ok()) return uuid.err;
  Result<SparseImage> image = buildExtImage(n, label, profile, now, uuid.value);
  if (!image.ok()) return image.err;
  if (Error e = image.value.writeTo(fd, 0, name)) return e;
  return syncFile(fd, name);
}

}  // namespace kez
