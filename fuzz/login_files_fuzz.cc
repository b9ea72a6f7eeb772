// Fuzz target for what login reads from the account files: the passwd entry
// of a name, its shadow entry and the groups naming it. A found account
// always has the looked-up name and an absolute shell; the group list starts
// with the primary id and holds every id once.
//
// Input: one byte (bits 0-1: 0 passwd, 1 shadow, 2 group), the name up to a
// NUL byte, piece sizes for the reader up to a NUL byte, then the file text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/login_files_fuzz && ./build-fuzz/login_files_fuzz \
//     -max_total_time=300 build-fuzz/corpus/login_files_fuzz fuzz/corpus/login_files_fuzz
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/login.h"
#include "sysadmin/login_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  kez::fuzz::Cursor cur(data, size);
  const uint8_t mode = cur.byte() & 3;
  const std::string_view name = cur.part();
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(cur.part());
  const std::string_view text = cur.rest();
  kez::fuzz::PieceReader reader(text, pieces);
  switch (mode) {
    case 0: {
      kez::Result<std::optional<kez::LoginAccount>> a = kez::parseLoginAccount(reader, name);
      if (a.ok() && a.value) {
        KEZ_FUZZ_CHECK(a.value->name == name && !name.empty());
        KEZ_FUZZ_CHECK(!a.value->shell.empty() && a.value->shell[0] == '/');
        KEZ_FUZZ_CHECK(a.value->uid <= 2147483647u && a.value->gid <= 2147483647u);
      }
      break;
    }
    case 1: {
      kez::Result<kez::ShadowAccount> s = kez::parseShadowAccount(reader, name);
      if (s.ok() && s.value.found) KEZ_FUZZ_CHECK(s.value.expiry >= -1);
      break;
    }
    default: {
      kez::LoginGroups g = kez::parseLoginGroups(reader, name, 1000);
      KEZ_FUZZ_CHECK(!g.gids.empty() && g.gids[0] == 1000);
      std::set<gid_t> seen(g.gids.begin(), g.gids.end());
      KEZ_FUZZ_CHECK(seen.size() == g.gids.size());
    }
  }
  return 0;
}
