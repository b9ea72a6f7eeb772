// Fuzz target for the number readers of option values: dd's sizes
// (parseDDNumber, also the loop-device applet's), the counts of head, tail,
// split and friends (parseCount, parseTailCount), sleep's durations
// (parseSleepDuration), the shared 64-bit integer reader (parseInt64) and
// sort -n's leading number. None may crash, hang or read out of bounds on a
// hostile text, and each keeps its documented shape:
//   - a value read back from its decimal text is the same value;
//   - dd: "x1" after a size, or an "x" before it, changes nothing (unless
//     the text is separators alone);
//   - counts: blanks around the text change nothing, and tail's reading is
//     the count's after its "+" or "-";
//   - durations are never negative or NaN; sort's number is never NaN and
//     ignores leading blanks.
//
// Input: the text, as it would come from the command line.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/number_fuzz && ./build-fuzz/number_fuzz \
//     -max_total_time=300 build-fuzz/corpus/number_fuzz fuzz/corpus/number_fuzz
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/clock.h"
#include "frame/numbers.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "text/count.h"
#include "text/head_tail.h"
#include "text/sort.h"

namespace {

bool same(const kez::Result<int64_t>& a, const kez::Result<int64_t>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? a.value == b.value : a.err.str() == b.err.str();
}

void checkDD(std::string_view t) {
  kez::Result<int64_t> r = kez::parseDDNumber(t);
  if (r.ok()) {
    KEZ_FUZZ_CHECK(r.value >= 0);
    kez::Result<int64_t> back = kez::parseDDNumber(std::to_string(r.value));
    KEZ_FUZZ_CHECK(back.ok() && back.value == r.value);
  }
  // (A text of separators alone has no piece: an error that "x1" would fix.)
  if (t.find_first_not_of("x*") != std::string_view::npos) {
    KEZ_FUZZ_CHECK(same(r, kez::parseDDNumber(std::string(t) + "x1")));
    KEZ_FUZZ_CHECK(same(r, kez::parseDDNumber("x" + std::string(t))));
  }
}

void checkCount(std::string_view t) {
  kez::Result<int64_t> r = kez::parseCount(t);
  if (r.ok()) {
    KEZ_FUZZ_CHECK(r.value >= 0);
    kez::Result<int64_t> back = kez::parseCount(std::to_string(r.value));
    KEZ_FUZZ_CHECK(back.ok() && back.value == r.value);
  }
  KEZ_FUZZ_CHECK(same(r, kez::parseCount(" \t" + std::string(t) + "\n ")));

  kez::Result<kez::TailCount> tc = kez::parseTailCount(t);
  std::string_view rest = t;
  while (!rest.empty()) {
    size_t len = 0;
    if (!kez::isSpaceRune(kez::decodeRune(rest, 0, &len))) break;
    rest.remove_prefix(len);
  }
  bool plus = !rest.empty() && rest[0] == '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  kez::Result<int64_t> inner = kez::parseCount(rest);
  KEZ_FUZZ_CHECK(tc.ok() == inner.ok());
  if (tc.ok()) {
    KEZ_FUZZ_CHECK(tc.value.count == inner.value);
    KEZ_FUZZ_CHECK(tc.value.fromStart == plus);
  }
}

void checkSleep(std::string_view t) {
  kez::Result<double> r = kez::parseSleepDuration(t);
  if (r.ok()) {
    KEZ_FUZZ_CHECK(!std::isnan(r.value));
    KEZ_FUZZ_CHECK(r.value >= 0);
  }
}

void checkInt64(std::string_view t) {
  int64_t v = 0;
  if (kez::parseInt64(t, &v)) {
    int64_t back = 0;
    KEZ_FUZZ_CHECK(kez::parseInt64(std::to_string(v), &back) && back == v);
    // Only a sign and digits were read.
    for (size_t i = 0; i < t.size(); ++i)
      KEZ_FUZZ_CHECK((t[i] >= '0' && t[i] <= '9') || (i == 0 && (t[i] == '+' || t[i] == '-')));
  }
}

void checkLeadingNumber(std::string_view t) {
  double v = kez::leadingNumber(t);
  KEZ_FUZZ_CHECK(!std::isnan(v));
  KEZ_FUZZ_CHECK(std::isfinite(v));
  double w = kez::leadingNumber(" \t " + std::string(t));
  KEZ_FUZZ_CHECK(v == w && std::signbit(v) == std::signbit(w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string_view t(reinterpret_cast<const char*>(data), size);
  checkDD(t);
  checkCount(t);
  checkSleep(t);
  checkInt64(t);
  checkLeadingNumber(t);
  return 0;
}
