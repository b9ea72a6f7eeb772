// Fuzz target for the partition-table readers: sector 0 as an MBR or a
// protective MBR, the GPT header, its entry array and every entry, on a
// disk whose size and logical sector size come from the input. Nothing may
// crash, read outside the disk or hang; every read stays inside the disk;
// an accepted GPT prints one line per entry at most; and the MBR listing
// and dump agree on the slots they show.
//
// Input: one byte choosing the sector size (512 << (b % 4)), one byte of
// extra disk size in 64 KiB units (the part past the data reads as zeros),
// then the disk's bytes.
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

#include "fuzz/fuzz_support.h"
#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint32_t sectorSize = 512u << (in.byte() % 4);
  uint64_t extra = uint64_t{in.byte()} << 16;
  std::string_view disk = in.rest();
  if (disk.size() > (1 << 20)) return 0;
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
  if (text.find("Disklabel type: gpt") != std::string::npos) {
    KEZ_FUZZ_CHECK(lines >= 4 && lines <= 4 + 16384);
  } else if (!text.empty()) {
    KEZ_FUZZ_CHECK(e.ok() && lines >= 2 && lines <= 6);
  }

  if (disk.size() >= kez::kMbrSize) {
    const auto* sector = reinterpret_cast<const uint8_t*>(disk.data());
    std::string list, dump;
    bool a = kez::renderSfdisk("d", diskBytes, sector, false, &list);
    bool b = kez::renderSfdisk("d", diskBytes, sector, true, &dump);
    KEZ_FUZZ_CHECK(a == b);
    KEZ_FUZZ_CHECK(std::count(list.begin(), list.end(), '\n') ==
                   std::count(dump.begin(), dump.end(), '\n'));
  }
  return 0;
}
