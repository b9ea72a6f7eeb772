// The table readers and the script reader in-process: numbers, GUID and
// name text, the script's rules line by line, and the written sector read
// back through the dump.
#include "storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "storage/byte_order.h"
#include "tests/piece_reader.h"

namespace kez {
namespace {

// Results count 512-byte sectors: K multiplies by 2, M by 2048 and G by 2097152, so 3g is 6291456.
// Blanks around the text are skipped, but the one inside "1 K" is an error. A leading zero selects
// octal, which makes 017 equal 15 and rejects 09.
TEST(PartitionTable, SectorNumbers) {
  struct Row {
    // The rows 8796093022207G and 8796093022208G pin the overflow limit: (2^43 - 1) * 2^21 is 2^64
    // - 2^21 and fits, while one GiB more must fail instead of wrapping to 0.
    std::string text;
    uint64_t want;  // ignored when bad
    bool bad;
  } rows[] = {
      {"2048", 2048, false},
      {" 2048 ", 2048, false},
      {"1K", 2, false},
      {"1k", 2, false},
      {"1M", 2048, false},
      {"3g", 3 * 2097152ull, false},
      {"0x10", 16, false},
      {"0X10", 16, false},
      {"0o17", 15, false},
      {"017", 15, false},
      {"0b101", 5, false},
      {"0", 0, false},
      {"1_000", 1000, false},
      {"0x1_0", 16, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"18446744073709551616", 0, true},
      {"8796093022207G", 18446744073707454464ull, false},
      {"8796093022208G", 0, true},  // 2^43 GiB: 2^64 sectors
      {"", 0, true},
      {"K", 0, true},
      {"0x", 0, true},
      {"_1", 0, true},
      {"1_", 0, true},
      {"1__0", 0, true},
      {"09", 0, true},
      {"0b2", 0, true},
      {"-1", 0, true},
      {"+1", 0, true},
      {"1T", 0, true},
      {"1KK", 0, true},
      {"1 K", 0, true},
  };
  for (const Row& r : rows) {
    Result<uint64_t> n = parseSectorNumber(r.text);
    if (r.bad) {
      EXPECT_EQ(n.err.str(), "invalid sector number") << r.text;
    } else {
      EXPECT_TRUE(n.ok()) << r.text << ": " << n.err.str();
      EXPECT_EQ(n.value, r.want) << r.text;
    }
  }
}

TEST(PartitionTable, Names) {
  EXPECT_EQ(partitionName("/dev/sda", 1), "/dev/sda1");
  EXPECT_EQ(partitionName("/dev/nvme0n1", 2), "/dev/nvme0n1p2");
  EXPECT_EQ(partitionName("disk.img", 12), "disk.img12");

  // In stored order the bytes 78 56 34 12 print as 12345678 and bc 9a as 9abc, while the last
  // eight keep their order. A GUID with no known name comes back from gptTypeName as the same
  // text.
  std::string guid = "\x78\x56\x34\x12\xbc\x9a\xf0\xde\x11\x22\x33\x44\x55\x66\x77\x88";
  EXPECT_EQ(formatGPTGUID(guid), "12345678-9abc-def0-1122-334455667788");
  EXPECT_EQ(formatGPTGUID(guid.substr(0, 15)), "");
  EXPECT_EQ(gptTypeName(guid), "12345678-9abc-def0-1122-334455667788");
  std::string linux = "\xaf\x3d\xc6\x0f\x83\x84\x72\x47\x8e\x79\x3d\x69\xd8\x47\x7d\xe4";
  EXPECT_EQ(gptTypeName(linux), "Linux filesystem");

  // The row with an embedded zero passes its length, since a constructor given only the pointer
  // would stop there. In D800 D800 DC00 the first unit becomes U+FFFD and the other two must still
  // join as U+10000, so a decoder may not swallow the unit after a lone high surrogate.
  struct Row {
    std::u16string units;
    std::string want;
  } rows[] = {
      {u"root", "root"},
      {std::u16string(u"ab\0cd", 5), "ab"},
      {u"\U0001F600x", "\xF0\x9F\x98\x80x"},            // a surrogate pair
      {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},  // lone high surrogate
      {std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD"},  // lone low surrogate
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},         // high at the end
      {std::u16string{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {u"\u00e9", "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    std::string bytes;
    for (char16_t u : r.units) {
      // Low byte first gives UTF-16LE whatever the host's byte order.
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    EXPECT_EQ(decodeGPTName(bytes), r.want);
    // A dangling odd byte is no unit.
    EXPECT_EQ(decodeGPTName(bytes + "A"), r.want);
  }
}

// An empty err means the script must parse to want; otherwise err is the whole message and want is
// not compared.
struct ScriptRow {
  std::string script;
  std::vector<MbrPartition> want;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const ScriptRow& r) { return os << r.script; }

TEST(PartitionTable, Script) {
  // The last valid sector is 2097151, so size=1 fits there and size=2 ends one sector too far.
  const uint32_t sectors = 2097152;  // 1 GiB
  const MbrPartition p1{2048, 204800, 0x83, false};
  const ScriptRow rows[] = {
      {"2048,204800\n", {p1}, ""},
      {"start=2048, size=204800\n", {p1}, ""},
      {"start=2048, size=1M, type=0x0C, bootable=yes\n", {{2048, 2048, 0x0c, true}}, ""},
      {"start=2048, size=2048, type=83, no\n", {{2048, 2048, 0x83, true}}, ""},
      {"start=2048, size=2048, boot=\n", {{2048, 2048, 0x83, true}}, ""},
      {"start=2048, size=2048, BOOTABLE=1\n", {{2048, 2048, 0x83, true}}, ""},
      {"label: DOS\nunit: Sectors\ndevice: x\nlabel-id: 0x1\nsector-size: 4096\n"
       "d1 : start=      2048, size=    204800, type=83 # one\n",
       {p1},
       ""},
      {"size=1, start=0x800, size=204800, type=7, type=83\n", {p1}, ""},
      {"2048,,83\n", {}, "line 1: start and size are required"},
      {",2048\n", {}, "line 1: start and size are required"},
      {"start=2048, size=2048, bootable=no\n", {}, "line 1: invalid bootable value \"no\""},
      {"start=2048, size=2048, bootable\n", {}, "line 1: invalid partition type \"bootable\""},
      {"start=2048, size=2048, type=0x00\n", {}, "line 1: invalid partition type \"00\""},
      {"start=2048, size=2048, type=0X100\n", {}, "line 1: invalid partition type \"100\""},
      {"start=2048, size=2048, type=\n", {}, "line 1: invalid partition type \"\""},
      {"start=2048, size=0\n", {}, "line 1: invalid size \"0\""},
      {"start=2048, size=4294967296\n", {}, "line 1: invalid size \"4294967296\""},
      {"start=4294967296, size=1\n", {}, "line 1: invalid start \"4294967296\""},
      {"start=x1, size=1\n", {}, "line 1: invalid start \"x1\""},
      {"1,2,83,,5\n", {}, "line 1: too many fields"},
      {"start=1, size=1, Name=x\n", {}, "line 1: unsupported field \"name\""},
      {"start=0, size=10\n", {}, "line 1: partition lies outside the device"},
      {"start=2097151, size=1\n", {{2097151, 1, 0x83, false}}, ""},
      {"start=2097151, size=2\n", {}, "line 1: partition lies outside the device"},
      {"\n# c\n2048,100\n2147,10\n", {}, "line 4: partition overlaps an earlier partition"},
      {"2048,100\n2148,10\n", {{2048, 100, 0x83, false}, {2148, 10, 0x83, false}}, ""},
      {"1,1\n2,1\n\n#x\n3,1\n4,1\n5,1\n",
       {},
       "line 7: DOS labels support at most four primary partitions"},
      {"label: gpt\n", {}, "line 1: only a DOS/MBR label is supported"},
      {"unit: bytes\n", {}, "line 1: unit must be sectors"},
      {"", {}, "no partitions specified"},
      {"# only\n\nlabel: dos\n", {}, "no partitions specified"},
      {std::string(70000, ' ') + "\n", {}, "line too long"},
  };
  for (const ScriptRow& r : rows) {
    // The outcome must be the same for each piece size, so parsing may not depend on where the
    // input is split.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      test::PieceReader in(r.script, piece);
      Result<std::vector<MbrPartition>> got = parseSfdiskScript(in, sectors);
      EXPECT_EQ(got.err.str(), r.err) << r;
      if (r.err.empty()) {
        EXPECT_EQ(got.value, r.want) << r;
      }
    }
  }
  // The script text is valid, so the expected message can come only from the reader's EIO; it
  // carries no line number.
  test::PieceReader failing("2048,100\n", 4, EIO);
  EXPECT_EQ(parseSfdiskScript(failing, sectors).err.str(), "read /dev/stdin: input/output error");
}

// What sfdisk writes, dumped and read back, is the same table; the boot
// code before the slots is kept.
TEST(PartitionTable, WriteDumpRoundTrip) {
  // The fixed seed repeats the same 200 tables on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    MbrSector old;
    // Random bytes also fill the old slots and signature, so anything buildMbrSector fails to
    // overwrite shows up below.
    for (uint8_t& b : old) b = static_cast<uint8_t>(rng());
    std::vector<MbrPartition> parts;
    // Starts at 1 or later because the script reader rejects a partition at sector 0.
    uint32_t next = 1 + rng() % 5000;
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      // Size and type are at least 1, as the script reader refuses 0 for both.
      MbrPartition p{next, 1 + static_cast<uint32_t>(rng() % 100000),
                     static_cast<uint8_t>(1 + rng() % 255), rng() % 2 == 0};
      parts.push_back(p);
      // A gap of 0 to 2 sectors keeps the partitions ordered and lets neighbours touch. The
      // largest possible end, 5000 + 4 * 100000 + 3 * 2 = 405006, stays well inside the device.
      next = p.start + p.size + static_cast<uint32_t>(rng() % 3);
    }
    MbrSector s = buildMbrSector(old, parts);
    ASSERT_EQ(std::memcmp(s.data(), old.data(), 446), 0);
    ASSERT_EQ(s[510], 0x55);
    ASSERT_EQ(s[511], 0xAA);
    for (size_t i = parts.size(); i < 4; ++i) {
      for (size_t k = 0; k < 16; ++k) ASSERT_EQ(s[446 + 16 * i + k], 0);
    }
    std::string dump;
    // 2^30 bytes are 2097152 sectors, the same device size the parser is given below.
    ASSERT_TRUE(renderSfdisk("img", uint64_t{1} << 30, s.data(), true, &dump));
    test::PieceReader in(dump, 1 << 20);
    Result<std::vector<MbrPartition>> back = parseSfdiskScript(in, 2097152);
    ASSERT_TRUE(back.ok()) << back.err.str() << "\n" << dump;
    ASSERT_EQ(back.value, parts) << dump;
    // Comparing the whole sector also covers entry bytes that MbrPartition has no field for.
    ASSERT_EQ(buildMbrSector(old, back.value), s);
  }
}

// Only slots 2 and 4 are filled, so the listing must skip empty slots and still number partitions
// by slot, giving d2 and d4.
TEST(PartitionTable, MbrListing) {
  MbrSector s{};
  uint8_t* e2 = s.data() + 446 + 16;
  e2[0] = 0x00;
  e2[4] = 0x07;
  // The inclusive end is 4294967280 + 32 - 1 = 4294967311, which needs more than 32 bits.
  putLe32(e2 + 8, 0xFFFFFFF0u);
  putLe32(e2 + 12, 0x20u);  // ends past 2^32: no 32-bit wrap
  uint8_t* e4 = s.data() + 446 + 48;
  e4[0] = 0x80;
  e4[4] = 0x83;
  putLe32(e4 + 8, 1);
  putLe32(e4 + 12, 1);
  std::string out;
  // The entries are in place but the signature is not, so the call must fail and leave out
  // untouched.
  EXPECT_FALSE(renderSfdisk("d", 4096, s.data(), false, &out));
  EXPECT_EQ(out, "");
  s[510] = 0x55;
  s[511] = 0xAA;
  // 4097 bytes make 8 whole sectors; the odd byte is not counted.
  ASSERT_TRUE(renderSfdisk("d", 4097, s.data(), false, &out));
  EXPECT_EQ(out,
            "Disk d: 4097 bytes, 8 sectors\n"
            "Device Start End Sectors Type Boot\n"
            "d2 4294967280 4294967311 32 07 \n"
            "d4 1 1 1 83 *\n");
  out.clear();
  ASSERT_TRUE(renderSfdisk("d", 4097, s.data(), true, &out));
  EXPECT_EQ(out,
            "label: dos\nunit: sectors\n"
            "d2 : start=4294967280, size=        32, type=07\n"
            "d4 : start=         1, size=         1, type=83, bootable\n");
  // Any other boot indicator, in a used slot or an empty one, makes the
  // sector no table.
  for (size_t slot : {1, 2}) {
    // Slots count from 0 here: 1 is the used entry d2 and 2 is an empty one. Working on a copy
    // keeps one round's bad indicator out of the next.
    MbrSector t = s;
    t[446 + 16 * slot] = 0x81;
    out.clear();
    EXPECT_FALSE(mbrIsDosTable(t.data())) << slot;
    EXPECT_FALSE(renderSfdisk("d", 4097, t.data(), true, &out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace kez
