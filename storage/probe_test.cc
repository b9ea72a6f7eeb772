/*
 * Checks signature recognition, UUID formatting and data descriptions on byte strings built in
 * memory, so no file or device is needed. Blocks start as zeros and get signature bytes patched in
 * at their on-disk offsets; tables then pair such input with the expected result. Several rows
 * carry two signatures at once and so fix which one wins.
 */
#include "storage/probe.h"

#include <gtest/gtest.h>

#include <string>

namespace kez {
namespace {

// Takes the block by value, so calls can nest and the source stays usable for other rows. It grows
// a short block first, because replace throws when the offset lies past the end.
std::string at(std::string block, size_t offset, std::string_view bytes) {
  if (block.size() < offset + bytes.size()) block.resize(offset + bytes.size(), '\0');
  block.replace(offset, bytes.size(), bytes);
  return block;
}

TEST(ProbeBlocks, SignaturesInOrder) {
  const std::string zero(4096, '\0');
  std::string ext = at(zero, 1080, "\x53\xEF");
  // Printable bytes make the expected UUID easy to derive: '0' is 0x30 and 'a' is 0x61, giving
  // 30313233 up to 616263646566.
  ext = at(ext, 1128, "0123456789abcdef");
  ext = at(ext, 1144, std::string("data  \0 \0\0", 11));
  // Offsets here count from the start of the second block, which stands for the device's bytes
  // from 64 KiB on.
  const std::string btrfs = at(at(zero, 64, "_BHRfS_M"), 299, "vol");
  // Bit 0x04 at 1116 turns ext2 into ext3, and 0x40 at 1120 makes it ext4. The btrfs block cut to
  // 4095 bytes still holds magic and label but must not count. The swap magic fills the last ten
  // bytes of the block, 4086 to 4095.
  struct {
    std::string name, block0, block64k;
    ProbeResult want;
  } rows[] = {
      {"ext2", ext, "", {"ext2", "data", "30313233-3435-3637-3839-616263646566"}},
      {"ext3", at(ext, 1116, "\x04"), "", {"ext3", "data", "30313233-3435-3637-3839-616263646566"}},
      {"ext4",
       at(at(ext, 1116, "\x04"), 1120, "\x40"),
       "",
       {"ext4", "data", "30313233-3435-3637-3839-616263646566"}},
      {"ext beats xfs",
       at(ext, 0, "XFSB"),
       "",
       {"ext2", "data", "30313233-3435-3637-3839-616263646566"}},
      {"ext, zero uuid",
       at(zero, 1080, "\x53\xEF"),
       "",
       {"ext2", "", "00000000-0000-0000-0000-000000000000"}},
      {"xfs",
       at(at(zero, 0, "XFSB"), 108, "twelve bytes"),
       "",
       {"xfs", "twelve bytes", "00000000-0000-0000-0000-000000000000"}},
      {"label bytes kept",
       at(at(zero, 0, "XFSB"), 108, " a\tb\xFF"),
       "",
       {"xfs", " a\tb\xFF", "00000000-0000-0000-0000-000000000000"}},
      {"btrfs", zero, btrfs, {"btrfs", "vol", "00000000-0000-0000-0000-000000000000"}},
      {"btrfs short read", zero, btrfs.substr(0, 4095), {"", "", ""}},
      {"xfs beats btrfs",
       at(zero, 0, "XFSB"),
       btrfs,
       {"xfs", "", "00000000-0000-0000-0000-000000000000"}},
      {"ntfs", at(zero, 3, "NTFS    "), "", {"ntfs", "", ""}},
      {"fat16", at(zero, 54, "FAT16   "), "", {"vfat", "", ""}},
      {"fat32", at(zero, 82, "FAT32   "), "", {"vfat", "", ""}},
      {"fat12 is not", at(zero, 54, "FAT12   "), "", {"", "", ""}},
      {"luks", at(zero, 0, "LUKS\xBA\xBE"), "", {"crypto_LUKS", "", ""}},
      {"swap", at(zero, 4086, "SWAPSPACE2"), "", {"swap", "", ""}},
      {"btrfs beats swap",
       at(zero, 4086, "SWAPSPACE2"),
       btrfs,
       {"btrfs", "vol", "00000000-0000-0000-0000-000000000000"}},
      {"short block 0", std::string("XFS"), "", {"", "", ""}},
      {"nothing", zero, zero, {"", "", ""}},
  };
  for (const auto& r : rows) {
    ProbeResult got = probeBlocks(r.block0, r.block64k);
    // The fields are tied because ProbeResult has no comparison operator.
    EXPECT_EQ(std::tie(got.type, got.label, got.uuid),
              std::tie(r.want.type, r.want.label, r.want.uuid))
        << r.name;
  }
}

TEST(FormatUUID, Forms) {
  EXPECT_EQ(formatUUID(std::string(
                "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xFE\xDC\xBA\x98\x76\x54\x32\x10", 16)),
            "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(formatUUID(std::string(15, 'a')), "");
}

// The ELF literals are split since E is a hexadecimal digit and would extend the \x7F escape.
// Without a class byte the answer is 32-bit. A tar needs the NUL after ustar, and seven of the
// eight PNG bytes are not enough. U+FFFD, validly encoded, must not pass for a decoding failure.
// One execute bit, whoever's it is, adds ", executable".
TEST(DescribeData, Table) {
  struct {
    std::string bytes;
    mode_t mode;
    std::string want;
  } rows[] = {
      {"", 0644, "empty"},
      {"\x7F"
       "ELF",
       0755, "ELF 32-bit executable or object"},
      {"\x7F"
       "ELF\x02\x01",
       0755, "ELF 64-bit executable or object"},
      {"\x7F"
       "ELF\x01\x01",
       0755, "ELF 32-bit executable or object"},
      {"#!/bin/sh\necho\n", 0755, "script, interpreter /bin/sh"},
      {"#!  /usr/bin/env awk -f  \r\nx", 0644, "script, interpreter /usr/bin/env awk -f"},
      {"#!", 0644, "script, interpreter "},
      {"\x1F\x8B\x08", 0644, "gzip compressed data"},
      {"PK\x03\x04", 0644, "Zip archive data"},
      {"\x89PNG\r\n\x1A\n", 0644, "PNG image data"},
      {"\x89PNG\r\n\x1A", 0644, "data"},
      {"\xFF\xD8\xFF", 0644, "JPEG image data"},
      {"%PDF-1.7", 0644, "PDF document"},
      {std::string(257, 'a') + "ustar", 0644, "Unicode text"},
      {std::string(257, 'a') + std::string("ustar\0", 6), 0644, "POSIX tar archive"},
      {std::string("text\0more", 9), 0644, "data"},
      {"caf\xC3\xA9\n", 0644, "Unicode text"},
      {"caf\xC3\n", 0644, "data"},
      {"\xEF\xBF\xBD ok", 0644, "Unicode text"},
      {"run me\n", 0100, "Unicode text, executable"},
      {"run me\n", 0001, "Unicode text, executable"},
  };
  for (const auto& r : rows) EXPECT_EQ(describeData(r.bytes, r.mode), r.want) << r.bytes;
}

}  // namespace
}  // namespace kez
