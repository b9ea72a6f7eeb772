// Fuzz target for the formatters' in-use test over hostile system tables
// (/proc/self/mountinfo and /proc/swaps, whose paths any user can shape with
// odd file or mount point names): it must never crash, hang or read out of
// bounds. The swap table gives one path per line after the heading with a
// field, each the kernel's escaping undone and never empty; a path that a
// well-formed line of either table names (escaped as the kernel escapes it)
// is in use; with both tables empty nothing is.
//
// Input: one byte of flags (bit 0: append a mount line naming the target,
// bit 1: append a swap line naming it), the target path up to a NUL byte,
// the mountinfo text up to a NUL byte, then the swap table's text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/in_use_fuzz && ./build-fuzz/in_use_fuzz \
//     -max_total_time=300 build-fuzz/corpus/in_use_fuzz fuzz/corpus/in_use_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/mount_table.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "storage/format_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string target(in.part());
  std::string mountinfo(in.part());
  std::string swaps(in.rest());
  if (target.size() > 128 || mountinfo.size() > 4096 || swaps.size() > 4096) return 0;

  static kez::fuzz::MemFile mountFile, swapFile;
  static const kez::SystemTables tables{"/proc/self/fd/" + std::to_string(mountFile.fd()),
                                        "/proc/self/fd/" + std::to_string(swapFile.fd()),
                                        "/nonexistent/kez-fuzz-sys"};

  // The swap table alone: one decoded, non-empty path per line with a field.
  swapFile.fill(swaps);
  kez::Result<std::vector<std::string>> paths = kez::activeSwapPaths(tables);
  KEZ_FUZZ_CHECK(paths.ok());
  size_t lines = 0;
  for (size_t pos = 0; pos < swaps.size(); ++lines) {
    size_t nl = swaps.find('\n', pos);
    std::string_view line =
        std::string_view(swaps).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? swaps.size() : nl + 1;
    std::string p = kez::swapPathOfLine(line);
    KEZ_FUZZ_CHECK(p.size() <= line.size());
    KEZ_FUZZ_CHECK(kez::swapPathOfLine(kez::fuzz::escapeLikeTheKernel(p)) == p);
  }
  KEZ_FUZZ_CHECK(paths.value.empty() || paths.value.size() < lines);
  for (const std::string& p : paths.value) KEZ_FUZZ_CHECK(!p.empty());

  // The tables' fields are separated by white space, of which the kernel
  // escapes only blank, tab and newline: a target holding other white space
  // cannot be named (the mount table splits at ASCII white space, the swap
  // table at any).
  std::string escaped = kez::fuzz::escapeLikeTheKernel(target);
  std::vector<std::string_view> fields;
  kez::splitFields(escaped, &fields);
  bool inMounts = !target.empty() && target.find_first_of("\r\v\f") == std::string::npos;
  bool inSwaps = fields.size() == 1 && fields[0] == escaped;
  bool named = false;
  if ((flags & 1) && inMounts) {
    if (!mountinfo.empty() && mountinfo.back() != '\n') mountinfo += '\n';
    mountinfo += "1 2 0:0 / /m rw - t " + escaped + " rw\n";
    named = true;
  }
  if ((flags & 2) && inSwaps) {
    if (swaps.empty()) swaps = "Filename Type Size Used Priority\n";
    if (swaps.back() != '\n') swaps += '\n';
    swaps += escaped + " file 4 0 -2\n";
    named = true;
  }
  mountFile.fill(mountinfo);
  swapFile.fill(swaps);
  kez::Result<bool> used = kez::pathIsInUse(target, tables);
  KEZ_FUZZ_CHECK(used.ok());
  if (named) KEZ_FUZZ_CHECK(used.value);

  mountFile.fill("");
  swapFile.fill("");
  used = kez::pathIsInUse(target, tables);
  KEZ_FUZZ_CHECK(used.ok() && !used.value);
  return 0;
}
