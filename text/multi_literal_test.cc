/*
 * Checks MultiLiteral against a plain search that compares each keyword at each position of the
 * text. Both sides reduce to a set of (end, id) pairs, so the order of ids at one end does not
 * matter, while scanned() checks the order of the ends as the hits arrive. Random rounds cover
 * both foldings, with and without the full rows, and a last test covers early stopping and the
 * empty set.
 */
#include "text/multi_literal.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kez {
namespace {

using Occurrences = std::set<std::pair<size_t, uint32_t>>;  // (end, id)

char folded(char c, bool fold) {
  return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Every occurrence of every non-empty keyword, by comparing at each position.
Occurrences reference(const std::vector<std::string>& keywords, const std::string& text,
                      bool fold) {
  Occurrences out;
  for (uint32_t id = 0; id < keywords.size(); ++id) {
    const std::string& k = keywords[id];
    if (k.empty()) continue;
    // Written as a sum because text.size() - k.size() would wrap around when the keyword is longer
    // than the text.
    for (size_t at = 0; at + k.size() <= text.size(); ++at) {
      bool same = true;
      for (size_t j = 0; j < k.size() && same; ++j)
        same = folded(text[at + j], fold) == folded(k[j], fold);
      if (same) out.emplace(at + k.size(), id);
    }
  }
  return out;
}

Occurrences scanned(const MultiLiteral& m, const std::string& text) {
  Occurrences out;
  size_t lastEnd = 0;
  m.scan(text.data(), text.size(), [&](size_t end, uint32_t id) {
    // Equal ends are allowed, since several keywords can finish at the same byte.
    EXPECT_GE(end, lastEnd);  // in order of end
    lastEnd = end;
    out.emplace(end, id);
    return true;
  });
  return out;
}

TEST(MultiLiteral, FindsWhatComparingAtEveryPositionFinds) {
  std::mt19937 rng(7);
  // A small alphabet makes shared prefixes, suffixes and overlaps common.
  const std::string alphabet = "abAB\n\xff\x00c";
  auto randomString = [&](size_t most) {
    // The length runs from 0 to most, so empty keywords and empty texts come up too.
    std::string s(rng() % (most + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    // Folding follows the round modulo 2 and the row budget the round modulo 4, so four rounds in
    // a row cover each pairing once.
    bool fold = round % 2 == 1;
    std::vector<std::string> keywords(1 + rng() % 40);
    for (std::string& k : keywords) k = randomString(round < 200 ? 4 : 9);
    if (round % 7 == 0) keywords.push_back(keywords[0]);  // duplicates keep both ids
    std::string text = randomString(round < 300 ? 200 : 5000);
    // Half the rounds of either folding use the edges alone, half the full rows.
    MultiLiteral m(keywords, fold, round % 4 < 2 ? 0 : MultiLiteral::kRowsMost);
    bool anyEmpty = false;
    for (const std::string& k : keywords) anyEmpty = anyEmpty || k.empty();
    EXPECT_EQ(m.hasEmpty(), anyEmpty);
    ASSERT_EQ(scanned(m, text), reference(keywords, text, fold)) << "round " << round;
  }
}

TEST(MultiLiteral, StopsWhenAskedAndHandlesNoKeywords) {
  MultiLiteral m({"ab", "b", "abc"}, false);
  std::vector<std::pair<size_t, uint32_t>> seen;
  // After "xab" both "ab" and, through its fallback, "b" end at offset 3. The second hit returns
  // false, so "abc" at offset 4 is never reported.
  m.scan("xabcab", 6, [&](size_t end, uint32_t id) {
    seen.emplace_back(end, id);
    return seen.size() < 2;
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 3u);
  EXPECT_EQ(seen[1].first, 3u);

  // With no keywords only the root exists, and scan() skips through the text without a hit.
  MultiLiteral none({}, true);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(scanned(none, "anything").empty());
  EXPECT_EQ(MultiLiteral({"Kb"}, true).keywordLength(0), 2u);
}

}  // namespace
}  // namespace kez
