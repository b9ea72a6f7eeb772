/*
 * Checks the leaves and superblocks as bytes in memory, against keys, offsets and sizes written
 * out as numbers. Layouts come from fixed UUIDs and a fixed time, so each run builds the same
 * bytes. items() decodes a leaf's item records and checksumValid() recomputes its checksum; the
 * tests then look into the item data at literal offsets. The one call to a writer is expected to
 * fail before it writes.
 */
#include "storage/btrfs_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "storage/byte_order.h"
#include "storage/crc32c.h"

namespace kez {
namespace {

// In the order makeBtrfsLayout() takes them: fsid, chunk tree, device, subvolume. Each has its own
// leading digit, so a UUID stored in the wrong field shows up in the comparison.
const Uuid kUuids[4] = {
    {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x47, 0x18, 0x99, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
     0x10},
    {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x47, 0x28, 0xA9, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
     0x20},
    {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x47, 0x38, 0xB9, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
     0x30},
    {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x89, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
     0x40},
};
constexpr int64_t kNow = 1700000000;

// The default of 1 GiB is a whole number of sectors, so rounding leaves it unchanged.
BtrfsLayout layout(uint64_t bytes = 1 << 30, std::string_view label = "") {
  return makeBtrfsLayout(bytes, label, kUuids, kNow);
}

// dataOffset is kept as stored, counted from the end of the 101-byte header; add 101 for a
// position in the block.
struct Item {
  uint64_t objectid;
  uint8_t type;
  uint64_t offset;
  uint32_t dataOffset, size;
};

// Header size, item size and field positions are literals here, so a changed constant in the
// formatter makes the tests fail instead of moving along with it.
std::vector<Item> items(const std::vector<uint8_t>& leaf) {
  std::vector<Item> out;
  for (uint32_t i = 0; i < getLe32(leaf.data() + 96); ++i) {
    const uint8_t* p = leaf.data() + 101 + 25 * i;
    out.push_back({getLe64(p), p[8], getLe64(p + 9), getLe32(p + 17), getLe32(p + 21)});
  }
  return out;
}

// Recomputes the sum with the table routine, doing the preset and the final inversion by hand, and
// skips the 32 bytes in front of the covered range.
bool checksumValid(const std::vector<uint8_t>& b) {
  return getLe32(b.data()) == ~crc32cUpdateByTable(0xFFFFFFFFu, b.data() + 32, b.size() - 32);
}

// The fixed number guards the seed and the missing final inversion. It returns below as the key
// offset of the root tree's directory item for "default".
TEST(BtrfsNameHash, Default) {
  EXPECT_EQ(btrfsNameHash("default"), 2378154706u);
  EXPECT_EQ(btrfsNameHash("default"), crc32cUpdateByTable(0xFFFFFFFEu, "default", 7));
}

// Every tree's keys in order, packed downwards from the leaf's end, with a
// valid checksum and the header of its owner and address.
TEST(BtrfsTrees, ItemsOfEachTree) {
  const BtrfsLayout l = layout();
  // The relocation tree's id is the largest of the ids, so its root item sorts last in the root
  // tree.
  const uint64_t m9 = kBtrfsRelocTree;
  using Keys = std::vector<std::tuple<uint64_t, uint8_t, uint64_t, uint32_t>>;
  struct Row {
    uint64_t owner, address;
    std::optional<std::vector<uint8_t>> leaf;
    // Objectid, type, key offset and data size of each item. The uuid tree's key is the subvolume
    // UUID read as two little-endian numbers: bytes 41 to 48 give 0x4847464544434241.
    Keys keys;
  } rows[] = {
      {3,
       1064960,
       l.chunkTree(),
       {{1, 216, 1, 98},
        {256, 228, 1048576, 80},
        {256, 228, 5242880, 80},
        {256, 228, 13631488, 80}}},
      {1,
       5242880,
       l.rootTree(),
       {{2, 132, 0, 439},
        {4, 132, 0, 439},
        {5, 12, 6, 17},
        {5, 132, 0, 439},
        {6, 1, 0, 160},
        {6, 12, 6, 12},
        {6, 84, 2378154706, 37},
        {7, 132, 0, 439},
        {9, 132, 0, 439},
        {m9, 132, 0, 439}}},
      {2,
       5259264,
       l.extentTree(),
       {{1048576, 192, 4194304, 24},
        {1064960, 169, 0, 33},
        {5242880, 169, 0, 33},
        {5242880, 192, 8388608, 24},
        {5259264, 169, 0, 33},
        {5275648, 169, 0, 33},
        {5292032, 169, 0, 33},
        {5308416, 169, 0, 33},
        {5324800, 169, 0, 33},
        {5341184, 169, 0, 33},
        {13631488, 192, 8388608, 24}}},
      {4,
       5275648,
       l.devTree(),
       {{0, 249, 1, 40}, {1, 204, 1048576, 48}, {1, 204, 5242880, 48}, {1, 204, 13631488, 48}}},
      {5, 5292032, l.directoryTree(5), {{256, 1, 0, 160}, {256, 12, 256, 12}}},
      {7, 5308416, l.newLeaf(7).finish(), {}},
      {9, 5324800, l.uuidTree(), {{0x4847464544434241, 251, 0x404F4E4D4C4B4A89, 8}}},
      {m9, 5341184, l.directoryTree(m9), {{256, 1, 0, 160}, {256, 12, 256, 12}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.owner);
    ASSERT_TRUE(r.leaf);
    const std::vector<uint8_t>& b = *r.leaf;
    ASSERT_EQ(b.size(), 16384u);
    EXPECT_TRUE(checksumValid(b));
    EXPECT_EQ(getLe64(b.data() + 48), r.address);
    EXPECT_EQ(getLe64(b.data() + 88), r.owner);
    EXPECT_EQ(getLe64(b.data() + 56), 0x0100000000000001u);
    EXPECT_EQ(std::memcmp(b.data() + 32, kUuids[0].data(), 16), 0);
    EXPECT_EQ(std::memcmp(b.data() + 64, kUuids[1].data(), 16), 0);
    std::vector<Item> got = items(b);
    ASSERT_EQ(got.size(), r.keys.size());
    // Tracks where each item's data must begin. The chunk tree's first item of 98 bytes moves it
    // from 16283 to 16185, the next of 80 to 16105; a gap or an overlap fails at that item.
    uint32_t end = 16384 - 101;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [obj, type, off, size] = r.keys[i];
      EXPECT_EQ(std::tie(got[i].objectid, got[i].type, got[i].offset, got[i].size),
                std::tie(obj, type, off, size))
          << i;
      end -= size;
      EXPECT_EQ(got[i].dataOffset, end) << i;
    }
  }
  // The root tree's first item (tree 2's root item) fills bytes 15945 to 16383.
  std::vector<uint8_t> root = *l.rootTree();
  EXPECT_EQ(101 + items(root)[0].dataOffset, 15945u);
  EXPECT_EQ(getLe64(root.data() + 15945 + 176), 5259264u);  // bytenr of tree 2's leaf
}

TEST(BtrfsTrees, RootItemsAndInodes) {
  const BtrfsLayout l = layout();
  std::vector<uint8_t> root = *l.rootTree();
  std::vector<Item> it = items(root);
  auto data = [&](size_t i) { return root.data() + 101 + it[i].dataOffset; };
  // Only the FS tree's root item carries a UUID, transids and times.
  for (size_t i : {0, 1, 3, 7, 8, 9}) {
    SCOPED_TRACE(i);
    const uint8_t* d = data(i);
    EXPECT_EQ(getLe64(d + 16), 3u);  // the embedded inode's size
    EXPECT_EQ(getLe64(d + 168), i == 3 || i == 9 ? 256u : 0u);
    bool fs = i == 3;
    EXPECT_EQ(std::memcmp(d + 247, fs ? kUuids[3].data() : std::array<uint8_t, 16>{}.data(), 16),
              0);
    EXPECT_EQ(getLe64(d + 295), fs ? 1u : 0u);
    EXPECT_EQ(getLe64(d + 327), fs ? uint64_t{kNow} : 0u);
    EXPECT_EQ(getLe64(d + 339), fs ? uint64_t{kNow} : 0u);
  }
  // Item 4 is the inode of objectid 6, and item 6 the directory entry stored under it.
  const uint8_t* inode = data(4);
  EXPECT_EQ(getLe64(inode + 16), 0u);
  EXPECT_EQ(getLe64(inode + 24), 16384u);
  EXPECT_EQ(getLe32(inode + 52), 040755u);
  EXPECT_EQ(getLe64(inode + 148), uint64_t{kNow});
  const uint8_t* dir = data(6);
  // The name follows a 30-byte head, and 30 + 7 gives the item's size of 37.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir + 30), 7), "default");
  EXPECT_EQ(getLe64(dir + 9), ~uint64_t{0});
}

TEST(BtrfsLeaf, OverflowIsReported) {
  const BtrfsLayout l = layout();
  BtrfsLeaf leaf = l.newLeaf(5);
  // Each item costs 25 + 160 = 185 bytes, so 88 of them take 16280 of the 16283 available and the
  // 89th overflows. The fill still runs for the remaining ones, which exercises the scratch area.
  for (int i = 0; i < 100; ++i) std::memset(leaf.add(256, 1, i, 160), 0xAB, 160);
  EXPECT_TRUE(leaf.overflowed());
  EXPECT_FALSE(leaf.finish());
  // A leaf filled exactly to its end is not overflowed.
  BtrfsLeaf exact = l.newLeaf(5);
  // Record and data together use all 16283 bytes. The next item has no data, but its 25-byte
  // record alone no longer fits.
  std::memset(exact.add(1, 1, 0, 16283 - 25), 0xCD, 16283 - 25);
  EXPECT_FALSE(exact.overflowed());
  (void)exact.add(2, 1, 0, 0);
  EXPECT_TRUE(exact.overflowed());
  // The writer names the leaf that overflowed before it writes any.
  BtrfsLeafTable table;
  table.emplace_back(1064960, l.chunkTree());
  table.emplace_back(5242880, leaf.finish());
  // The first leaf in the table is good, and the descriptor -1 would make writing it fail. Getting
  // the overflow message instead proves that the whole table is checked first.
  EXPECT_EQ(writeBtrfsLeaves(-1, "img", table).str(), "tree block at 5242880 overflowed a leaf");
}

TEST(BtrfsSuperblock, CopiesDifferInBytenrAndChecksumOnly) {
  // Both limits at once: 4095 extra bytes, the most that rounding removes, and a label of 255
  // characters, the longest stored whole.
  const BtrfsLayout l = layout((1ull << 30) + 4095, std::string(255, 'L'));
  EXPECT_EQ(l.totalBytes, 1ull << 30);
  std::vector<uint8_t> a = l.superblock(65536), b = l.superblock(67108864);
  EXPECT_TRUE(checksumValid(a));
  EXPECT_TRUE(checksumValid(b));
  EXPECT_EQ(getLe64(a.data() + 48), 65536u);
  EXPECT_EQ(getLe64(b.data() + 48), 67108864u);
  for (size_t i = 0; i < 4096; ++i) {
    // Skips the checksum in bytes 0 to 3 and the copy's own address in bytes 48 to 55.
    if (i >= 4 && (i < 48 || i >= 56)) {
      ASSERT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + 64), 8), "_BHRfS_M");
  EXPECT_EQ(getLe32(a.data() + 160), 97u);
  EXPECT_EQ(getLe64(a.data() + 188), 0x161u);
  EXPECT_EQ(getLe64(a.data() + 112), 1ull << 30);
  EXPECT_EQ(getLe64(a.data() + 201 + 8), 1ull << 30);  // the device item's total_bytes
  EXPECT_EQ(a[299 + 254], 'L');
  EXPECT_EQ(a[299 + 255], 0);
  EXPECT_EQ(getLe64(a.data() + 811), 256u);
  EXPECT_EQ(a[811 + 8], 228);
  EXPECT_EQ(getLe64(a.data() + 811 + 9), 1048576u);
  EXPECT_EQ(getLe64(a.data() + 828), 4194304u);  // the SYSTEM chunk's length
  // The embedded chunk array ends at 811 + 97 = 908, and the rest of the block must stay zero.
  EXPECT_TRUE(std::all_of(a.begin() + 811 + 97, a.end(), [](uint8_t c) { return c == 0; }));
}

}  // namespace
}  // namespace kez
