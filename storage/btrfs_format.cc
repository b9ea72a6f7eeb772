/*
 * Builds a btrfs image in memory and writes it to an open descriptor. A BtrfsLayout fixes the
 * addresses, UUIDs and time first, since leaves and superblocks refer to one another by address.
 * Leaves start in newLeaf(), take their items through add() and are sealed by finish(), which
 * computes the checksum last. writeBtrfsFilesystem() drives the sequence: clear, build, check and
 * write the leaves, write the superblocks that point at them, and sync.
 */
#include "storage/btrfs_format.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/crc32c.h"

namespace kez {

namespace {

// These lengths must agree with the chunk starts in BtrfsLayout: 1048576 + 4194304 = 5242880,
// where METADATA starts, and 5242880 + 8388608 = 13631488, where DATA starts.
constexpr uint64_t kSystemChunkLength = 4194304;
constexpr uint64_t kMetadataChunkLength = 8388608;
constexpr size_t kClearBuffer = 1 << 20;

// A key takes 17 bytes with no padding: 8 for the objectid, 1 for the type, 8 for the offset.
void putKey(uint8_t* p, uint64_t objectid, uint8_t type, uint64_t offset) {
  putLe64(p, objectid);
  p[8] = type;
  putLe64(p + 9, offset);
}

}  // namespace

// Item records grow upwards behind the header while data grows downwards from the end, so the leaf
// is full when they meet. The caller must fill the returned area before finish(), which checksums
// and copies the block.
uint8_t* BtrfsLeaf::add(uint64_t objectid, uint8_t type, uint64_t offset, uint32_t size) {
  const uint64_t itemsEnd = kBtrfsItemSize * (uint64_t{itemCount_} + 1);
  // Testing size against dataEnd_ first keeps the subtraction from wrapping. In an empty leaf
  // dataEnd_ is 16384 - 101 = 16283, so one item may hold at most 16283 - 25 = 16258 bytes. Once
  // set, the flag also refuses later items that would fit.
  if (overflowed_ || size > dataEnd_ || itemsEnd > dataEnd_ - size) {
    overflowed_ = true;
    scratch_.assign(size, 0);
    return scratch_.data();
  }
  uint8_t* item = block_.data() + kBtrfsHeaderSize + kBtrfsItemSize * itemCount_;
  putKey(item, objectid, type, offset);
  dataEnd_ -= size;
  // The stored offset counts from the end of the header, not from the start of the block. A first
  // item of 439 bytes gets 16283 - 439 = 15844, and its data begins at byte 15945 of the block.
  putLe32(item + 17, dataEnd_);
  putLe32(item + 21, size);
  ++itemCount_;
  return block_.data() + kBtrfsHeaderSize + dataEnd_;
}

std::optional<std::vector<uint8_t>> BtrfsLeaf::finish() {
  if (overflowed_) return std::nullopt;
  // The count lies within the checksummed range, so it has to be stored before the checksum is
  // taken.
  putLe32(block_.data() + 96, itemCount_);
  btrfsSetChecksum(block_.data(), block_.size());
  return block_;
}

// Must be the last change to a block, as any later write past byte 31 makes the sum stale. n must
// be at least 32, or the length wraps.
void btrfsSetChecksum(uint8_t* block, size_t n) { putLe32(block, crc32c(block + 32, n - 32)); }

uint32_t btrfsNameHash(std::string_view name) {
  return crc32cUpdate(0xFFFFFFFEu, name.data(), name.size());
}

BtrfsLayout makeBtrfsLayout(uint64_t totalBytes, std::string_view label, const Uuid uuids[4],
                            int64_t createdAt) {
  BtrfsLayout l;
  // Rounding down drops a part sector at the end: 1 GiB + 4095 bytes becomes 1 GiB.
  l.totalBytes = totalBytes / kBtrfsSectorSize * kBtrfsSectorSize;
  uint64_t address = l.metadataChunkStart;
  // The order of btrfsTreeIDs decides the addresses, one node apart: the root tree at 5242880, the
  // extent tree at 5259264, and so on to the relocation tree at 5341184.
  for (uint64_t id : btrfsTreeIDs) {
    l.treeLeafAddress[id] = address;
    address += kBtrfsNodeSize;
  }
  l.label.assign(label);
  l.fsid = uuids[0];
  l.chunkTreeUUID = uuids[1];
  l.deviceUUID = uuids[2];
  l.subvolumeUUID = uuids[3];
  l.createdAt = createdAt;
  return l;
}

Result<BtrfsLayout> newBtrfsLayout(uint64_t totalBytes, std::string_view label) {
  Uuid uuids[4];
  for (Uuid& u : uuids) {
    Result<Uuid> r = randomUuid();
    if (!r.ok()) return r.err;
    u = r.value;
  }
  return makeBtrfsLayout(totalBytes, label, uuids, static_cast<int64_t>(std::time(nullptr)));
}

// The chunk tree is kept out of the map because its leaf lies in the SYSTEM chunk, at 1048576 +
// 16384 = 1064960. An unknown tree gives 0.
uint64_t BtrfsLayout::leafAddress(uint64_t tree) const {
  if (tree == kBtrfsChunkTree) return chunkLeafAddress;
  auto it = treeLeafAddress.find(tree);
  return it == treeLeafAddress.end() ? 0 : it->second;
}

// Leaves the checksum and the item count at zero; finish() sets both.
BtrfsLeaf BtrfsLayout::newLeaf(uint64_t owner) const {
  BtrfsLeaf leaf;
  uint8_t* h = leaf.header();
  std::memcpy(h + 32, fsid.data(), 16);
  putLe64(h + 48, leafAddress(owner));
  putLe64(h + 56, 0x0100000000000001ull);
  std::memcpy(h + 64, chunkTreeUUID.data(), 16);
  putLe64(h + 80, 1);
  putLe64(h + 88, owner);
  return leaf;
}

void BtrfsLayout::writeDevItem(uint8_t* d) const {
  std::memset(d, 0, 98);
  putLe64(d, 1);
  putLe64(d + 8, totalBytes);
  // The space taken by the three chunks, DATA being as long as METADATA: 4194304 + 2 * 8388608 =
  // 20971520 bytes.
  putLe64(d + 16, kSystemChunkLength + 2 * kMetadataChunkLength);
  putLe32(d + 24, kBtrfsSectorSize);
  putLe32(d + 28, kBtrfsSectorSize);
  putLe32(d + 32, kBtrfsSectorSize);
  std::memcpy(d + 66, deviceUUID.data(), 16);
  std::memcpy(d + 82, fsid.data(), 16);
}

void BtrfsLayout::writeChunkItem(uint8_t* d, uint64_t start, uint64_t length, uint64_t type) const {
  std::memset(d, 0, 80);
  const bool system = type == kBtrfsSystem;
  putLe64(d, length);
  putLe64(d + 8, kBtrfsExtentTree);
  putLe64(d + 16, 65536);
  putLe64(d + 24, type);
  putLe32(d + 32, system ? 4096 : 65536);
  putLe32(d + 36, system ? 4096 : 65536);
  putLe32(d + 40, kBtrfsSectorSize);
  putLe16(d + 44, 1);
  putLe16(d + 46, system ? 0 : 1);
  putLe64(d + 48, 1);
  // The stripe's place on the device equals the chunk's logical start, which makes the mapping one
  // to one.
  putLe64(d + 56, start);
  std::memcpy(d + 64, deviceUUID.data(), 16);
}

std::vector<uint8_t> BtrfsLayout::superblock(uint64_t offset) const {
  std::vector<uint8_t> b(4096);
  uint8_t* s = b.data();
  std::memcpy(s + 32, fsid.data(), 16);
  // Each copy records its own position, so the copies need separate checksums and one buffer
  // cannot serve for all.
  putLe64(s + 48, offset);
  putLe64(s + 56, 1);
  std::memcpy(s + 64, "_BHRfS_M", 8);
  putLe64(s + 72, 1);
  putLe64(s + 80, leafAddress(kBtrfsRootTree));
  putLe64(s + 88, chunkLeafAddress);
  putLe64(s + 112, totalBytes);
  putLe64(s + 120, 8 * kBtrfsNodeSize);
  putLe64(s + 128, 6);
  putLe64(s + 136, 1);
  putLe32(s + 144, kBtrfsSectorSize);
  putLe32(s + 148, kBtrfsNodeSize);
  putLe32(s + 152, kBtrfsNodeSize);
  putLe32(s + 156, kBtrfsSectorSize);
  putLe32(s + 160, 17 + 80);
  putLe64(s + 164, 1);
  putLe64(s + 188, 0x161);
  writeDevItem(s + 201);
  // The label field runs from 299 to 554. Copying at most 255 bytes leaves its last byte zero as
  // the terminator.
  std::memcpy(s + 299, label.data(), std::min<size_t>(label.size(), 255));
  putLe64(s + 555, ~uint64_t{0});
  // The SYSTEM chunk's mapping is embedded here because a reader needs it to find the chunk tree,
  // which holds the other mappings. Key and item take 17 + 80 = 97 bytes, the size stored at 160.
  putKey(s + 811, 256, kBtrfsChunkItem, systemChunkStart);
  writeChunkItem(s + 811 + 17, systemChunkStart, kSystemChunkLength, kBtrfsSystem);
  btrfsSetChecksum(s, b.size());
  return b;
}

Error clearRange(int fd, std::string_view name, uint64_t start, uint64_t length) {
  // The trailing parentheses zero the buffer; without them its contents would be indeterminate.
  std::unique_ptr<uint8_t[]> zeros(new uint8_t[kClearBuffer]());
  while (length > 0) {
    size_t n = length < kClearBuffer ? static_cast<size_t>(length) : kClearBuffer;
    if (Error e = writeFullAt(fd, zeros.get(), n, start, name)) return e;
    start += n;
    length -= n;
  }
  return {};
}

Error writeBtrfsLeaves(int fd, std::string_view name, const BtrfsLeafTable& leaves) {
  // Every leaf is judged before the first goes out, so an overflow leaves
  // nothing but the cleared area behind.
  for (const auto& [address, block] : leaves) {
    if (!block) {
      std::string m("tree block at ");
      m.append(std::to_string(address)).append(" overflowed a leaf");
      return Error::text(m);
    }
  }
  for (const auto& [address, block] : leaves) {
    if (Error e = writeFullAt(fd, block->data(), block->size(), address, name)) return e;
  }
  return {};
}

Error writeBtrfsFilesystem(int fd, std::string_view name, const BtrfsLayout& l) {
  // Clearing comes first because the range covers the leaves and the superblock at 65536; done
  // later it would wipe them.
  if (Error e = clearRange(fd, name, 0, l.dataChunkStart))
    return Error::wrap("clear metadata area", e);
  BtrfsLeafTable leaves;
  leaves.emplace_back(l.chunkLeafAddress, l.chunkTree());
  leaves.emplace_back(l.leafAddress(kBtrfsRootTree), l.rootTree());
  leaves.emplace_back(l.leafAddress(kBtrfsExtentTree), l.extentTree());
  leaves.emplace_back(l.leafAddress(kBtrfsDevTree), l.devTree());
  leaves.emplace_back(l.leafAddress(kBtrfsFsTree), l.directoryTree(kBtrfsFsTree));
  // The checksum tree has no items, yet still needs a leaf with a valid header and checksum.
  leaves.emplace_back(l.leafAddress(kBtrfsCsumTree), l.newLeaf(kBtrfsCsumTree).finish());
  leaves.emplace_back(l.leafAddress(kBtrfsUuidTree), l.uuidTree());
  leaves.emplace_back(l.leafAddress(kBtrfsRelocTree), l.directoryTree(kBtrfsRelocTree));
  if (Error e = writeBtrfsLeaves(fd, name, leaves)) return e;
  for (uint64_t offset : btrfsSuperblockOffsets) {
    // The offsets ascend, so the first copy that does not fit ends the loop. A 1 GiB device gets
    // the copies at 65536 and 67108864 but not the one at 256 GiB.
    if (offset + 4096 > l.totalBytes) break;
    std::vector<uint8_t> sb = l.superblock(offset);
    if (Error e = writeFullAt(fd, sb.data(), sb.size(), offset, name)) return e;
  }
  return syncFile(fd, name);
}

}  // namespace kez
