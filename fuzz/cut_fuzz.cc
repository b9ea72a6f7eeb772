// Fuzz target for cut's list parser and its two selection walks: a hostile
// list or line must never crash, hang or read out of bounds, and the walks
// over merged ranges (cutChars, cutFields) must select exactly what a plain
// reading of the parsed ranges selects (inRanges on each position).
//
// Input: one byte of flags (bit 0: fields instead of characters, bit 1: -s,
// bit 2: an output delimiter of its own), the list up to the first NUL byte,
// the delimiter (used when it is one character, as cut requires) up to the
// second, the output delimiter up to the third, then the lines.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/cut_fuzz && ./build-fuzz/cut_fuzz \
//     -max_total_time=300 build-fuzz/corpus/cut_fuzz fuzz/corpus/cut_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "text/cut.h"

namespace {

std::string referenceChars(std::string_view line, const std::vector<kez::CutRange>& ranges) {
  std::string out;
  size_t i = 0;
  int64_t p = 1;
  while (i < line.size()) {
    size_t len = 1;
    bool valid = static_cast<unsigned char>(line[i]) < 0x80;
    if (!valid) {
      kez::decodeRune(line, i, &len);
      valid = len > 1;
    }
    if (kez::inRanges(ranges, p)) out += valid ? std::string(line.substr(i, len)) : "\xEF\xBF\xBD";
    i += len;
    ++p;
  }
  return out;
}

bool referenceFields(std::string_view line, std::string_view delim, std::string_view outDelim,
                     const std::vector<kez::CutRange>& ranges, bool suppress, std::string* out) {
  if (line.find(delim) == std::string_view::npos) {
    if (suppress) return false;
    *out = line;
    return true;
  }
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t d = line.find(delim, start);
    fields.push_back(
        line.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + delim.size();
  }
  bool first = true;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!kez::inRanges(ranges, static_cast<int64_t>(f) + 1)) continue;
    if (!first) *out += outDelim;
    *out += fields[f];
    first = false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view list = in.part();
  std::string_view delim = in.part();
  std::string_view outDelim = in.part();
  std::string_view text = in.rest();
  if (list.size() > 256 || text.size() > 4096 || outDelim.size() > 16) return 0;
  const bool fields = flags & 1, suppress = flags & 2;
  if (fields && kez::runeCount(delim) != 1) delim = "\t";
  if (!(flags & 4)) outDelim = delim;

  kez::Result<std::vector<kez::CutRange>> r = kez::parseRanges(list);
  if (r.err) {
    KEZ_FUZZ_CHECK(!r.err.str().empty());
    return 0;
  }
  KEZ_FUZZ_CHECK(!r.value.empty());
  for (const kez::CutRange& c : r.value) {
    KEZ_FUZZ_CHECK(c.lo >= 1);
    KEZ_FUZZ_CHECK(c.hi == 0 || c.hi >= c.lo);
  }
  std::vector<kez::CutRange> merged = kez::mergeRanges(r.value);
  for (size_t i = 0; i < merged.size(); ++i) {
    KEZ_FUZZ_CHECK(merged[i].lo <= merged[i].hi);
    if (i > 0) KEZ_FUZZ_CHECK(merged[i].lo > merged[i - 1].hi + 1);
  }

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::string got, want;
    if (fields) {
      bool kept = kez::cutFields(line, delim, outDelim, merged, suppress, &got);
      bool wantKept = referenceFields(line, delim, outDelim, r.value, suppress, &want);
      KEZ_FUZZ_CHECK(kept == wantKept);
    } else {
      kez::cutChars(line, merged, &got);
      want = referenceChars(line, r.value);
    }
    KEZ_FUZZ_CHECK(got == want);
  }
  return 0;
}
