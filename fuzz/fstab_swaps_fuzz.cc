// Fuzz target for the fstab reader of swapon -a: any text gives a list of
// paths or a read error, never a crash or an overread; every path is a
// whole field of a line, so it is never empty and holds no white space and
// no "#", and there are no more paths than lines.
//
// Input: the fstab text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/fstab_swaps_fuzz && ./build-fuzz/fstab_swaps_fuzz \
//     -max_total_time=300 build-fuzz/corpus/fstab_swaps_fuzz fuzz/corpus/fstab_swaps_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "storage/swap_area.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile file;
  static const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  file.fill(text);
  kez::Result<std::vector<std::string>> paths = kez::swapPathsFromFstab(path);
  if (!paths.ok()) return 0;
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  KEZ_FUZZ_CHECK(paths.value.size() <= lines);
  for (const std::string& p : paths.value) {
    KEZ_FUZZ_CHECK(!p.empty());
    KEZ_FUZZ_CHECK(p.find_first_of(" \t\n#") == std::string::npos);
    KEZ_FUZZ_CHECK(text.find(p) != std::string_view::npos);
  }
  return 0;
}
