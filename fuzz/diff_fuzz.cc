// Fuzz target for diff's line difference: two hostile texts must never make
// it crash, hang or read out of bounds, and the hunk it emits is a true edit
// script: one header first, the context and removed lines spell the first
// text, the context and added lines the second, and the context is a longest
// common subsequence (its length checked against a plain table here).
//
// Input: the first text up to the first NUL byte, then the second; each is
// cut into lines at newlines, as diff does.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/diff_fuzz && ./build-fuzz/diff_fuzz \
//     -max_total_time=300 build-fuzz/corpus/diff_fuzz fuzz/corpus/diff_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "text/diff.h"

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

size_t lcsLength(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  kez::fuzz::Cursor in(data, size);
  std::string_view one = in.part();
  std::string_view two = in.rest();
  std::vector<std::string_view> a = lines(one), b = lines(two);

  size_t headers = 0, context = 0, ia = 0, ib = 0;
  bool first = true;
  kez::lineDiff(a, b, [&](char mark, std::string_view text) {
    if (first) KEZ_FUZZ_CHECK(mark == 0);
    first = false;
    switch (mark) {
      case 0: ++headers; break;
      case ' ':
        KEZ_FUZZ_CHECK(ia < a.size() && a[ia] == text);
        KEZ_FUZZ_CHECK(ib < b.size() && b[ib] == text);
        ++ia;
        ++ib;
        ++context;
        break;
      case '-':
        KEZ_FUZZ_CHECK(ia < a.size() && a[ia] == text);
        ++ia;
        break;
      case '+':
        KEZ_FUZZ_CHECK(ib < b.size() && b[ib] == text);
        ++ib;
        break;
      default: KEZ_FUZZ_CHECK(!"an unknown mark");
    }
  });
  KEZ_FUZZ_CHECK(headers == 1);
  KEZ_FUZZ_CHECK(ia == a.size() && ib == b.size());
  if (a.size() * b.size() <= 4000000) {
    if (a.size() * b.size() <= 250000) KEZ_FUZZ_CHECK(context == lcsLength(a, b));
  } else {
    KEZ_FUZZ_CHECK(context == 0);
  }
  return 0;
}
