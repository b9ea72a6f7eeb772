// Fuzz target for the texts mount and umount take from outside: the -o
// option text and the mount table that umount -a reads. The data text holds
// only the items that are no flag word, in their order, never an empty one;
// the flags hold only bits the words name; the umount list is ordered
// longest first and never holds the root taken from the table.
//
// Input: the option text, a NUL byte, then the mount-table text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/mount_options_fuzz &&
//   ./build-fuzz/mount_options_fuzz
//   \
//     -max_total_time=300 build-fuzz/corpus/mount_options_fuzz fuzz/corpus/mount_options_fuzz
#include <sys/mount.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/mount.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  kez::fuzz::Cursor in(data, size);
  std::string_view options = in.part();
  std::string_view table = in.rest();

  kez::MountFlagsAndData m = kez::parseMountOptions(options);
  constexpr unsigned long kKnown = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS |
                                   MS_REMOUNT | MS_DIRSYNC | 256 | MS_NOATIME | MS_NODIRATIME |
                                   MS_BIND | MS_REC | MS_SILENT | MS_RELATIME | MS_STRICTATIME |
                                   MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;
  KEZ_FUZZ_CHECK((m.flags & ~kKnown) == 0);
  KEZ_FUZZ_CHECK(m.data.size() <= options.size());
  KEZ_FUZZ_CHECK(m.data.empty() || (m.data.front() != ',' && m.data.back() != ','));
  KEZ_FUZZ_CHECK(m.data.find(",,") == std::string::npos);
  // Every data item is an item of the text, in the same order.
  size_t from = 0;
  std::string text = "," + std::string(options) + ",";
  for (size_t at = 0; !m.data.empty() && at <= m.data.size();) {
    size_t comma = m.data.find(',', at);
    if (comma == std::string::npos) comma = m.data.size();
    std::string item = "," + m.data.substr(at, comma - at) + ",";
    size_t found = text.find(item, from);
    KEZ_FUZZ_CHECK(found != std::string::npos);
    from = found + item.size() - 1;
    at = comma + 1;
  }
  // Parsing the data text again keeps it as it is unless a flag word hides
  // in it, which only a text with "=" would not be.
  kez::MountFlagsAndData again = kez::parseMountOptions(m.data);
  KEZ_FUZZ_CHECK(again.data == m.data && again.flags == 0);

  std::vector<std::string> named = {"/mnt/a", ""};
  std::vector<std::string> all = kez::umountAllTargets(named, table);
  KEZ_FUZZ_CHECK(all.size() >= named.size());
  size_t roots = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (i > 0) KEZ_FUZZ_CHECK(all[i - 1].size() >= all[i].size());
    if (all[i] == "/") roots++;
  }
  KEZ_FUZZ_CHECK(roots == 0);
  return 0;
}
