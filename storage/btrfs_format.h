// The btrfs formatter's layout: one fixed single-device profile with 16 KiB
// nodes, 4 KiB sectors and CRC-32C checksums. Three chunks map one to one
// onto the device (SYSTEM at 1 MiB, METADATA at 5 MiB, DATA at 13 MiB), and
// each of the eight trees is a single leaf at a fixed address, so every
// address is known before anything is built.
//
// The first 13 MiB are cleared and the leaves and superblock copies are
// written over them; the space from 13 MiB on keeps its bytes but for the
// superblock copies. All integers are little-endian.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "storage/fs_uuid.h"

namespace kez {

inline constexpr uint32_t kBtrfsNodeSize = 16384;
inline constexpr uint32_t kBtrfsSectorSize = 4096;
inline constexpr uint64_t kBtrfsMinBytes = 134217728;  // 128 MiB
inline constexpr size_t kBtrfsHeaderSize = 101;
inline constexpr size_t kBtrfsItemSize = 25;

// Tree ids; the data relocation tree is -9 as an unsigned number.
inline constexpr uint64_t kBtrfsRootTree = 1;
inline constexpr uint64_t kBtrfsExtentTree = 2;
inline constexpr uint64_t kBtrfsChunkTree = 3;
inline constexpr uint64_t kBtrfsDevTree = 4;
inline constexpr uint64_t kBtrfsFsTree = 5;
inline constexpr uint64_t kBtrfsCsumTree = 7;
inline constexpr uint64_t kBtrfsUuidTree = 9;
inline constexpr uint64_t kBtrfsRelocTree = static_cast<uint64_t>(-9);

// The trees whose leaves lie in the METADATA chunk, in address order.
inline constexpr uint64_t btrfsTreeIDs[] = {kBtrfsRootTree, kBtrfsExtentTree, kBtrfsDevTree,
                                            kBtrfsFsTree,   kBtrfsCsumTree,   kBtrfsUuidTree,
                                            kBtrfsRelocTree};
inline constexpr uint64_t btrfsSuperblockOffsets[] = {65536, 67108864, 274877906944};

// Item types.
inline constexpr uint8_t kBtrfsInodeItem = 1;
inline constexpr uint8_t kBtrfsInodeRef = 12;
inline constexpr uint8_t kBtrfsDirItem = 84;
inline constexpr uint8_t kBtrfsRootItem = 132;
inline constexpr uint8_t kBtrfsMetadataItem = 169;
inline constexpr uint8_t kBtrfsBlockGroupItem = 192;
inline constexpr uint8_t kBtrfsDevExtent = 204;
inline constexpr uint8_t kBtrfsDevItem = 216;
inline constexpr uint8_t kBtrfsChunkItem = 228;
inline constexpr uint8_t kBtrfsPersistentItem = 249;
inline constexpr uint8_t kBtrfsUuidKeySubvol = 251;

// Chunk types.
inline constexpr uint64_t kBtrfsData = 1;
inline constexpr uint64_t kBtrfsSystem = 2;
inline constexpr uint64_t kBtrfsMetadata = 4;

// One 16 KiB leaf being filled. Items are added in ascending key order (the
// leaf does not sort); their data is packed downwards from the leaf's end.
// An item that does not fit marks the leaf overflowed, and finish() then
// yields no block.
class BtrfsLeaf {
 public:
  BtrfsLeaf() : block_(kBtrfsNodeSize) {}
  // The data area of a new item, size bytes of zeros for the caller to fill;
  // after an overflow a scratch area that belongs to no leaf.
  uint8_t* add(uint64_t objectid, uint8_t type, uint64_t offset, uint32_t size);
  // The block with its item count and checksum set, or nothing when it
  // overflowed.
  std::optional<std::vector<uint8_t>> finish();

  uint32_t itemCount() const { return itemCount_; }
  bool overflowed() const { return overflowed_; }
  uint8_t* header() { return block_.data(); }

 private:
  std::vector<uint8_t> block_;
  uint32_t itemCount_ = 0;
  uint32_t dataEnd_ = kBtrfsNodeSize - kBtrfsHeaderSize;
  bool overflowed_ = false;
  std::vector<uint8_t> scratch_;
};

struct BtrfsLayout {
  uint64_t totalBytes = 0;
  uint64_t systemChunkStart = 1048576;
  uint64_t metadataChunkStart = 5242880;
  uint64_t dataChunkStart = 13631488;
  uint64_t chunkLeafAddress = 1048576 + kBtrfsNodeSize;
  std::map<uint64_t, uint64_t> treeLeafAddress;
  std::string label;
  Uuid fsid{}, chunkTreeUUID{}, deviceUUID{}, subvolumeUUID{};
  int64_t createdAt = 0;

  // A leaf of tree owner with its header filled.
  BtrfsLeaf newLeaf(uint64_t owner) const;
  uint64_t leafAddress(uint64_t tree) const;
  void writeDevItem(uint8_t* data) const;
  void writeChunkItem(uint8_t* data, uint64_t start, uint64_t length, uint64_t type) const;
  std::vector<uint8_t> superblock(uint64_t offset) const;

  // The trees; each yields its finished leaf, or nothing when it overflowed.
  std::optional<std::vector<uint8_t>> chunkTree() const;
  std::optional<std::vector<uint8_t>> rootTree() const;
  std::optional<std::vector<uint8_t>> extentTree() const;
  std::optional<std::vector<uint8_t>> devTree() const;
  std::optional<std::vector<uint8_t>> directoryTree(uint64_t id) const;
  std::optional<std::vector<uint8_t>> uuidTree() const;
};

// The layout with the given UUIDs (fsid, chunk tree, device, subvolume) and
// time; totalBytes is rounded down to whole sectors.
BtrfsLayout makeBtrfsLayout(uint64_t totalBytes, std::string_view label, const Uuid uuids[4],
                            int64_t createdAt);
// The same with four fresh random UUIDs and the current time.
Result<BtrfsLayout> newBtrfsLayout(uint64_t totalBytes, std::string_view label);

// CRC-32C of bytes 32 to n - 1, stored little-endian in bytes 0 to 3.
void btrfsSetChecksum(uint8_t* block, size_t n);
// The directory-name hash: a CRC-32C register preset to 0xFFFFFFFE, not
// inverted at the end.
uint32_t btrfsNameHash(std::string_view name);

// Zeros over [start, start + length), in writes of at most 1 MiB.
Error clearRange(int fd, std::string_view name, uint64_t start, uint64_t length);
// Leaf blocks by address; an empty entry is a leaf that overflowed.
using BtrfsLeafTable = std::vector<std::pair<uint64_t, std::optional<std::vector<uint8_t>>>>;
// Writes every leaf at its address, after checking that none overflowed
// ("tree block at ADDRESS overflowed a leaf").
Error writeBtrfsLeaves(int fd, std::string_view name, const BtrfsLeafTable& leaves);
// The whole write sequence; name is for errors.
Error writeBtrfsFilesystem(int fd, std::string_view name, const BtrfsLayout& layout);

}  // namespace kez
