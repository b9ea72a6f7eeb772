// Fuzz target for what passwd reads: typed lines (a hostile standard input),
// the shadow entry it checks against, and the account file it rewrites.
// Lines come back without their line end and never longer than the limit;
// the shadow look-up never crashes; the line updater changes only the
// account's line and keeps every other byte.
//
// Input: one byte of flags (bits 0-1: 0 the line reader, 1 the shadow
// look-up, 2 the updater on shadow, 3 on passwd), then the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/passwd_fuzz && ./build-fuzz/passwd_fuzz \
//     -max_total_time=300 build-fuzz/corpus/passwd_fuzz fuzz/corpus/passwd_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/login_input.h"
#include "sysadmin/passwd.h"

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t p = s.find('\n', start);
    f.push_back(s.substr(start, p - start));
    if (p == std::string_view::npos) return f;
    start = p + 1;
  }
}

void checkLines(std::string_view text, kez::fuzz::MemFile& file) {
  file.fill(text);
  kez::LoginReader reader(file.fd());
  size_t lines = 0;
  for (;;) {
    kez::LoginLine l = kez::readLoginLine(reader, 16);
    if (l.end || l.err) {
      KEZ_FUZZ_CHECK(!l.err || l.err.str() == "input line is too long");
      break;
    }
    KEZ_FUZZ_CHECK(l.bytes.size() <= 16);
    for (unsigned char c : l.bytes.view()) KEZ_FUZZ_CHECK(c != '\n');
    KEZ_FUZZ_CHECK(++lines <= text.size());
  }
}

void checkUpdate(std::string_view text, bool shadow) {
  kez::Result<std::string> got = kez::updatedPasswordDatabase(text, "alice", "H", shadow, 86400);
  if (!got.ok()) return;
  std::string_view in = text, out = got.value;
  KEZ_FUZZ_CHECK(in.ends_with('\n') == out.ends_with('\n'));
  if (in.ends_with('\n')) {
    in.remove_suffix(1);
    out.remove_suffix(1);
  }
  std::vector<std::string_view> a = split(in), b = split(out);
  KEZ_FUZZ_CHECK(a.size() == b.size());
  size_t changed = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++changed;
    KEZ_FUZZ_CHECK(b[i].starts_with(shadow ? "alice:H:1" : "alice:H:"));
  }
  KEZ_FUZZ_CHECK(changed <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile file;
  static const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  if (size < 1 || size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0: checkLines(text, file); break;
    case 1: {
      file.fill(text);
      kez::Result<kez::ShadowAccount> a = kez::findShadowAccount(path, "alice");
      if (a.ok() && a.value.found) KEZ_FUZZ_CHECK(a.value.expiry >= -1);
      break;
    }
    default: checkUpdate(text, (data[0] & 3) == 2);
  }
  return 0;
}
