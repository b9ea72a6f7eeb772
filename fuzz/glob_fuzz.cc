// Fuzz target for the shell-glob matcher behind tree -P/-I, find -name and
// the disk-usage browser's exclusions: a hostile glob or name must never
// crash, hang or read out of bounds, and every way in must agree with a
// plain reading of the syntax in fileutils/glob_match.h:
//   - globMatch, a compiled Glob and matchesAnyPattern give the same answer;
//   - the answer is the one of a simple matcher over (glob token, name
//     character) pairs written here from the header's description, both for
//     names without "/" (the matcher's fast path) and with one;
//   - a glob that does not compile matches nothing.
//
// Input: the glob up to the first NUL byte, then names separated by NUL bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/glob_fuzz && ./build-fuzz/glob_fuzz \
//     -max_total_time=300 build-fuzz/corpus/glob_fuzz fuzz/corpus/glob_fuzz
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutils/glob_match.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"

namespace {

struct Tok {
  enum Kind { kLit, kAny, kStar, kClass } kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

char32_t runeAt(std::string_view s, size_t& i) {
  size_t n = 0;
  char32_t r = kez::decodeRune(s, i, &n);
  i += n;
  return r;
}

// A class member: a character, a backslash making the next one literal; an
// unescaped "-" or "]" or the end is malformed.
std::optional<char32_t> member(std::string_view g, size_t& i) {
  if (i >= g.size() || g[i] == '-' || g[i] == ']') return std::nullopt;
  if (g[i] == '\\' && ++i >= g.size()) return std::nullopt;
  return runeAt(g, i);
}

std::optional<std::vector<Tok>> tokens(std::string_view g) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < g.size()) {
    if (g[i] == '*') {
      ++i;
      out.push_back({Tok::kStar});
    } else if (g[i] == '?') {
      ++i;
      out.push_back({Tok::kAny});
    } else if (g[i] == '[') {
      Tok t{Tok::kClass};
      if (++i < g.size() && g[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (!(i < g.size() && g[i] == ']' && !t.ranges.empty())) {
        auto lo = member(g, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < g.size() && g[i] == '-') {
          auto h = member(g, ++i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      ++i;
      out.push_back(std::move(t));
    } else {
      if (g[i] == '\\' && ++i >= g.size()) return std::nullopt;
      Tok t{Tok::kLit};
      t.rune = runeAt(g, i);
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool takes(const Tok& t, char32_t r) {
  switch (t.kind) {
    case Tok::kLit: return t.rune == r;
    case Tok::kAny: return r != '/';
    case Tok::kClass: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (lo <= r && r <= hi);
      return in != t.negated;
    }
    case Tok::kStar: return r != '/';
  }
  return false;
}

// match[i][j]: tokens from i match the runes from j.
bool reference(const std::vector<Tok>& toks, std::string_view name) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) runes.push_back(runeAt(name, i));
  size_t T = toks.size(), N = runes.size();
  std::vector<std::vector<char>> m(T + 1, std::vector<char>(N + 1, 0));
  m[T][N] = 1;
  for (size_t i = T; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      if (toks[i].kind == Tok::kStar) {
        m[i][j] = m[i + 1][j] || (j < N && takes(toks[i], runes[j]) && m[i][j + 1]);
      } else {
        m[i][j] = j < N && takes(toks[i], runes[j]) && m[i + 1][j + 1];
      }
    }
  }
  return m[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::string_view glob = in.part();
  if (glob.size() > 128) return 0;
  std::vector<std::string_view> names;
  while (!in.empty() && names.size() < 16) names.push_back(in.part());
  for (std::string_view n : names)
    if (n.size() > 256) return 0;

  auto toks = tokens(glob);
  kez::Glob compiled;
  KEZ_FUZZ_CHECK(compiled.compile(glob) == toks.has_value());
  std::vector<std::string> asPatterns{std::string(glob)};
  bool hasBar = glob.find('|') != std::string_view::npos;
  for (std::string_view name : names) {
    bool want = toks && reference(*toks, name);
    KEZ_FUZZ_CHECK(kez::globMatch(glob, name) == want);
    KEZ_FUZZ_CHECK(compiled.matches(name) == want);
    // One alternative, or several that each match no more than their union.
    bool any = kez::matchesAnyPattern(asPatterns, name);
    if (!hasBar) KEZ_FUZZ_CHECK(any == want);
    if (want) KEZ_FUZZ_CHECK(any || hasBar);
    if (hasBar) {
      bool union_ = false;
      std::string_view rest = glob;
      for (;;) {
        size_t bar = rest.find('|');
        union_ = union_ || kez::globMatch(rest.substr(0, bar), name);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      KEZ_FUZZ_CHECK(any == union_);
    }
  }
  return 0;
}
