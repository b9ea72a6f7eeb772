/*
 * Holds LinePatterns to the answers of RE2. A table pins the literal runs that requiredRuns finds,
 * and two smaller tests ask RE2 directly which UTF-8 it accepts and which characters fold with
 * ASCII letters. The two randomized comparisons share one path: draw patterns, wrap and join them
 * into a reference expression, build a LinePatterns from the same unwrapped texts, then put random
 * lines to both. Lines go through matches() without their final carriage return, and through
 * matchBlock() as raw bytes that yield line-start offsets. The seeds are fixed, so a run repeats
 * exactly, but adding or moving a draw changes the cases after it.
 */
#include "text/line_patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "frame/unicode.h"
#include "text/posix_regex.h"

namespace kez {
namespace {

TEST(LinePatterns, RequiredRuns) {
  struct Row {
    std::string text;
    bool fold;
    std::vector<std::string> runs;  // text@segment:offset
    // Expected only where the whole pattern is a plain sequence of single characters and classes;
    // a row with a repetition, group, anchor or dot expects it empty.
    std::vector<std::string> items;
  };
  // Flattens a run's three fields into one string, so that a failed comparison prints something
  // readable.
  auto show = [](const std::vector<RequiredRun>& runs) {
    std::vector<std::string> out;
    for (const RequiredRun& r : runs)
      out.push_back(r.text + "@" + std::to_string(r.segment) + ":" + std::to_string(r.offset));
    return out;
  };
  // Offsets count from the start of a segment, and a new segment begins where the distance is no
  // longer fixed. In id12[0-9]456 the four characters and the one-character class put 456 at
  // offset 5 of segment 0. In abcd+efg the d may repeat, so efg starts again at offset 0 of
  // segment 1.
  const std::vector<Row> rows = {
      {"abc", false, {"abc@0:0"}, {"a", "b", "c"}},
      {"id12[0-9]456",
       false,
       {"id12@0:0", "456@0:5"},
       {"i", "d", "1", "2", "[0-9]", "4", "5", "6"}},
      {"id12[0-9]456", true, {"id12@0:0", "456@0:5"}, {"i", "d", "1", "2", "[0-9]", "4", "5", "6"}},
      {"ID[a-z]xyz", true, {"xyz@1:0"}, {}},  // a folded letter class has wider partners
      {"abc*def", false, {"def@1:0"}, {}},    // the starred c is optional: "ab" is too short
      {"abcd+efg", false, {"abcd@0:0", "efg@1:0"}, {}},
      {"abc{0,2}def", false, {"def@1:0"}, {}},
      {"xyz\\.com", false, {"xyz.com@0:0"}, {"x", "y", "z", ".", "c", "o", "m"}},
      {"^(^|[^[:alnum:]_])(word)($|[^[:alnum:]_])$", false, {"word@2:0"}, {}},
      {"^(abc)$", false, {"abc@1:0"}, {}},
      {"(abc)*xyz", false, {"xyz@1:0"}, {}},
      {"a.bcd", false, {"bcd@1:0"}, {}},
      {"ÉTÉ", false, {"ÉTÉ@0:0"}, {"É", "T", "É"}},
      {"ÉTÉS", true, {}, {}},
      {"abc|def", false, {}, {}},
      {"abc\\d", false, {}, {}},
      {"(?i)abc", false, {}, {}},
      {"abc\\tdef", false, {"abc@0:0", "def@1:0"}, {}},
      {"[^a]bcd", false, {"bcd@1:0"}, {}},
      {"a{x", false, {}, {}},
  };
  for (const Row& r : rows) {
    std::vector<std::string> items;
    // The 3 is the shortest run that is reported, so a pattern whose certain text is shorter gives
    // no run at all.
    EXPECT_EQ(show(requiredRuns(r.text, r.fold, 3, &items)), r.runs) << r.text;
    EXPECT_EQ(items, r.items) << r.text;
  }
}

// RE2's view of UTF-8 in a pattern, asked of RE2 itself.
TEST(LinePatterns, AcceptsTheUTF8ThatTheEngineAccepts) {
  std::mt19937 rng(3);
  // Pieces that are broken alone can join into valid text: "\xc3" followed by "\xa9" is the same
  // two bytes as the second piece. The verdict therefore has to come from the whole string and not
  // from its parts.
  const std::vector<std::string> pieces = {"a",
                                           "\xc3\xa9",
                                           "\xc3",
                                           "\xa9",
                                           "\xe2\x84\xaa",
                                           "\xed\xa0\x80",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xc0\xaf",
                                           "\xe0\x80\xaf",
                                           "\xf8\x88\x80\x80\x80",
                                           "\xff"};
  RE2::Options o;
  // Many rounds are meant to fail to compile, and each would otherwise write to the log.
  o.set_log_errors(false);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int k = rng() % 4; k >= 0; --k) s += pieces[rng() % pieces.size()];
    // No piece holds a regular-expression operator, so re.ok() can turn false on the encoding
    // alone.
    RE2 re(s, o);
    EXPECT_EQ(re2AcceptsUTF8(s), re.ok()) << round;
  }
}

// Folding keeps ASCII letters among themselves, except for KELVIN SIGN and
// LATIN SMALL LETTER LONG S, which the matcher maps itself.
TEST(LinePatterns, OnlyTwoCharactersOutsideASCIIFoldWithASCIILetters) {
  RE2 letter("(?i:[a-z])");
  // Adds the digits and the underscore to the letters, because the word test depends on these as
  // well.
  RE2 wordish("(?i:[[:alnum:]_])");
  std::vector<char32_t> found;
  for (char32_t r = 0x80; r <= kMaxRune; ++r) {
    // Surrogates have no valid UTF-8 form, so there is no text to match.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    appendRune(s, r);
    if (RE2::FullMatch(s, letter) || RE2::FullMatch(s, wordish)) found.push_back(r);
  }
  // The loop ascends, so the order is fixed. Engine tables that folded a further character with an
  // ASCII letter would fail here, a sign that the matcher's own mapping needs that character too.
  EXPECT_EQ(found, (std::vector<char32_t>{0x017F, 0x212A}));
  EXPECT_TRUE(RE2::FullMatch("\xE2\x84\xAA", "(?i:k)"));
  EXPECT_TRUE(RE2::FullMatch("\xC5\xBF", "(?i:S)"));
}

// The matcher against one joined expression run on each line, over random
// pattern sets (fixed strings and expressions, enough of them to take every
// road), options and texts.
TEST(LinePatterns, SelectsWhatTheJoinedExpressionSelects) {
  std::mt19937 rng(11);
  const std::vector<std::string> textPieces = {
      "a",
      "b",
      "ab",
      "abc",
      "xyz",
      "K",
      "k",
      "s",
      "S",
      " ",
      "_",
      "1",
      "23",
      "\r",
      "\t",
      ".",
      "é",
      "É",
      "\xE2\x84\xAA",
      "\xC5\xBF",
      "\xff",
      "\xc3",
      "id12",
      "5",
  };
  const std::vector<std::string> fixedPieces = {"a", "b", "ab", "k", "S",  "xyz",  " ", "1",
                                                "2", ".", "é",  "*", "\r", "id12", "5"};
  const std::vector<std::string> exprPieces = {
      "a",   "b",  "[0-9]", "[ab]", ".",    "(ab|k)", "x*",   "s+",          "^", "$",
      "\\.", "y?", "(xyz)", "[^a]", "k{2}", "abc",    "id12", "[[:space:]]", "é", "S"};
  // Joins 1 to most random pieces: k starts between 0 and most - 1 and the loop still runs at 0.
  // The result is never empty, since no piece is.
  auto pick = [&](const std::vector<std::string>& v, int most) {
    std::string s;
    for (int k = static_cast<int>(rng() % static_cast<unsigned>(most)); k >= 0; --k)
      s += v[rng() % v.size()];
    return s;
  };
  for (int round = 0; round < 160; ++round) {
    LinePatternOptions o;
    o.ignoreCase = rng() % 3 == 0;
    o.words = rng() % 5 == 0;
    o.lines = rng() % 6 == 0;
    std::vector<std::string> texts;
    // Every fourth round has 2 to 7 patterns and the others have 10 to 69, so that both small and
    // large sets are built.
    size_t count = round % 4 == 0 ? 2 + rng() % 6 : 10 + rng() % 60;
    for (size_t k = 0; k < count; ++k) {
      if (rng() % 2 == 0) {
        std::string fixed = pick(fixedPieces, 4);
        // pick() cannot give an empty string, so the empty pattern is made here; without the words
        // and lines options it selects each line.
        if (rng() % 40 == 0) fixed.clear();
        std::string escaped;
        for (char c : fixed) {
          // build() takes expressions, so a fixed string has to be escaped to stand for itself:
          // "a." becomes "a\.".
          if (re2Special(c)) escaped.push_back('\\');
          escaped.push_back(c);
        }
        texts.push_back(escaped);
      } else {
        texts.push_back(pick(exprPieces, 4));
      }
    }
    std::string joined;
    for (const std::string& t : texts) {
      std::string e = t;
      // The word wrapper goes on before the line wrapper, and the order matters. With both, the
      // neighbours of the word must themselves fill the line: for the pattern a, " a " is selected
      // and "b a" is not.
      if (o.words) e = "(^|[^[:alnum:]_])(" + e + ")($|[^[:alnum:]_])";
      if (o.lines) e = "^(" + e + ")$";
      // Each pattern gets its own group, so a "|" inside one cannot split its neighbours.
      joined += (joined.empty() ? "(" : "|(") + e + ")";
    }
    auto reference = compilePOSIXERE(joined, o.ignoreCase);
    std::unique_ptr<LinePatterns> m = LinePatterns::build(texts, o);
    // Refusal has to agree in both directions: a set that the joined expression rejects must give
    // no matcher, and a set that it accepts must give one.
    if (reference.err) {
      EXPECT_EQ(m, nullptr) << joined;
      continue;
    }
    ASSERT_NE(m, nullptr) << joined;

    std::string block;
    std::vector<size_t> starts, want;
    for (int line = rng() % 200; line >= 0; --line) {
      std::string text = pick(textPieces, 12);
      std::string stripped = text;
      // Only one carriage return is dropped, so "a\r\r" is matched as "a\r". The block below keeps
      // the raw text, which means matchBlock() has to disregard that final byte on its own.
      if (!stripped.empty() && stripped.back() == '\r') stripped.pop_back();
      bool selected = RE2::PartialMatch(stripped, *reference.value);
      EXPECT_EQ(m->matches(stripped), selected) << joined << " on " << stripped;
      // Taken before the line is appended, so the size of the block is the offset of the line's
      // start.
      if (selected) want.push_back(block.size());
      block += text;
      block += '\n';
    }
    if (rng() % 2 == 0 && !block.empty()) block.pop_back();  // an unterminated last line
    // The block is searched in pieces of whole lines, as grep reads it.
    std::vector<size_t> got;
    for (size_t from = 0; from < block.size();) {
      size_t to = block.size();
      // Looks for a line end up to 599 bytes ahead, held inside the block. A cut falls just after
      // a newline, so each piece starts at a line start; one time in four the piece runs to the
      // end of the block instead.
      size_t nl = block.find('\n', std::min(block.size() - 1, from + rng() % 600));
      if (nl != std::string::npos && rng() % 4 != 0) to = nl + 1;
      // The offsets are relative to the piece, hence the added from. The vector is reused between
      // calls, so matchBlock() must replace its contents; appending would repeat earlier lines in
      // got.
      m->matchBlock(block.data() + from, to - from, &starts);
      for (size_t s : starts) got.push_back(from + s);
      from = to;
    }
    EXPECT_EQ(got, want) << joined << " icase=" << o.ignoreCase << " w=" << o.words
                         << " x=" << o.lines;
  }
}

// Many fixed words under -w: an occurrence that fails the word test must not
// hide a shorter or longer word at the same start, nor a later occurrence;
// neighbours outside ASCII, broken UTF-8 and the two characters that fold
// with ASCII letters count as the joined expression counts them.
TEST(LinePatterns, FixedWordsSelectWhatTheJoinedExpressionSelects) {
  std::mt19937 rng(5);
  // Many entries are prefixes or suffixes of others, such as a, ab, abc and bc, so several
  // candidates start or end at one place. Entries such as "-" and " " are not made of word
  // characters, yet need the same test on their neighbours.
  const std::vector<std::string> words = {"a",  "ab", "abc", "b",  "bc",  "k", "ks", "s",
                                          "1",  "a1", "x_",  "-",  "a-b", ".", " ",  "é",
                                          "éa", "aé", "id",  "di", "\r",  "K"};
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           "c",
                                           "ab",
                                           "abc",
                                           "k",
                                           "K",
                                           "s",
                                           "S",
                                           " ",
                                           "_",
                                           "1",
                                           "-",
                                           ".",
                                           "\t",
                                           "\r",
                                           "é",
                                           "É",
                                           "\xE2\x84\xAA",
                                           "\xC5\xBF",
                                           "\xff",
                                           "\xc3",
                                           "\xa9",
                                           "\xe2\x84",
                                           "\xf0\x9f\x98\x80",
                                           "id",
                                           "di"};
  for (int round = 0; round < 240; ++round) {
    LinePatternOptions o;
    o.words = true;
    o.ignoreCase = round % 2 == 1;
    // Rounds 5, 21, 37 and so on; these are odd, so they ignore case as well.
    o.lines = round % 16 == 5;
    std::vector<std::string> texts;
    std::string joined;
    for (size_t k = 0, count = 2 + rng() % 40; k < count; ++k) {
      std::string w = words[rng() % words.size()];
      // A third of the words are doubled up, which makes longer keywords that contain shorter
      // ones: "a" and "b" give "ab".
      if (rng() % 3 == 0) w += words[rng() % words.size()];
      std::string escaped;
      for (char c : w) {
        if (re2Special(c)) escaped.push_back('\\');
        escaped.push_back(c);
      }
      texts.push_back(escaped);
      std::string e = "(^|[^[:alnum:]_])(" + escaped + ")($|[^[:alnum:]_])";
      if (o.lines) e = "^(" + e + ")$";
      joined += (joined.empty() ? "(" : "|(") + e + ")";
    }
    auto reference = compilePOSIXERE(joined, o.ignoreCase);
    // Every word is valid UTF-8 and escaped, so unlike in the test above a refusal here is a
    // failure and not a case to skip.
    ASSERT_FALSE(reference.err) << joined;
    std::unique_ptr<LinePatterns> m = LinePatterns::build(texts, o);
    ASSERT_NE(m, nullptr) << joined;
    std::string block;
    std::vector<size_t> want, starts;
    for (int line = 0; line < 150; ++line) {
      std::string text;
      for (int k = static_cast<int>(rng() % 8); k >= 0; --k) text += pieces[rng() % pieces.size()];
      std::string stripped = text;
      if (!stripped.empty() && stripped.back() == '\r') stripped.pop_back();
      bool selected = RE2::PartialMatch(stripped, *reference.value);
      EXPECT_EQ(m->matches(stripped), selected) << joined << " on " << stripped;
      if (selected) want.push_back(block.size());
      block += text + "\n";
    }
    // The block goes in as one call, so the offsets need no shift.
    m->matchBlock(block.data(), block.size(), &starts);
    EXPECT_EQ(starts, want) << joined << " icase=" << o.ignoreCase << " x=" << o.lines;
  }
}

TEST(LinePatterns, RefusesWhatTheEngineRefuses) {
  // One bad pattern refuses the whole set, even beside good ones; the last check shows that a set
  // of good patterns does build.
  EXPECT_EQ(LinePatterns::build({"a", "b\xff"}, {}), nullptr);
  EXPECT_EQ(LinePatterns::build({"a", "b**c", "c"}, {}),
            nullptr);                                         // the engine's own syntax refuses it
  EXPECT_EQ(LinePatterns::build({"a", "\\d"}, {}), nullptr);  // not POSIX
  EXPECT_NE(LinePatterns::build({"a", "b"}, {}), nullptr);
}

}  // namespace
}  // namespace kez
