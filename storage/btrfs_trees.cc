// The contents of the eight one-leaf trees. Each builder adds its items in
// ascending key order and fills their data; none does I/O.
#include <cstring>
#include <iterator>

#include "storage/btrfs_format.h"
#include "storage/byte_order.h"

namespace kez {

namespace {

// The chunk, extent and device trees describe the same chunks and must give the same lengths, so
// all three take them from these two constants.
constexpr uint64_t kSystemChunkLength = 4194304;
constexpr uint64_t kChunkLength = 8388608;
constexpr uint64_t kFirstChunkObject = 256;
// The value equals kFirstChunkObject, but this one is an inode number inside directory trees, so
// the two should not be merged.
constexpr uint64_t kRootDirectory = 256;
constexpr uint64_t kRootTreeDirectory = 6;
constexpr char kDefaultName[] = "default";

// A time takes 12 bytes: eight of seconds, then four of nanoseconds, left at zero.
void putTime(uint8_t* p, int64_t seconds) {
  putLe64(p, static_cast<uint64_t>(seconds));
  putLe32(p + 8, 0);
}

// A directory's inode item: 160 bytes.
void writeInodeItem(uint8_t* d, uint64_t size, int64_t time) {
  // Only some of the 160 bytes are set here. The others keep what the caller's buffer holds, so it
  // must arrive zeroed.
  putLe64(d, 1);
  putLe64(d + 16, size);
  putLe64(d + 24, kBtrfsNodeSize);
  putLe32(d + 40, 1);
  // The octal mode joins the directory type, 040000, with permissions 0755.
  putLe32(d + 52, 040755);
  // The four 12-byte times lie end to end from byte 112, and the last ends at byte 160, the size
  // of the item.
  for (int off : {112, 124, 136, 148}) putTime(d + off, time);
}

// The name follows a 10-byte header and has no terminating NUL, so its length field is what bounds
// it. The buffer must have inodeRefSize(name) bytes: 17 for "default", 12 for "..".
void writeBtrfsInodeRef(uint8_t* d, std::string_view name) {
  putLe64(d, 0);
  putLe16(d + 8, static_cast<uint16_t>(name.size()));
  std::memcpy(d + 10, name.data(), name.size());
}

uint32_t inodeRefSize(std::string_view name) { return static_cast<uint32_t>(10 + name.size()); }

void writeBlockGroup(uint8_t* d, uint64_t used, uint64_t type) {
  putLe64(d, used);
  putLe64(d + 8, kFirstChunkObject);
  putLe64(d + 16, type);
}

// The owner starts at byte 25, right behind a single byte, and ends at 33, the size callers
// reserve. That position is unaligned, which the byte-wise putLe64 allows.
void writeMetadataItem(uint8_t* d, uint64_t owner) {
  putLe64(d, 1);
  putLe64(d + 8, 1);
  putLe64(d + 16, 2);
  d[24] = 176;
  putLe64(d + 25, owner);
}

// The chunk tree's UUID fills bytes 32 to 47 and completes the 48 bytes callers reserve. The chunk
// start written here ties the device range back to its chunk item.
void writeDevExtent(uint8_t* d, uint64_t start, uint64_t length, const Uuid& chunkTree) {
  putLe64(d, kBtrfsChunkTree);
  putLe64(d + 8, kFirstChunkObject);
  putLe64(d + 16, start);
  putLe64(d + 24, length);
  std::memcpy(d + 32, chunkTree.data(), 16);
}

}  // namespace

namespace {

// A root item: 439 bytes. The fields from the UUID on are written only for
// the top-level subvolume, which alone passes one.
void writeRootItem(uint8_t* d, uint64_t leafAddress, uint64_t rootDirectory, const Uuid* uuid,
                   int64_t createdAt) {
  // The first 160 bytes have the layout of an inode item, hence the same offsets for size, links
  // and mode as in writeInodeItem.
  putLe64(d, 1);
  putLe64(d + 16, 3);
  putLe64(d + 24, kBtrfsNodeSize);
  putLe32(d + 40, 1);
  putLe32(d + 52, 040755);
  putLe64(d + 160, 1);
  putLe64(d + 168, rootDirectory);
  // This address is how a reader gets from the root tree to the tree's leaf, so it must be the
  // place where that leaf is written.
  putLe64(d + 176, leafAddress);
  putLe64(d + 192, kBtrfsNodeSize);
  putLe32(d + 216, 1);
  putLe64(d + 239, 1);
  if (uuid != nullptr) {
    std::memcpy(d + 247, uuid->data(), 16);
    putLe64(d + 295, 1);
    putLe64(d + 303, 1);
    putTime(d + 327, createdAt);
    putTime(d + 339, createdAt);
  }
}

constexpr uint32_t kRootItemSize = 439;

}  // namespace

// The device item has object 1 and sorts before the chunks at 256. The chunks share object and
// type, so their starts decide the order: system, metadata, data. The device tree uses the same
// starts, which makes logical and physical addresses equal.
std::optional<std::vector<uint8_t>> BtrfsLayout::chunkTree() const {
  BtrfsLeaf leaf = newLeaf(kBtrfsChunkTree);
  writeDevItem(leaf.add(1, kBtrfsDevItem, 1, 98));
  writeChunkItem(leaf.add(kFirstChunkObject, kBtrfsChunkItem, systemChunkStart, 80),
                 systemChunkStart, kSystemChunkLength, kBtrfsSystem);
  writeChunkItem(leaf.add(kFirstChunkObject, kBtrfsChunkItem, metadataChunkStart, 80),
                 metadataChunkStart, kChunkLength, kBtrfsMetadata);
  writeChunkItem(leaf.add(kFirstChunkObject, kBtrfsChunkItem, dataChunkStart, 80), dataChunkStart,
                 kChunkLength, kBtrfsData);
  return leaf.finish();
}

std::optional<std::vector<uint8_t>> BtrfsLayout::rootTree() const {
  BtrfsLeaf leaf = newLeaf(kBtrfsRootTree);
  // Each call appends to the leaf at once, so the calls below must stay in key order along with
  // the direct adds between them.
  auto root = [&](uint64_t tree, uint64_t rootDirectory, const Uuid* uuid) {
    writeRootItem(leaf.add(tree, kBtrfsRootItem, 0, kRootItemSize), leafAddress(tree),
                  rootDirectory, uuid, createdAt);
  };
  root(kBtrfsExtentTree, 0, nullptr);
  root(kBtrfsDevTree, 0, nullptr);
  // This item and the root item after it share the file tree's object id, so the item type orders
  // them, and the reference has the lower one.
  writeBtrfsInodeRef(
      leaf.add(kBtrfsFsTree, kBtrfsInodeRef, kRootTreeDirectory, inodeRefSize(kDefaultName)),
      kDefaultName);
  root(kBtrfsFsTree, kRootDirectory, &subvolumeUUID);
  writeInodeItem(leaf.add(kRootTreeDirectory, kBtrfsInodeItem, 0, 160), 0, createdAt);
  writeBtrfsInodeRef(
      leaf.add(kRootTreeDirectory, kBtrfsInodeRef, kRootTreeDirectory, inodeRefSize("..")), "..");
  // The entry named "default" points at the file tree. It has a 30-byte header and then the name,
  // 37 bytes here, and its key offset is the hash of that same name, so the two must change
  // together.
  const std::string_view name = kDefaultName;
  uint8_t* dir = leaf.add(kRootTreeDirectory, kBtrfsDirItem, btrfsNameHash(name),
                          static_cast<uint32_t>(30 + name.size()));
  putLe64(dir, kBtrfsFsTree);
  dir[8] = kBtrfsRootItem;
  putLe64(dir + 9, ~uint64_t{0});
  putLe64(dir + 17, 1);
  putLe16(dir + 27, static_cast<uint16_t>(name.size()));
  dir[29] = 2;
  std::memcpy(dir + 30, name.data(), name.size());
  root(kBtrfsCsumTree, 0, nullptr);
  root(kBtrfsUuidTree, 0, nullptr);
  root(kBtrfsRelocTree, kRootDirectory, nullptr);
  return leaf.finish();
}

// Block groups and leaves share one key space ordered by address, so the groups are woven in among
// the leaves. The system group counts one node as used, the chunk tree's own leaf.
std::optional<std::vector<uint8_t>> BtrfsLayout::extentTree() const {
  BtrfsLeaf leaf = newLeaf(kBtrfsExtentTree);
  writeBlockGroup(leaf.add(systemChunkStart, kBtrfsBlockGroupItem, kSystemChunkLength, 24),
                  kBtrfsNodeSize, kBtrfsSystem);
  writeMetadataItem(leaf.add(chunkLeafAddress, kBtrfsMetadataItem, 0, 33), kBtrfsChunkTree);
  bool first = true;
  for (uint64_t id : btrfsTreeIDs) {
    writeMetadataItem(leaf.add(leafAddress(id), kBtrfsMetadataItem, 0, 33), id);
    // The first tree's leaf sits at the very start of the metadata chunk and shares its object id
    // with the block group. The leaf's item type sorts lower, so the group belongs right after it
    // and before the second leaf.
    if (first) {
      // Seven trees of 16384 bytes give 114688; with the chunk leaf that makes the 131072 the
      // superblock reports.
      const uint64_t used = std::size(btrfsTreeIDs) * uint64_t{kBtrfsNodeSize};
      writeBlockGroup(leaf.add(metadataChunkStart, kBtrfsBlockGroupItem, kChunkLength, 24), used,
                      kBtrfsMetadata);
      first = false;
    }
  }
  writeBlockGroup(leaf.add(dataChunkStart, kBtrfsBlockGroupItem, kChunkLength, 24), 0, kBtrfsData);
  return leaf.finish();
}

std::optional<std::vector<uint8_t>> BtrfsLayout::devTree() const {
  BtrfsLeaf leaf = newLeaf(kBtrfsDevTree);
  leaf.add(0, kBtrfsPersistentItem, 1, 40);  // five error counters, all zero
  writeDevExtent(leaf.add(1, kBtrfsDevExtent, systemChunkStart, 48), systemChunkStart,
                 kSystemChunkLength, chunkTreeUUID);
  writeDevExtent(leaf.add(1, kBtrfsDevExtent, metadataChunkStart, 48), metadataChunkStart,
                 kChunkLength, chunkTreeUUID);
  writeDevExtent(leaf.add(1, kBtrfsDevExtent, dataChunkStart, 48), dataChunkStart, kChunkLength,
                 chunkTreeUUID);
  return leaf.finish();
}

// The root directory is its own parent, so the ".." reference has the same number as object and as
// key offset.
std::optional<std::vector<uint8_t>> BtrfsLayout::directoryTree(uint64_t id) const {
  BtrfsLeaf leaf = newLeaf(id);
  writeInodeItem(leaf.add(kRootDirectory, kBtrfsInodeItem, 0, 160), 0, createdAt);
  writeBtrfsInodeRef(leaf.add(kRootDirectory, kBtrfsInodeRef, kRootDirectory, inodeRefSize("..")),
                     "..");
  return leaf.finish();
}

std::optional<std::vector<uint8_t>> BtrfsLayout::uuidTree() const {
  BtrfsLeaf leaf = newLeaf(kBtrfsUuidTree);
  // The 16-byte UUID is the key itself: its first half becomes the object id and its second half
  // the offset, both read little-endian. The 8-byte data is the id of the tree it names.
  putLe64(leaf.add(getLe64(subvolumeUUID.data()), kBtrfsUuidKeySubvol,
                   getLe64(subvolumeUUID.data() + 8), 8),
          kBtrfsFsTree);
  return leaf.finish();
}

}  // namespace kez
