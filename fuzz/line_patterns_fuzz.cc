// Fuzz target for grep's matchers of pattern sets: the multi-string
// automaton against comparing at every position, and the whole set matcher
// against one joined expression run on each line. A hostile pattern set or
// text must never crash, hang or read out of bounds, and both must select
// exactly what their plain references select.
//
// Input: one byte of flags (bit 0: -i, bit 1: -w, bit 2: -x, bit 3: ERE
// rather than BRE, bit 4: fixed strings, bits 5-7: how many patterns are
// repeated, to reach the prefilter with few bytes), one byte whose value
// modulo 16, plus one, is the number of patterns, the patterns each ended by
// a NUL byte, then the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/line_patterns_fuzz && \
//     ./build-fuzz/line_patterns_fuzz -max_total_time=300 \
//     build-fuzz/corpus/line_patterns_fuzz fuzz/corpus/line_patterns_fuzz
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "text/line_patterns.h"
#include "text/multi_literal.h"
#include "text/posix_regex.h"

namespace {

void checkMultiLiteral(const std::vector<std::string>& keywords, std::string_view text, bool fold) {
  auto f = [&](char c) { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::set<std::pair<size_t, uint32_t>> want, got;
  for (uint32_t id = 0; id < keywords.size(); ++id) {
    const std::string& k = keywords[id];
    if (k.empty()) continue;
    for (size_t at = 0; at + k.size() <= text.size(); ++at) {
      bool same = true;
      for (size_t j = 0; j < k.size() && same; ++j) same = f(text[at + j]) == f(k[j]);
      if (same) want.emplace(at + k.size(), id);
    }
  }
  kez::MultiLiteral m(keywords, fold);
  m.scan(text.data(), text.size(), [&](size_t end, uint32_t id) {
    got.emplace(end, id);
    return true;
  });
  KEZ_FUZZ_CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::vector<std::string> patterns(in.byte() % 16 + 1);
  for (std::string& p : patterns) {
    p = in.part();
    if (p.size() > 64) return 0;
  }
  std::string_view text = in.rest();
  if (text.size() > 8192) return 0;
  checkMultiLiteral(patterns, text.substr(0, 512), flags & 1);

  kez::LinePatternOptions o;
  o.ignoreCase = flags & 1;
  o.words = flags & 2;
  o.lines = flags & 4;
  // Copies with a letter changed make sets large enough for the prefilter.
  for (size_t copies = (flags >> 5) * 4, n = patterns.size(), k = 0; k < copies; ++k) {
    std::string p = patterns[k % n];
    p.insert(p.begin(), static_cast<char>('a' + k % 26));
    patterns.push_back(std::move(p));
  }
  std::vector<std::string> texts;
  std::string joined;
  for (const std::string& p : patterns) {
    std::string t;
    if (flags & 16) {
      for (char c : p) {
        if (kez::re2Special(c)) t.push_back('\\');
        t.push_back(c);
      }
    } else {
      kez::Result<std::string> r =
          kez::translatePOSIXRegexp(p, flags & 8 ? kez::kSyntaxERE : kez::kSyntaxBRE);
      if (!r.ok()) return 0;
      t = std::move(r.value);
    }
    std::string e = t;
    if (o.words) e = "(^|[^[:alnum:]_])(" + e + ")($|[^[:alnum:]_])";
    if (o.lines) e = "^(" + e + ")$";
    joined += (joined.empty() ? "(" : "|(") + e + ")";
    texts.push_back(std::move(t));
  }
  kez::Result<std::unique_ptr<RE2>> reference = kez::compilePOSIXERE(joined, o.ignoreCase);
  std::unique_ptr<kez::LinePatterns> m = kez::LinePatterns::build(texts, o);
  if (!reference.ok()) {
    KEZ_FUZZ_CHECK(m == nullptr);
    return 0;
  }
  if (m == nullptr) return 0;  // refused as too large for the set: the joined form serves

  std::vector<size_t> want;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool selected = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *reference.value);
    KEZ_FUZZ_CHECK(m->matches(line) == selected);
    if (selected) want.push_back(pos);
    pos = end + 1;
  }
  std::vector<size_t> got;
  if (!text.empty()) m->matchBlock(text.data(), text.size(), &got);
  KEZ_FUZZ_CHECK(got == want);
  return 0;
}
