// Fuzz target for the partition-table readers: sector 0 as an MBR or a
// protective MBR, the GPT header, its entry array and every entry, on a
// disk whose size and logical sector size come from the input. Nothing may
// crash, read outside the disk or hang; every read stays inside the disk;
// an accepted GPT prints one line per entry at most; the listing for a
// terminal has the same lines and outcome with no control byte but the line
// ends; the MBR listing and dump agree on the slots they show; and no
// sector with a boot indicator other than 0x00 and 0x80 lists as a table.
//
// Input: one byte choosing the sector size (512 << (b % 4)) and, with bit
// 0x10, whether to set both GPT checksums right before reading (so that
// mutated headers and entries get past them); one byte of extra disk size
// in 64 KiB units (the part past the data reads as zeros); then the disk's
// bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && ./build-fuzz/partition_table_fuzz -max_total_time=300 \
//     fuzz/corpus/partition_table_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <zlib.h>

#include "fuzz/fuzz_fixture.h"
#include "storage/byte_order.h"
#include "storage/partition_table.h"

namespace {

// Sets the entry-array and header checksums of the GPT header at byte
// sectorSize, where the header and the array lie inside disk.
void fixChecksums(std::string& disk, uint32_t sectorSize) {
  if (disk.size() < 2 * size_t{sectorSize}) return;
  uint8_t* h = reinterpret_cast<uint8_t*>(disk.data()) + sectorSize;
  uint32_t headerSize = kez::getLe32(h + 12);
  if (headerSize < 92 || headerSize > sectorSize) return;
  uint64_t lba = kez::getLe64(h + 72);
  uint64_t bytes = uint64_t{kez::getLe32(h + 80)} * kez::getLe32(h + 84);
  if (lba < disk.size() / sectorSize && bytes <= disk.size() - lba * sectorSize) {
    const auto* array = reinterpret_cast<const Bytef*>(disk.data()) + lba * sectorSize;
    kez::putLe32(h + 88, static_cast<uint32_t>(crc32(0, array, static_cast<uInt>(bytes))));
  }
  kez::putLe32(h + 16, 0);
  kez::putLe32(h + 16, static_cast<uint32_t>(crc32(0, h, headerSize)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t mode = in.byte();
  uint32_t sectorSize = 512u << (mode % 4);
  uint64_t extra = uint64_t{in.byte()} << 16;
  std::string copy(in.rest());
  if (copy.size() > (1 << 20)) return 0;
  if (mode & 0x10) fixChecksums(copy, sectorSize);
  std::string_view disk = copy;
  uint64_t diskBytes = disk.size() + extra;

  kez::DiskReader read = [&](uint64_t offset, void* buf, size_t n) -> kez::Error {
    KEZ_FUZZ_CHECK(offset <= diskBytes && n <= diskBytes - offset);
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, n);
    if (offset < disk.size()) {
      size_t k = std::min<uint64_t>(n, disk.size() - offset);
      std::memcpy(out, disk.data() + offset, k);
    }
    return {};
  };
  std::string text;
  kez::Error e = kez::listPartitionTable(read, "d", diskBytes, sectorSize, &text);
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));

  // The terminal form shows one line a row: a GPT name may hold newlines,
  // which only the plain form passes on.
  std::string shown;
  kez::Error shownErr = kez::listPartitionTable(read, "d", diskBytes, sectorSize, &shown, true);
  KEZ_FUZZ_CHECK(shownErr.str() == e.str());
  size_t rows = static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n'));
  KEZ_FUZZ_CHECK(rows <= lines);
  if (text.find("Disklabel type: gpt") != std::string::npos) {
    KEZ_FUZZ_CHECK(rows >= 4 && rows <= 4 + 16384);
  } else if (!text.empty()) {
    KEZ_FUZZ_CHECK(e.ok() && lines >= 2 && lines <= 6 && rows == lines);
  }
  for (char c : shown) {
    KEZ_FUZZ_CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
  }

  if (disk.size() >= kez::kMbrSize) {
    const auto* sector = reinterpret_cast<const uint8_t*>(disk.data());
    std::string list, dump;
    bool a = kez::renderSfdisk("d", diskBytes, sector, false, &list);
    bool b = kez::renderSfdisk("d", diskBytes, sector, true, &dump);
    KEZ_FUZZ_CHECK(a == b);
    // Only a sector whose four boot indicators are 0x00 or 0x80 is a table.
    bool indicators = true;
    for (size_t slot = 0; slot < kez::kMbrSlots; ++slot) {
      uint8_t boot = sector[kez::kMbrEntries + slot * kez::kMbrEntrySize];
      indicators = indicators && (boot == 0x00 || boot == kez::kMbrBootable);
    }
    KEZ_FUZZ_CHECK(a == (indicators && sector[510] == 0x55 && sector[511] == 0xAA));
    if (!indicators) KEZ_FUZZ_CHECK(!e.ok() && text.empty());
    KEZ_FUZZ_CHECK(std::count(list.begin(), list.end(), '\n') ==
                   std::count(dump.begin(), dump.end(), '\n'));
  }
  return 0;
}
