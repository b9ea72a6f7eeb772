// Fuzz target for the sfdisk script reader and its number parser. Nothing may
// crash or hang; an accepted script gives one to four partitions that lie
// on the device, start past sector 0 and do not overlap; the sector built
// from them keeps the boot code and dumps back to the same partitions.
//
// Input: four bytes of the device's sector count (little-endian), a byte of
// read piece sizes, then the script.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && ./build-fuzz/sfdisk_script_fuzz -max_total_time=300 \
//     fuzz/corpus/sfdisk_script_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint32_t sectors = 0;
  for (int i = 0; i < 4; ++i) sectors |= uint32_t{in.byte()} << (8 * i);
  size_t piece = in.byte();
  std::string_view script = in.rest();
  if (script.size() > 200000) return 0;

  // Every line as a number too.
  for (size_t pos = 0; pos < script.size() && pos < 4096;) {
    size_t nl = script.find('\n', pos);
    if (nl == std::string_view::npos) nl = script.size();
    (void)kez::parseSectorNumber(script.substr(pos, nl - pos));
    pos = nl + 1;
  }

  kez::fuzz::PieceReader reader(script,
                                piece == 0 ? std::vector<size_t>{} : std::vector<size_t>{piece});
  kez::Result<std::vector<kez::MbrPartition>> parts = kez::parseSfdiskScript(reader, sectors);
  if (!parts.ok()) return 0;
  const std::vector<kez::MbrPartition>& p = parts.value;
  KEZ_FUZZ_CHECK(!p.empty() && p.size() <= 4);
  for (size_t i = 0; i < p.size(); ++i) {
    KEZ_FUZZ_CHECK(p[i].start > 0 && p[i].size > 0 && p[i].kind != 0);
    KEZ_FUZZ_CHECK(uint64_t{p[i].start} + p[i].size <= sectors);
    for (size_t j = 0; j < i; ++j) {
      KEZ_FUZZ_CHECK(uint64_t{p[i].start} + p[i].size <= p[j].start ||
                     uint64_t{p[j].start} + p[j].size <= p[i].start);
    }
  }
  kez::MbrSector old;
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7);
  kez::MbrSector s = kez::buildMbrSector(old, p);
  for (size_t i = 0; i < 446; ++i) KEZ_FUZZ_CHECK(s[i] == old[i]);
  std::string dump;
  KEZ_FUZZ_CHECK(kez::renderSfdisk("d", uint64_t{sectors} * 512, s.data(), true, &dump));
  kez::fuzz::PieceReader again(dump, {});
  kez::Result<std::vector<kez::MbrPartition>> back = kez::parseSfdiskScript(again, sectors);
  KEZ_FUZZ_CHECK(back.ok() && back.value == p);
  return 0;
}
