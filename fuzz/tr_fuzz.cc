// Fuzz target for tr's set parser and its three copying loops: a hostile set
// or input must never crash, hang or read out of bounds, and the loops, fed
// through a reader that hands out odd-sized pieces, must write exactly what a
// byte-at-a-time reading of the expanded sets gives.
//
// Input: one byte of flags (bits 0-1: translate, delete, squeeze only;
// bit 2: -s; bit 3: -c, complement of SET1; bit 4: an output buffer of
// several blocks, written straight into), SET1 up to the first NUL byte,
// SET2 up to the second, the piece sizes of the reader up to the third, then
// the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/tr_fuzz && ./build-fuzz/tr_fuzz \
//     -max_total_time=300 build-fuzz/corpus/tr_fuzz fuzz/corpus/tr_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "text/tr.h"

namespace {

std::string reference(int mode, bool squeeze, const kez::ByteList& set1, const kez::ByteList& set2,
                      std::string_view text) {
  kez::ByteTable in1 = kez::inSet(set1), in2 = kez::inSet(set2);
  uint8_t map[256];
  for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
  if (mode == 0)
    for (size_t i = 0; i < set1.size(); ++i) map[set1[i]] = i < set2.size() ? set2[i] : set2.back();
  std::string out;
  int prev = -1;
  for (char ch : text) {
    uint8_t c = static_cast<uint8_t>(ch);
    switch (mode) {
      case 0:  // translate, squeezing by SET2
        c = map[c];
        if (squeeze && in2[c] && c == prev) continue;
        break;
      case 1:  // delete SET1, squeezing by SET2
        if (in1[c]) continue;
        if (squeeze && in2[c] && c == prev) continue;
        break;
      default:  // squeeze by SET1; every byte counts as the previous one
        if (in1[c] && c == prev) continue;
        break;
    }
    prev = c;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile file;
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view s1 = in.part(), s2 = in.part(), pieces = in.part();
  std::string_view text = in.rest();
  if (s1.size() > 256 || s2.size() > 256 || pieces.size() > 16 || text.size() > 16384) return 0;
  int mode = (flags & 3) % 3;
  bool squeeze = flags & 4, complement = flags & 8;

  kez::Result<kez::ByteList> set1 = kez::expandSet(s1);
  kez::Result<kez::ByteList> set2 = kez::expandSet(s2);
  if (!set1.ok() || !set2.ok()) return 0;
  if (complement) {
    kez::ByteList c = kez::complementSet(set1.value);
    kez::ByteTable a = kez::inSet(set1.value), b = kez::inSet(c);
    for (int i = 0; i < 256; ++i) KEZ_FUZZ_CHECK(a[i] != b[i]);
    set1.value = std::move(c);
  }
  if (mode == 0 && set2.value.empty()) return 0;  // tr refuses a missing SET2

  file.reset();
  kez::TrOutput out(file.fd(), flags & 16 ? 4 : 1);
  kez::fuzz::PieceReader reader(text, kez::fuzz::pieceSizes(pieces));
  kez::Error err;
  switch (mode) {
    case 0: err = kez::runTranslate(reader, out, set1.value, set2.value, squeeze); break;
    case 1: err = kez::runDelete(reader, out, set1.value, squeeze, set2.value); break;
    default: err = kez::runSqueezeOnly(reader, out, set1.value); break;
  }
  KEZ_FUZZ_CHECK(!err);
  KEZ_FUZZ_CHECK(!out.flush());
  KEZ_FUZZ_CHECK(file.take() == reference(mode, squeeze, set1.value, set2.value, text));
  return 0;
}
