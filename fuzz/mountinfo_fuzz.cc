// Fuzz target for the reader of /proc/self/mountinfo (df, stat -f, find
// -fstype and the disk-usage views): hostile lines, as a user can make
// them with mount points of odd names, must never crash, hang or read out of
// bounds. Each line gives at most one entry, whose type has no blanks;
// decoding a field never grows it and undoes the kernel's escaping exactly
// ("\040", "\011", "\012", "\134"); a device number field reads as digits,
// one colon and digits; the mount found for a path is the
// deepest listed mount point that holds it.
//
// Input: the path to look up up to the first NUL byte, then the table's text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/mountinfo_fuzz && ./build-fuzz/mountinfo_fuzz \
//     -max_total_time=300 build-fuzz/corpus/mountinfo_fuzz fuzz/corpus/mountinfo_fuzz
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/mount_table.h"
#include "frame/paths.h"
#include "fuzz/fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::string_view pathText = in.part();
  std::string_view text = in.rest();
  if (pathText.size() > 256 || text.size() > 8192) return 0;

  std::vector<kez::MountInfo> mounts;
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t before = mounts.size();
    kez::parseMountInfoLine(line, &mounts);
    KEZ_FUZZ_CHECK(mounts.size() <= before + 1);
    ++lines;

    // Every field of the line decodes without growing, and the kernel's
    // escaping of it decodes back to it.
    size_t f = 0;
    while (f < line.size()) {
      size_t end = line.find(' ', f);
      if (end == std::string_view::npos) end = line.size();
      std::string_view field = line.substr(f, end - f);
      f = end + 1;
      std::string plain = kez::unescapeMountField(field);
      KEZ_FUZZ_CHECK(plain.size() <= field.size());
      if (field.find('\\') == std::string_view::npos) KEZ_FUZZ_CHECK(plain == field);
      KEZ_FUZZ_CHECK(kez::unescapeMountField(kez::fuzz::escapeLikeTheKernel(field)) == field);
      // A device number is digits, one colon, digits; its plain form reads back the same.
      dev_t device = 0;
      if (kez::parseDeviceNumber(field, &device)) {
        KEZ_FUZZ_CHECK(field.find_first_not_of("0123456789:") == std::string_view::npos);
        KEZ_FUZZ_CHECK(field.find(':') == field.rfind(':'));
        std::string plain = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        dev_t again = 0;
        KEZ_FUZZ_CHECK(kez::parseDeviceNumber(plain, &again) && again == device);
      }
    }
  }
  KEZ_FUZZ_CHECK(mounts.size() <= lines);
  for (const kez::MountInfo& m : mounts) {
    KEZ_FUZZ_CHECK(!m.fstype.empty());
    KEZ_FUZZ_CHECK(m.fstype.find_first_of(" \t\n\r\v\f") == std::string::npos);
    (void)kez::isPseudoFilesystemType(m.fstype);
  }

  std::string path = kez::cleanPath(pathText);
  kez::MountInfo found = kez::findMount(path, mounts);
  if (found.source == "-" && found.mountpoint == "/" && found.fstype.empty()) return 0;
  std::string mp = kez::cleanPath(found.mountpoint);
  KEZ_FUZZ_CHECK(
      mp == "/" || path == mp ||
      (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/'));
  for (const kez::MountInfo& m : mounts) {
    std::string other = kez::cleanPath(m.mountpoint);
    bool holds = other == "/" || path == other ||
                 (path.size() > other.size() && path.compare(0, other.size(), other) == 0 &&
                  path[other.size()] == '/');
    if (holds) KEZ_FUZZ_CHECK(other.size() <= mp.size());
  }
  return 0;
}
