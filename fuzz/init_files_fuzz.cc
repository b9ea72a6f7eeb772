// Fuzz target for the small system files init reads: the mount table at
// shutdown (/proc/self/mounts), the host-name file and /etc/powerstatus.
// The mount points to unmount never include "/", never grow beyond their
// listed fields and come longest first; a host name accepted is 1 to 64
// bytes without blanks, control bytes, "/" or DEL; nothing may crash, hang
// or read out of bounds.
//
// Input: the host-name text up to the first NUL byte, then the mount table,
// which also serves as the power-status text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/init_files_fuzz && ./build-fuzz/init_files_fuzz \
//     -max_total_time=300 build-fuzz/corpus/init_files_fuzz fuzz/corpus/init_files_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/init_shutdown.h"
#include "sysadmin/init_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::string_view hostname = in.part();
  std::string_view mounts = in.rest();
  if (hostname.size() > 4096 || mounts.size() > 16384) return 0;

  kez::Result<std::string> name = kez::initHostnameFromText(hostname, "/etc/hostname");
  if (name.ok()) {
    KEZ_FUZZ_CHECK(!name.value.empty() && name.value.size() <= 64);
    for (unsigned char c : name.value) KEZ_FUZZ_CHECK(c > 0x20 && c != '/' && c != 0x7f);
    KEZ_FUZZ_CHECK(hostname.find(name.value) != std::string_view::npos);
  } else {
    KEZ_FUZZ_CHECK(name.err.str().starts_with("/etc/hostname "));
  }

  std::vector<std::string> points = kez::shutdownMountPoints(mounts);
  size_t lines = 0;
  for (char c : mounts) lines += c == '\n';
  KEZ_FUZZ_CHECK(points.size() <= lines + 1);
  for (size_t i = 0; i < points.size(); ++i) {
    KEZ_FUZZ_CHECK(points[i] != "/");
    KEZ_FUZZ_CHECK(points[i].size() <= mounts.size());
    if (i > 0) KEZ_FUZZ_CHECK(points[i - 1].size() >= points[i].size());
  }

  bool restored = kez::powerStatusRestored(mounts);
  if (restored) KEZ_FUZZ_CHECK(mounts.find_first_of("oO") != std::string_view::npos);
  return 0;
}
