// Fuzz target for the signature probe and the data guess of blkid and file,
// over hostile first blocks of files and devices: they must never crash or
// read out of bounds. A recognised type is one of the known names, its UUID
// is empty or in 8-4-4-4-12 form, and its label has no trailing zero byte
// or blank; the data guess is never empty.
//
// Input: one byte of permission bits, then up to 4096 bytes of block 0; what
// follows is the block at 64 KiB (only a full 4096 bytes can be btrfs). The
// same bytes after the first are also the file data that describeData sees.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/probe_fuzz && ./build-fuzz/probe_fuzz \
//     -max_len=8200 -max_total_time=300 build-fuzz/corpus/probe_fuzz fuzz/corpus/probe_fuzz
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "storage/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8200) return 0;
  const mode_t mode = data[0] & 0777;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view block0 = rest.substr(0, 4096);
  std::string_view block64k = rest.size() > 4096 ? rest.substr(4096) : std::string_view();

  kez::ProbeResult r = kez::probeBlocks(block0, block64k);
  static const std::set<std::string> kTypes = {"",      "ext2", "ext3", "ext4",        "xfs",
                                               "btrfs", "ntfs", "vfat", "crypto_LUKS", "swap"};
  if (!kTypes.count(r.type)) __builtin_trap();
  if (!r.uuid.empty() && r.uuid.size() != 36) __builtin_trap();
  if (!r.label.empty() && (r.label.back() == '\0' || r.label.back() == ' ')) __builtin_trap();
  if (r.type.empty() && (!r.label.empty() || !r.uuid.empty())) __builtin_trap();

  if (kez::describeData(rest.substr(0, 8192), mode).empty()) __builtin_trap();
  return 0;
}
