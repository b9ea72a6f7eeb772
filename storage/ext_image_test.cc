#include "storage/ext_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

constexpr uint32_t kNow = 0x65A1B2C3;
constexpr Uuid kUuid = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87,
                        0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

const ExtProfile& profile(std::string_view name) { return *findExtProfile(name); }

std::vector<uint8_t> build(std::string_view name, uint32_t n, std::string_view label = "",
                           uint32_t now = kNow, const Uuid& uuid = kUuid) {
  Result<SparseImage> r = buildExtImage(n, label, profile(name), now, uuid);
  EXPECT_TRUE(r.ok()) << r.err.str();
  return r.value.bytes();
}

TEST(ExtProfiles, LayoutOfEachProfile) {
  struct {
    std::string_view name;
    ExtLayout want;
    size_t imageBytes;
    size_t dataBlocks;  // the rest is zero and takes no memory
  } rows[] = {
      {"ext2", {4, 32, 36, 37, 0, 0, 38}, 155648, 7},
      {"ext3", {4, 32, 36, 37, 38, 1062, 1063}, 4354048, 9},
      {"ext4", {4, 64, 68, 69, 70, 0, 1094}, 4481024, 8},
  };
  for (const auto& r : rows) {
    ExtLayout l = profile(r.name).layout();
    EXPECT_EQ(std::tie(l.inodeTable, l.inodeTableBlocks, l.rootDir, l.lostFound, l.journalStart,
                       l.journalIndirect, l.firstFree),
              std::tie(r.want.inodeTable, r.want.inodeTableBlocks, r.want.rootDir, r.want.lostFound,
                       r.want.journalStart, r.want.journalIndirect, r.want.firstFree))
        << r.name;
    Result<SparseImage> image = buildExtImage(32768, "", profile(r.name), kNow, kUuid);
    EXPECT_EQ(image.value.blocks() * 4096, r.imageBytes) << r.name;
    EXPECT_EQ(image.value.dataBlocks(), r.dataBlocks) << r.name;
  }
  EXPECT_EQ(findExtProfile("ext5"), nullptr);
  EXPECT_EQ(profile("ext2").journalBlockCount(), 0u);
  EXPECT_EQ(profile("ext4").journalBlockCount(), 1024u);
}

// What every profile and size shares: superblock, descriptor, bitmaps and
// directories.
TEST(BuildExtImage, SharedStructures) {
  struct {
    std::string_view name;
    uint32_t n;
  } rows[] = {{"ext2", 256}, {"ext2", 1000}, {"ext3", 2048}, {"ext4", 2048}, {"ext4", 32768}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.n));
    const ExtProfile& p = profile(r.name);
    const ExtLayout l = p.layout();
    const uint32_t f = l.firstFree;
    std::vector<uint8_t> img = build(r.name, r.n, "label");
    const uint8_t* sb = img.data() + 1024;
    auto block = [&](uint32_t b) { return img.data() + size_t{b} * 4096; };
    auto inode = [&](uint32_t k) { return block(4) + (k - 1) * p.inodeSize; };

    EXPECT_TRUE(std::all_of(img.begin(), img.begin() + 1024, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(getLe32(sb + 0x00), 1024u);
    EXPECT_EQ(getLe32(sb + 0x04), r.n);
    EXPECT_EQ(getLe32(sb + 0x08), r.n / 20);
    EXPECT_EQ(getLe32(sb + 0x0C), r.n - f);
    EXPECT_EQ(getLe32(sb + 0x10), 1013u);
    EXPECT_EQ(getLe32(sb + 0x18), 2u);
    EXPECT_EQ(getLe32(sb + 0x20), 32768u);
    EXPECT_EQ(getLe32(sb + 0x28), 1024u);
    EXPECT_EQ(getLe32(sb + 0x30), kNow);
    EXPECT_EQ(getLe16(sb + 0x36), 20u);
    EXPECT_EQ(getLe16(sb + 0x38), 0xEF53u);
    EXPECT_EQ(getLe16(sb + 0x3A), 1u);
    EXPECT_EQ(getLe32(sb + 0x44), 15552000u);
    EXPECT_EQ(getLe32(sb + 0x4C), 1u);
    EXPECT_EQ(getLe32(sb + 0x54), 11u);
    EXPECT_EQ(getLe16(sb + 0x58), p.inodeSize);
    EXPECT_EQ(getLe32(sb + 0x5C), p.journal ? 4u : 0u);
    EXPECT_EQ(getLe32(sb + 0x60), p.extents ? 0x42u : 0x2u);
    EXPECT_EQ(getLe32(sb + 0x64), 1u);
    EXPECT_TRUE(std::equal(kUuid.begin(), kUuid.end(), sb + 0x68));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sb + 0x78), 16),
              std::string("label") + std::string(11, '\0'));
    EXPECT_EQ(getLe32(sb + 0x108), kNow);
    EXPECT_EQ(getLe16(sb + 0x15C), p.inodeSize > 128 ? 32u : 0u);
    EXPECT_EQ(getLe16(sb + 0x15E), p.inodeSize > 128 ? 32u : 0u);

    const uint8_t* gd = block(1);
    EXPECT_EQ(getLe32(gd + 0), 2u);
    EXPECT_EQ(getLe32(gd + 4), 3u);
    EXPECT_EQ(getLe32(gd + 8), 4u);
    EXPECT_EQ(getLe16(gd + 0x0C), r.n - f);
    EXPECT_EQ(getLe16(gd + 0x0E), 1013u);
    EXPECT_EQ(getLe16(gd + 0x10), 2u);

    // Bit i of a bitmap: bit i % 8 of byte i / 8.
    auto bitmap = [](auto used) {
      std::vector<uint8_t> bm(4096);
      for (uint32_t i = 0; i < 32768; ++i)
        if (used(i)) bm[i / 8] = static_cast<uint8_t>(bm[i / 8] | 1 << (i % 8));
      return bm;
    };
    EXPECT_EQ(std::vector<uint8_t>(block(2), block(3)),
              bitmap([&](uint32_t b) { return b < f || b >= r.n; }));
    EXPECT_EQ(std::vector<uint8_t>(block(3), block(4)),
              bitmap([](uint32_t i) { return i < 11 || i >= 1024; }));

    for (uint32_t k : {2u, 11u}) {
      const uint8_t* in = inode(k);
      uint32_t dirBlock = k == 2 ? l.rootDir : l.lostFound;
      EXPECT_EQ(getLe16(in + 0x00), 0x41EDu);
      EXPECT_EQ(getLe32(in + 0x04), 4096u);
      EXPECT_EQ(getLe32(in + 0x10), kNow);
      EXPECT_EQ(getLe16(in + 0x1A), k == 2 ? 3u : 2u);
      EXPECT_EQ(getLe32(in + 0x1C), 8u);
      if (p.extents) {
        EXPECT_EQ(getLe32(in + 0x20), 0x80000u);
        EXPECT_EQ(getLe16(in + 0x28), 0xF30Au);
        EXPECT_EQ(getLe16(in + 0x2A), 1u);
        EXPECT_EQ(getLe16(in + 0x2C), 4u);
        EXPECT_EQ(getLe16(in + 0x34 + 4), 1u);
        EXPECT_EQ(getLe32(in + 0x34 + 8), dirBlock);
        EXPECT_EQ(getLe16(in + 0x80), 32u);
      } else {
        EXPECT_EQ(getLe32(in + 0x20), 0u);
        EXPECT_EQ(getLe32(in + 0x28), dirBlock);
      }
    }
    struct Entry {
      uint32_t inode;
      uint16_t recLen;
      std::string name;
    };
    auto entries = [&](uint32_t b) {
      std::vector<Entry> out;
      for (uint32_t at = 0; at < 4096;) {
        const uint8_t* e = block(b) + at;
        EXPECT_EQ(e[7], 2);
        out.push_back({getLe32(e), getLe16(e + 4), std::string(e + 8, e + 8 + e[6])});
        at += getLe16(e + 4);
      }
      return out;
    };
    std::vector<Entry> root = entries(l.rootDir), lf = entries(l.lostFound);
    ASSERT_EQ(root.size(), 3u);
    ASSERT_EQ(lf.size(), 2u);
    EXPECT_EQ(std::tie(root[0].inode, root[0].recLen, root[0].name),
              std::make_tuple(2u, uint16_t{12}, std::string(".")));
    EXPECT_EQ(std::tie(root[1].inode, root[1].recLen, root[1].name),
              std::make_tuple(2u, uint16_t{12}, std::string("..")));
    EXPECT_EQ(std::tie(root[2].inode, root[2].recLen, root[2].name),
              std::make_tuple(11u, uint16_t{4072}, std::string("lost+found")));
    EXPECT_EQ(std::tie(lf[0].inode, lf[0].recLen, lf[0].name),
              std::make_tuple(11u, uint16_t{12}, std::string(".")));
    EXPECT_EQ(std::tie(lf[1].inode, lf[1].recLen, lf[1].name),
              std::make_tuple(2u, uint16_t{4084}, std::string("..")));
  }
}

TEST(BuildExtImage, Journal) {
  for (std::string_view name : {"ext3", "ext4"}) {
    SCOPED_TRACE(name);
    const ExtProfile& p = profile(name);
    const ExtLayout l = p.layout();
    std::vector<uint8_t> img = build(name, 2048);
    const uint8_t* sb = img.data() + 1024;
    const uint8_t* j = img.data() + size_t{l.journalStart} * 4096;
    const uint8_t* in = img.data() + 4 * 4096 + 7 * p.inodeSize;
    EXPECT_EQ(getLe32(sb + 0xE0), 8u);
    EXPECT_EQ(sb[0xFD], 1);
    EXPECT_TRUE(std::equal(in + 0x28, in + 0x28 + 60, sb + 0x10C));
    EXPECT_EQ(getLe32(sb + 0x148), 0u);
    EXPECT_EQ(getLe32(sb + 0x14C), 0x400000u);

    EXPECT_EQ(getLe16(in + 0x00), 0x8180u);
    EXPECT_EQ(getLe32(in + 0x04), 0x400000u);
    EXPECT_EQ(getLe16(in + 0x1A), 1u);
    EXPECT_EQ(getLe32(in + 0x1C), p.extents ? 8192u : 8200u);

    EXPECT_EQ(getBe32(j + 0x00), 0xC03B3998u);
    EXPECT_EQ(getBe32(j + 0x04), 4u);
    EXPECT_EQ(getBe32(j + 0x0C), 4096u);
    EXPECT_EQ(getBe32(j + 0x10), 1024u);
    EXPECT_EQ(getBe32(j + 0x14), 1u);
    EXPECT_EQ(getBe32(j + 0x18), 1u);
    EXPECT_EQ(getBe32(j + 0x1C), 0u);
    EXPECT_TRUE(std::equal(j + 0x30, j + 0x40, sb + 0x68));  // the filesystem's UUID
    EXPECT_EQ(getBe32(j + 0x40), 1u);
    EXPECT_TRUE(std::all_of(j + 0x44, j + 1024 * 4096, [](uint8_t b) { return b == 0; }));
  }
  // ext3 maps the journal by pointers: twelve direct, then the indirect block.
  std::vector<uint8_t> img = build("ext3", 2048);
  const uint8_t* in = img.data() + 4 * 4096 + 7 * 128;
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(getLe32(in + 0x28 + 4 * k), 38 + k);
  EXPECT_EQ(getLe32(in + 0x28 + 4 * 12), 1062u);
  EXPECT_EQ(getLe32(in + 0x28 + 4 * 13), 0u);
  const uint8_t* ind = img.data() + size_t{1062} * 4096;
  for (uint32_t k = 0; k < 1012; ++k) ASSERT_EQ(getLe32(ind + 4 * k), 50 + k) << k;
  EXPECT_TRUE(std::all_of(ind + 4048, ind + 4096, [](uint8_t b) { return b == 0; }));
  // ext4 maps it by one extent.
  img = build("ext4", 2048);
  in = img.data() + 4 * 4096 + 7 * 256;
  EXPECT_EQ(getLe16(in + 0x28 + 12 + 4), 1024u);
  EXPECT_EQ(getLe32(in + 0x28 + 12 + 8), 70u);
}

TEST(BuildExtImage, Ext2HasNoJournal) {
  std::vector<uint8_t> img = build("ext2", 256);
  const uint8_t* sb = img.data() + 1024;
  EXPECT_EQ(getLe32(sb + 0x5C), 0u);
  EXPECT_EQ(getLe32(sb + 0xE0), 0u);
  EXPECT_EQ(sb[0xFD], 0);
  EXPECT_TRUE(std::all_of(sb + 0x10C, sb + 0x150, [](uint8_t b) { return b == 0; }));
  const uint8_t* in8 = img.data() + 4 * 4096 + 7 * 128;
  EXPECT_TRUE(std::all_of(in8, in8 + 128, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(img[3 * 4096] & 0x80, 0x80);  // inode 8 still marked used
}

TEST(BuildExtImage, LabelFillsTheFieldWithoutTerminator) {
  std::vector<uint8_t> img = build("ext4", 4096, "0123456789abcdef");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + 1024 + 0x78), 17),
            std::string("0123456789abcdef") + '\0');
  img = build("ext4", 4096, "");
  EXPECT_TRUE(std::all_of(img.begin() + 1024 + 0x78, img.begin() + 1024 + 0x88,
                          [](uint8_t b) { return b == 0; }));
}

// Equal inputs give equal bytes; the time and the UUID reach exactly their
// fields and nothing else.
TEST(BuildExtImage, DeterministicAndOnlyTimeAndUuidVary) {
  auto differing = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::set<size_t> out;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) out.insert(i);
    return out;
  };
  auto fieldBytes = [](std::initializer_list<size_t> offsets, size_t width) {
    std::set<size_t> out;
    for (size_t o : offsets)
      for (size_t i = 0; i < width; ++i) out.insert(o + i);
    return out;
  };
  for (const ExtProfile& p : extProfiles) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> a = build(p.name, 3000, "x");
    EXPECT_EQ(a, build(p.name, 3000, "x"));

    size_t it = 4 * 4096;
    std::vector<size_t> timeFields = {1024 + 0x30, 1024 + 0x40, 1024 + 0x108};
    std::vector<uint32_t> inodes = {2, 11};
    if (p.journal) inodes.push_back(8);
    for (uint32_t k : inodes)
      for (size_t f : {0x08, 0x0C, 0x10}) timeFields.push_back(it + (k - 1) * p.inodeSize + f);
    std::set<size_t> want;
    for (size_t o : timeFields)
      for (size_t i = 0; i < 4; ++i) want.insert(o + i);
    EXPECT_EQ(differing(a, build(p.name, 3000, "x", 0x01020304 ^ kNow)), want);

    Uuid other = kUuid;
    for (uint8_t& b : other) b = static_cast<uint8_t>(~b);
    want = fieldBytes({1024 + 0x68}, 16);
    if (p.journal) {
      std::set<size_t> j = fieldBytes({size_t{p.layout().journalStart} * 4096 + 0x30}, 16);
      want.insert(j.begin(), j.end());
    }
    EXPECT_EQ(differing(a, build(p.name, 3000, "x", kNow, other)), want);
  }
}

TEST(BuildExtImage, SizeLimits) {
  for (const ExtProfile& p : extProfiles) {
    uint32_t f = p.layout().firstFree;
    EXPECT_EQ(buildExtImage(f, "", p, kNow, kUuid).err.str(), "device is too small") << p.name;
    EXPECT_TRUE(buildExtImage(f + 1, "", p, kNow, kUuid).ok()) << p.name;
    EXPECT_FALSE(buildExtImage(32769, "", p, kNow, kUuid).ok()) << p.name;
  }
}

class WriteExtFilesystemTest : public test::CliTest {};

NAMESPACE_TEST_F(WriteExtFilesystemTest, WritesTheFrontOnlyAndReportsErrors) {
  std::string old(1100 * 4096, '\xA5');
  writeFile("img", old);
  int fd = open(path("img").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeExtFilesystem(fd, "img", 1100, "", profile("ext3")).str(), "");
  close(fd);
  std::string now = readFile("img");
  ASSERT_EQ(now.size(), old.size());
  EXPECT_EQ(now.substr(0, 1024), std::string(1024, '\0'));
  // The old bytes are gone from the zero parts too: inode table and journal.
  EXPECT_EQ(now.substr(5 * 4096, 31 * 4096), std::string(31 * 4096, '\0'));
  EXPECT_EQ(now.substr(39 * 4096, 1023 * 4096), std::string(1023 * 4096, '\0'));
  size_t image = size_t{1063} * 4096;
  EXPECT_EQ(now.substr(image), old.substr(image));  // blocks from F on keep their bytes

  fd = open(path("img").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(writeExtFilesystem(fd, "img", 1100, "", profile("ext2")).str(),
            "write img: bad file descriptor");
  EXPECT_EQ(writeExtFilesystem(fd, "img", 38, "", profile("ext2")).str(), "device is too small");
  close(fd);
}

TEST(Uuid, Version4Bits) {
  Uuid ones;
  ones.fill(0xFF);
  markUuidVersion4(&ones);
  EXPECT_EQ(ones[6], 0x4F);
  EXPECT_EQ(ones[8], 0xBF);
  Uuid zeros{};
  markUuidVersion4(&zeros);
  EXPECT_EQ(zeros[6], 0x40);
  EXPECT_EQ(zeros[8], 0x80);
  Result<Uuid> a = randomUuid(), b = randomUuid();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(a.value[6] >> 4, 4);
  EXPECT_EQ(a.value[8] >> 6, 2);
}

TEST(ByteOrder, BothOrdersAllWidths) {
  uint8_t b[8] = {};
  putLe16(b, 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{2, 1}));
  putBe16(b, 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{1, 2}));
  putLe32(b, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  putBe32(b, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  putLe64(b, 0x0102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(getLe64(b), 0x0102030405060708u);
  EXPECT_EQ(getBe64(b), 0x0807060504030201u);
  EXPECT_EQ(getLe32(b + 4), 0x01020304u);
  EXPECT_EQ(getBe16(b), 0x0807u);
  putBe64(b, 0xF1F2F3F4F5F6F7F8);
  EXPECT_EQ(getBe64(b), 0xF1F2F3F4F5F6F7F8u);
  EXPECT_EQ(getBe32(b), 0xF1F2F3F4u);
  EXPECT_EQ(getLe16(b), 0xF2F1u);
}

class BlockIoTest : public test::CliTest {};

NAMESPACE_TEST_F(BlockIoTest, FullTransfersAndShortReads) {
  writeFile("f", "");
  int fd = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string data(300000, 'q');
  EXPECT_EQ(writeFullAt(fd, data.data(), data.size(), 4096, "f").str(), "");
  EXPECT_EQ(syncFile(fd, "f").str(), "");
  std::string back(data.size(), '\0');
  EXPECT_EQ(readFullAt(fd, back.data(), back.size(), 4096, "f").str(), "");
  EXPECT_EQ(back, data);
  EXPECT_EQ(readFullAt(fd, back.data(), 10, 4096 + data.size() - 9, "f").str(), "EOF");
  EXPECT_EQ(readFullAt(fd, back.data(), 1, UINT64_MAX, "f").str(), "read f: invalid argument");
  close(fd);
  EXPECT_EQ(readFullAt(fd, back.data(), 1, 0, "f").str(), "read f: bad file descriptor");
  EXPECT_EQ(writeFullAt(fd, back.data(), 1, 0, "f").str(), "write f: bad file descriptor");
  EXPECT_EQ(syncFile(fd, "f").str(), "sync f: bad file descriptor");
}

// Data blocks with zero gaps of every length and place, over old bytes
// that must all go: on an image file (zero ranges), on memory (punched
// holes) and on a block device (BLKZEROOUT).
NAMESPACE_TEST_F(BlockIoTest, SparseImageReadsBackAsWritten) {
  SparseImage image(120);  // blocks 0 to 19 zero: a run first
  std::memset(image.block(20), 1, 4096);
  std::memset(image.block(36), 2, 4096);  // 15 zero blocks before: too few to zero apart
  std::memset(image.block(37), 3, 4096);
  *image.at(54 * 4096) = 4;  // 16 zero blocks before
  image.block(55);           // used, and still zero
  image.at(57 * 4096 + 4095)[0] = 5;
  // blocks 58 to 119 zero: a run last
  const std::vector<uint8_t> want = image.bytes();
  ASSERT_EQ(want.size(), 120u * 4096);
  EXPECT_EQ(image.dataBlocks(), 6u);
  const std::string old(want.size() + 8192, '\xA5');

  auto check = [&](int fd, const std::string& what) {
    ASSERT_EQ(writeFullAt(fd, old.data(), old.size(), 0, what).str(), "") << what;
    ASSERT_EQ(image.writeTo(fd, 4096, what).str(), "") << what;
    std::string back(old.size(), '\0');
    ASSERT_EQ(readFullAt(fd, back.data(), back.size(), 0, what).str(), "") << what;
    EXPECT_EQ(back.substr(0, 4096), old.substr(0, 4096)) << what;
    EXPECT_TRUE(back.compare(4096, want.size(), reinterpret_cast<const char*>(want.data()),
                             want.size()) == 0)
        << what;
    EXPECT_EQ(back.substr(4096 + want.size()), old.substr(4096 + want.size())) << what;
  };
  writeFile("f", "");
  int fd = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  check(fd, "file");
  close(fd);
  fd = memfd_create("kez-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  check(fd, "memfd");
  EXPECT_EQ(image.writeTo(fd, 100, "memfd").str(), "write memfd: invalid argument");
  close(fd);
  fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(image.writeTo(fd, 0, "ro").str(), "write ro: bad file descriptor");
  close(fd);

  test::makeImage(path("dev.img"), "", static_cast<off_t>(old.size()));
  std::optional<test::LoopDevice> loop = test::LoopDevice::attach(path("dev.img"));
  if (!loop) return;
  fd = open(loop->path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  check(fd, loop->path());
  close(fd);
}

}  // namespace
}  // namespace kez
