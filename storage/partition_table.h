// DOS/MBR and GPT partition tables: the on-disk layouts, the readers behind
// fdisk and sfdisk, the sfdisk script reader and the sector sfdisk writes.
//
// Everything read here comes from a disk or a script the caller does not
// trust, so every field is checked before it is used as a position or a
// length: the GPT header and entry array are bounded by the disk's size and
// their checksums before a single entry is looked at, each entry is checked
// against the usable area and the entries shown before it, and script
// numbers are parsed without overflow. The readers build their text in
// memory; only the applets print.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

// The MBR: four 16-byte entries from byte 446, then the bytes 0x55 0xAA.
inline constexpr size_t kMbrSize = 512;
inline constexpr size_t kMbrEntries = 446;
inline constexpr size_t kMbrEntrySize = 16;
inline constexpr size_t kMbrSlots = 4;
inline constexpr uint8_t kMbrBootable = 0x80;
inline constexpr uint8_t kMbrProtectiveType = 0xEE;

using MbrSector = std::array<uint8_t, kMbrSize>;

// One partition of an sfdisk script, as it goes into an MBR slot.
struct MbrPartition {
  uint32_t start = 0;  // first sector
  uint32_t size = 0;   // sector count
  uint8_t kind = 0x83;
  bool bootable = false;
  bool operator==(const MbrPartition&) const = default;
};

// First and last sector of a GPT partition, both inclusive.
struct PartitionRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// A partition's device name: the device, "p" when it ends in a digit, then
// the number ("/dev/sda" 1 -> "/dev/sda1", "/dev/nvme0n1" 2 -> "/dev/nvme0n1p2").
std::string partitionName(std::string_view device, unsigned number);

// Whether sector 0 carries the 0x55 0xAA signature, and whether one of its
// four entries is a GPT's protective entry (type 0xEE).
bool mbrSignatureValid(const uint8_t* sector);
bool mbrHasProtectiveEntry(const uint8_t* sector);

// Whether sector 0 holds a DOS table: the signature, and a boot indicator of
// 0x00 or 0x80 in each of the four entries, used or not. The signature alone
// is no proof: a filesystem's boot sector carries it too, with boot code
// where the entries would stand.
bool mbrIsDosTable(const uint8_t* sector);

// The MBR listing (dump false) or the script-form dump (dump true) of the
// 512-byte sector 0 of path, whose size is diskBytes; sizes count 512-byte
// sectors whatever the device's own sector size. False, with nothing
// appended, when the sector holds no DOS table (mbrIsDosTable).
bool renderSfdisk(std::string_view path, uint64_t diskBytes, const uint8_t* sector, bool dump,
                  std::string* out);

// renderSfdisk on standard output; a sector without a DOS table is reported
// under the name sfdisk. The exit status: 0, or 1 after a message.
int printSfdisk(std::string_view path, uint64_t diskBytes, const uint8_t* sector, bool dump);

// GPT text: a GUID's usual form (the first three groups little-endian),
// empty for fewer than 16 bytes; a type GUID's name, else its GUID text; a
// UTF-16LE name up to its first zero unit, unpaired surrogates as U+FFFD.
std::string formatGPTGUID(std::string_view bytes);
std::string gptTypeName(std::string_view bytes);
std::string decodeGPTName(std::string_view bytes);

// Reads exactly n bytes at offset of the disk being listed.
using DiskReader = std::function<Error(uint64_t offset, void* buf, size_t n)>;

// The GPT behind a protective MBR, validated header first, then entry by
// entry. The lines of the entries that passed are appended to out even when
// a later entry fails, and the error then names the failing entry. For a
// terminal (toTerminal) partition names, which come from the disk, are
// shown through terminalSafe.
Error printGPT(const DiskReader& read, std::string_view path, uint64_t diskBytes,
               uint32_t sectorSize, std::string* out, bool toTerminal = false);

// One device's table, after its size and logical sector size are known:
// the geometry check, sector 0, then the MBR listing or the GPT behind it
// (a protective MBR is a DOS table like any other).
Error listPartitionTable(const DiskReader& read, std::string_view path, uint64_t diskBytes,
                         uint32_t sectorSize, std::string* out, bool toTerminal = false);

// A count of 512-byte sectors: decimal, or with a "0x", "0o" (or leading
// "0") or "0b" prefix, underscores allowed between digits, optionally
// followed by K, M or G (KiB, MiB, GiB). Error "invalid sector number".
Result<uint64_t> parseSectorNumber(std::string_view text);

// The sfdisk script: header lines, then at most four partition lines of
// start=, size=, type= and bootable fields (or the same by position),
// checked against a device of sectorCount sectors and against each other.
// Errors name the line they stand on.
Result<std::vector<MbrPartition>> parseSfdiskScript(Reader& in, uint32_t sectorCount);

// Sector 0 rewritten for parts: the boot code (bytes 0 to 445) of old kept,
// the four slots rebuilt in script order, the signature set.
MbrSector buildMbrSector(const MbrSector& old, const std::vector<MbrPartition>& parts);

}  // namespace kez
