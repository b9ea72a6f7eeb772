#include "frame/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kez {
namespace {

std::vector<VectorUnit> unitsHere() {
  std::vector<VectorUnit> units = {VectorUnit::kSSE2};
  if (widestVectorUnit() == VectorUnit::kAVX2) units.push_back(VectorUnit::kAVX2);
  return units;
}

// Random text of n bytes over an alphabet: a few bytes repeated so that
// partial needles recur, with runs of one byte mixed in.
std::string randomText(std::mt19937& rng, size_t n, std::string_view alphabet) {
  std::string s;
  s.reserve(n);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  while (s.size() < n) {
    if (rng() % 200 == 0) {
      s.append(std::min<size_t>(rng() % 600, n - s.size()), alphabet[pick(rng)]);
      continue;
    }
    s.push_back(alphabet[pick(rng)]);
  }
  return s;
}

TEST(CountNewlines, AgreesWithPlainCount) {
  std::mt19937 rng(20240611);
  // Lengths around the vector widths and around the point where the byte
  // lanes are folded into the totals (255 rounds of 16 and of 32 bytes).
  std::vector<size_t> lengths = {0,  1,    15,   16,   17,   31,   32,   33,   63,        64,
                                 65, 4079, 4080, 4081, 8159, 8160, 8161, 8192, 65536 + 7, 300001};
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 20000);
  for (const char* alphabet : {"ab\n", "\n", "x", "\n\n\n\n\nxyz\xff\x80"}) {
    for (size_t n : lengths) {
      std::string text = randomText(rng, n + 3, alphabet);
      for (size_t off : {size_t{0}, size_t{1}, size_t{3}}) {  // unaligned starts too
        const char* p = text.data() + off;
        size_t want = static_cast<size_t>(std::count(p, p + n, '\n'));
        for (VectorUnit u : unitsHere())
          EXPECT_EQ(countNewlines(p, n, u), want)
              << "n=" << n << " off=" << off << " unit=" << static_cast<int>(u);
      }
    }
  }
}

TEST(CopyUntilEitherByte, AgreesWithPlainCopy) {
  std::mt19937 rng(20261216);
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 4096, 65536 + 7};
  for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 5000);
  // The pair may be one byte twice; bytes above 0x7f too.
  const std::pair<char, char> pairs[] = {{'\t', '\n'}, {'\n', '\n'}, {'\xff', 'a'}};
  for (const char* alphabet : {"abc", "abc\t\n", "\xff\x80xyz", "a"}) {
    for (size_t n : lengths) {
      std::string text = randomText(rng, n + 3, alphabet);
      for (size_t off : {size_t{0}, size_t{1}, size_t{3}}) {
        const char* p = text.data() + off;
        for (auto [a, b] : pairs) {
          size_t want = static_cast<size_t>(
              std::find_if(p, p + n, [&](char c) { return c == a || c == b; }) - p);
          for (VectorUnit u : unitsHere()) {
            std::string out(n, '?');
            size_t got = copyUntilEitherByte(out.data(), p, n, a, b, u);
            EXPECT_EQ(got, want) << "n=" << n << " off=" << off << " unit=" << static_cast<int>(u);
            EXPECT_EQ(out.substr(0, got), std::string(p, want)) << "n=" << n << " off=" << off;
          }
        }
      }
    }
  }
}

TEST(LiteralFinder, AgreesWithPlainSearch) {
  std::mt19937 rng(77);
  struct Row {
    std::string alphabet;
    std::vector<std::string> needles;
  };
  const std::vector<Row> rows = {
      // Common letters around rare ones: the rare bytes are tested first.
      {"eeeeetaoin qzQ\n",
       {"q", "qz", "eq", "zQ", "e q", "ttaoinq", "qzQqzQqzQqzQqzQqzQqzQqzQqzQqzQqzQq"}},
      // Every needle byte equally common, with near misses everywhere.
      {"ab",
       {"ab", "ba", "aab", "abababababababababababababababababababb",
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba"}},
      // Bytes above ASCII and NUL.
      {std::string("\xc3\xa9\x00x", 4), {"\xc3\xa9", std::string("\x00\xc3", 2), "x\xc3\xa9x"}},
  };
  for (const Row& row : rows) {
    for (int round = 0; round < 30; ++round) {
      std::string text = randomText(rng, rng() % (round < 20 ? 200 : 70000), row.alphabet);
      for (const std::string& needle : row.needles) {
        LiteralFinder f(needle);
        // Every start offset of a short text; a few of a long one.
        size_t step = text.size() < 300 ? 1 : text.size() / 7 + 1;
        for (size_t from = 0; from <= text.size(); from += step) {
          std::string_view rest = std::string_view(text).substr(from);
          size_t at = rest.find(needle);
          const char* want = at == std::string_view::npos ? nullptr : rest.data() + at;
          for (VectorUnit u : unitsHere())
            ASSERT_EQ(f.find(rest.data(), rest.size(), u), want)
                << "needle " << needle << " from " << from << " of " << text.size();
          ASSERT_EQ(findBytes(rest.data(), rest.size(), needle), want);
        }
      }
    }
  }
}

TEST(LiteralFinder, NeedleAtEveryPlaceOfABlock) {
  // One occurrence at each offset across the vector loop's last steps and the
  // remainder it leaves.
  const std::string needle = "q_zz";
  for (size_t n : {size_t{4}, size_t{35}, size_t{36}, size_t{64}, size_t{100}}) {
    for (size_t at = 0; at + needle.size() <= n; ++at) {
      std::string text(n, 'e');
      text.replace(at, needle.size(), needle);
      LiteralFinder f(needle);
      for (VectorUnit u : unitsHere())
        EXPECT_EQ(f.find(text.data(), n, u), text.data() + at) << n << " " << at;
      // Cut one byte short, the occurrence is gone.
      if (at + needle.size() != n) continue;
      for (VectorUnit u : unitsHere()) EXPECT_EQ(f.find(text.data(), n - 1, u), nullptr) << n;
    }
  }
}

// The first start of any needle, letters of the needles (all lower case)
// matching either case: the plain reference.
const char* firstFolded(std::string_view text, const std::vector<std::string>& needles) {
  for (size_t at = 0; at < text.size(); ++at)
    for (const std::string& s : needles) {
      if (at + s.size() > text.size()) continue;
      bool same = true;
      for (size_t j = 0; j < s.size() && same; ++j) {
        auto c = static_cast<unsigned char>(text[at + j]);
        same = (c >= 'A' && c <= 'Z' ? c + 0x20 : c) == static_cast<unsigned char>(s[j]);
      }
      if (same) return text.data() + at;
    }
  return nullptr;
}

TEST(FoldedNeedles, AgreesWithPlainSearch) {
  std::mt19937 rng(4242);
  struct Row {
    std::string alphabet;
    std::vector<std::string> needles;
  };
  const std::vector<Row> rows = {
      {"eE tToO cCdD\n", {" code", "to", "dot e"}},
      // Letters against the bytes that differ from them only in the case
      // bit ("@" and "`", "[" and "{"), which must not match.
      {"aA@`[{bB", {"ab", "@a", "[b{", "ba`"}},
      {"xyzXYZ",
       {"xyzzyxyzzyxyzzyxyzzyxyzzyxyzzyxyzzyxyzz", "zx", "yy", "xyz", "zzz", "yxz", "zyx", "xzy"}},
      {std::string("\xc3\xa9\x00xX", 5), {"\xc3\xa9x", std::string("\x00x", 2)}},
  };
  for (const Row& row : rows) {
    // Every count of strings from one up: each count has a loop of its own.
    for (size_t count = 1; count <= row.needles.size(); ++count) {
      std::vector<std::string> needles(row.needles.begin(),
                                       row.needles.begin() + static_cast<ptrdiff_t>(count));
      FoldedNeedles f(needles);
      for (int round = 0; round < 12; ++round) {
        std::string text = randomText(rng, rng() % (round < 8 ? 200 : 70000), row.alphabet);
        size_t step = text.size() < 300 ? 1 : text.size() / 7 + 1;
        for (size_t from = 0; from <= text.size(); from += step) {
          std::string_view rest = std::string_view(text).substr(from);
          const char* want = firstFolded(rest, needles);
          for (VectorUnit u : unitsHere())
            ASSERT_EQ(f.find(rest.data(), rest.size(), u), want)
                << needles.back() << " count " << count << " from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kez
