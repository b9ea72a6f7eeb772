// Fuzz target for the words sysctl takes from its command line: the option
// walk and the setting names. A name that is accepted leads to a path of
// plain components right below the root, never "." or "..", and the key
// printed for it is the name with dots for slashes.
//
// Input: NUL-separated words; the first word is also checked as a name.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/sysctl_names_fuzz && ./build-fuzz/sysctl_names_fuzz
//   \
//     -max_total_time=300 build-fuzz/corpus/sysctl_names_fuzz fuzz/corpus/sysctl_names_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/sysctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  kez::fuzz::Cursor in(data, size);
  std::vector<std::string> words;
  while (!in.empty() && words.size() < 64) words.emplace_back(in.part());
  std::string name = words.empty() ? std::string() : words[0];

  kez::Result<std::string> path = kez::sysctlPath("/r", name);
  if (path.ok()) {
    const std::string& p = path.value;
    KEZ_FUZZ_CHECK(p.size() == name.size() + 3 && p.compare(0, 3, "/r/") == 0);
    KEZ_FUZZ_CHECK(p.find("/./") == std::string::npos && p.find("/../") == std::string::npos);
    KEZ_FUZZ_CHECK(p.find("//") == std::string::npos && p.back() != '/');
    std::string key = kez::canonicalSysctlKey(name);
    std::string tail = p.substr(3);
    for (char& c : tail) {
      if (c == '/') c = '.';
    }
    KEZ_FUZZ_CHECK(tail == key);
  }

  kez::Result<kez::SysctlOptions> o = kez::parseSysctlOptions(words);
  if (o.ok()) KEZ_FUZZ_CHECK(o.value.all != !o.value.names.empty());
  return 0;
}
