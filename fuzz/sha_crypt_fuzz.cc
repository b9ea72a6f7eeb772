// Fuzz target for the reader of stored password hashes: a hostile hash
// string must never crash or read out of bounds. A string the reader takes
// names a scheme of "5" or "6", a salt of at most 16 bytes without ":", CR
// or LF, and rounds within 1000..999,999,999; hashing with it (only at the
// fewest rounds, to keep the run fast) gives a string of the right shape that
// reads back to the same setting and verifies the password; anything else is
// the one "unsupported password hash" error.
//
// Input: one byte N, then the password (the first N % 32 bytes of the rest,
// at most all of it) and the stored hash (what follows).
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/sha_crypt_fuzz && \
//     ./build-fuzz/sha_crypt_fuzz -max_total_time=300 \
//     build-fuzz/corpus/sha_crypt_fuzz fuzz/corpus/sha_crypt_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/sha_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  size_t split = std::min<size_t>(data[0] % 32, size - 1);
  kez::ByteView password(data + 1, split);
  std::string_view stored(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);

  kez::Result<kez::ShaCryptSetting> set = kez::parseShaCryptSetting(stored);
  if (!set.ok()) {
    KEZ_FUZZ_CHECK(kez::isUnsupportedPasswordHash(set.err));
    if (!stored.empty() && stored[0] != '!' && stored[0] != '*') {
      kez::Result<bool> v = kez::verifyLoginPassword(password, stored);
      KEZ_FUZZ_CHECK(!v.value && kez::isUnsupportedPasswordHash(v.err));
    }
    return 0;
  }
  const kez::ShaCryptSetting& s = set.value;
  KEZ_FUZZ_CHECK(s.id == '5' || s.id == '6');
  KEZ_FUZZ_CHECK(s.salt.size() <= 16 && s.salt.find_first_of(":\r\n$") == std::string_view::npos);
  KEZ_FUZZ_CHECK(s.rounds >= 1000 && s.rounds <= 999999999);
  KEZ_FUZZ_CHECK(s.roundsGiven || s.rounds == 5000);
  if (s.rounds != 1000) return 0;

  kez::Result<std::string> hash = kez::shaCryptPassword(password, stored);
  KEZ_FUZZ_CHECK(hash.ok());
  kez::Result<kez::ShaCryptSetting> again = kez::parseShaCryptSetting(hash.value);
  KEZ_FUZZ_CHECK(again.ok() && again.value.id == s.id && again.value.rounds == s.rounds &&
                 again.value.salt == s.salt && again.value.roundsGiven);
  size_t digest = s.id == '6' ? 86 : 43;
  KEZ_FUZZ_CHECK(hash.value.size() == 3 + 12 + s.salt.size() + 1 + digest);
  kez::Result<bool> v = kez::verifyLoginPassword(password, hash.value);
  KEZ_FUZZ_CHECK(v.ok() && v.value);
  kez::Result<bool> locked = kez::verifyLoginPassword(password, "!" + hash.value);
  KEZ_FUZZ_CHECK(locked.ok() && !locked.value);
  return 0;
}
