/*
 * Checks how POSIX patterns are translated and compiled, and which substrings a match is found to
 * need. The tables compare translated text or error text exactly, while the compile tests run the
 * resulting RE2 on short subjects, since text that looks right may still match wrongly. No state
 * is shared between tests, and failure messages mostly carry the pattern, so the failing row can
 * be found in its table.
 */
#include "text/posix_regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kez {
namespace {

struct Translation {
  int syntax;
  std::string pattern;
  std::string want;  // the RE2 text, or the error text when err is set
  bool err = false;
};

// Lets the assertions below print a row with "<< c"; a syntax other than kSyntaxBRE is shown as
// ERE.
std::ostream& operator<<(std::ostream& os, const Translation& t) {
  return os << (t.syntax == kSyntaxBRE ? "BRE " : "ERE ") << t.pattern;
}

TEST(TranslatePOSIXRegexp, Table) {
  // The same text is expected for "\9" as for "\1" and in both syntaxes, so the message does not
  // name the digit that was written.
  const std::string backref =
      "regular-expression backreferences such as \\1 are not supported by RE2";
  // C++ halves the backslashes: "a\\{2\\}" is the pattern a\{2\}. The syntaxes differ on a
  // backslash before an ordinary byte: a BRE drops it, so \t becomes the letter t, while an ERE
  // keeps it and RE2 then reads \t as a tab.
  const std::vector<Translation> cases = {
      // BRE operators and their literal forms.
      {kSyntaxBRE, "a\\{2,3\\}", "a{2,3}"},
      {kSyntaxBRE, "a\\{2\\}", "a{2}"},
      {kSyntaxBRE, "a\\{2,\\}", "a{2,}"},
      {kSyntaxBRE, "\\(ab\\)*", "(ab)*"},
      {kSyntaxBRE, "a\\|b", "a|b"},
      {kSyntaxBRE, "a|b", "a\\|b"},
      {kSyntaxBRE, "a+", "a\\+"},
      {kSyntaxBRE, "a\\+", "a+"},
      {kSyntaxBRE, "a\\?", "a?"},
      {kSyntaxBRE, "a?(){}", "a\\?\\(\\)\\{\\}"},
      {kSyntaxBRE, "*a", "*a"},
      {kSyntaxBRE, "a.b*", "a.b*"},
      {kSyntaxBRE, "\\t\\.\\\\\\<", "t\\.\\\\<"},
      {kSyntaxBRE, "\\0", "0"},
      {kSyntaxBRE, "\\\xc3\xa9", "\xc3\xa9"},
      // BRE anchors.
      {kSyntaxBRE, "^a$", "^a$"},
      {kSyntaxBRE, "a^b", "a\\^b"},
      {kSyntaxBRE, "a$b", "a\\$b"},
      {kSyntaxBRE, "\\(^a$\\)", "(^a$)"},
      {kSyntaxBRE, "ab$c", "ab\\$c"},
      {kSyntaxBRE, "a$x", "a\\$x"},
      {kSyntaxBRE, "a$\\|^b", "a$|^b"},
      {kSyntaxBRE, "^^", "^\\^"},
      // BRE errors.
      {kSyntaxBRE, "a\\", "trailing backslash in BRE", true},
      {kSyntaxBRE, "a\\{,3\\}", "invalid BRE interval \\{,3\\}", true},
      {kSyntaxBRE, "a\\{1,2,3\\}", "invalid BRE interval \\{1,2,3\\}", true},
      {kSyntaxBRE, "a\\{ 1\\}", "invalid BRE interval \\{ 1\\}", true},
      {kSyntaxBRE, "a\\{\\}", "invalid BRE interval \\{\\}", true},
      {kSyntaxBRE, "a\\{1", "unterminated BRE interval", true},
      {kSyntaxBRE, "\\(a\\)\\1", backref, true},
      {kSyntaxBRE, "\\9", backref, true},
      // ERE.
      {kSyntaxERE, "(^a|^b)", "(^a|^b)"},
      {kSyntaxERE, "a^", "a\\^"},
      {kSyntaxERE, "(a$)", "(a$)"},
      {kSyntaxERE, "a$|b", "a$|b"},
      {kSyntaxERE, "a$b", "a\\$b"},
      {kSyntaxERE, "a+b?c{1,2}(d|e)*", "a+b?c{1,2}(d|e)*"},
      {kSyntaxERE, "\\t\\0\\.", "\\t\\0\\."},
      {kSyntaxERE, "a\\", "trailing backslash in ERE", true},
      {kSyntaxERE, "(a)\\1", backref, true},
      // Bracket expressions, both syntaxes.
      {kSyntaxBRE, "[]a]", "[]a]"},
      {kSyntaxERE, "[^]a]", "[^]a]"},
      {kSyntaxBRE, "[[:alpha:]]x", "[[:alpha:]]x"},
      {kSyntaxERE, "[[:alpha:][:digit:]]", "[[:alpha:][:digit:]]"},
      {kSyntaxERE, "[[:alpha:]$]$", "[[:alpha:]$]$"},
      {kSyntaxBRE, "[\\]]", "[\\]]"},
      {kSyntaxBRE, "[a|+]", "[a|+]"},
      {kSyntaxBRE, "[[=e=][.-.]]", "[[=e=][.-.]]"},
      {kSyntaxBRE, "[[:alpha:]", "unterminated bracket expression", true},
      {kSyntaxERE, "[[:alpha:", "unterminated bracket expression", true},
      {kSyntaxERE, "[[:alpha:x]", "[\\[:alpha:x]"},
      {kSyntaxBRE, "[[:]a", "[\\[:]a"},
      {kSyntaxBRE, "[[.]a", "[\\[.]a"},
      {kSyntaxBRE, "[a", "unterminated bracket expression", true},
      {kSyntaxBRE, "[]", "unterminated bracket expression", true},
      {kSyntaxERE, "[a\\", "unterminated bracket expression", true},
  };
  for (const auto& c : cases) {
    Result<std::string> r = translatePOSIXRegexp(c.pattern, c.syntax);
    if (c.err) {
      // ASSERT leaves the whole test at the first row with the wrong outcome, so later rows go
      // unchecked until it is mended; a wrong text is only recorded by EXPECT and the loop goes
      // on.
      ASSERT_TRUE(r.err) << c;
      EXPECT_EQ(r.err.str(), c.want) << c;
    } else {
      ASSERT_FALSE(r.err) << c << ": " << r.err.str();
      EXPECT_EQ(r.value, c.want) << c;
    }
  }
  // 2 is neither syntax constant, and must give an error rather than fall back to one of the two.
  Result<std::string> bad = translatePOSIXRegexp("a", 2);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.str(), "unknown regular-expression syntax");
}

TEST(ValidBREInterval, Forms) {
  // Leading zeros are fine and the upper bound may be left out after the comma, but the lower
  // bound may not: "1," passes and ",3" fails.
  for (const char* ok : {"0", "12", "1,", "1,2", "007,99"}) EXPECT_TRUE(validBREInterval(ok)) << ok;
  for (const char* bad : {"", ",", ",3", "1,2,3", " 1", "a", "1,a", "-1"})
    EXPECT_FALSE(validBREInterval(bad)) << bad;
}

// The search is unanchored, so a false result means that no position in s matches. ABC with case
// ignored is therefore found inside "xabcx".
bool matches(const RE2& re, std::string_view s) { return RE2::PartialMatch(s, re); }

TEST(CompilePOSIXRegexp, MatchesAsPOSIXDoes) {
  struct M {
    int syntax;
    std::string pattern;
    bool icase;
    std::string text;
    bool want;
  };
  // The subjects with a newline tell apart the things that may match one: "[^x]" and "[[:space:]]"
  // do, "." does not, and "^" and "$" do not anchor beside it.
  const std::vector<M> cases = {
      {kSyntaxBRE, "a\\{2\\}b", false, "aab", true},
      {kSyntaxBRE, "a\\{2\\}b", false, "ab", false},
      {kSyntaxBRE, "a+b", false, "a+b", true},
      {kSyntaxBRE, "a+b", false, "aab", false},
      {kSyntaxBRE, "\\t", false, "t", true},
      {kSyntaxBRE, "\\t", false, "\t", false},
      {kSyntaxERE, "\\t", false, "\t", true},
      {kSyntaxERE, "ABC", true, "xabcx", true},
      {kSyntaxERE, "ABC", false, "abc", false},
      {kSyntaxBRE, "a^b", false, "a^b", true},
      {kSyntaxBRE, "a$b", false, "a$b", true},
      {kSyntaxERE, "^b", false, "a\nb", false},  // anchors are at the subject's ends only
      {kSyntaxERE, "a$", false, "a\nb", false},
      {kSyntaxERE, "a[^x]b", false, "a\nb", true},
      {kSyntaxERE, "a[[:space:]]b", false, "a\nb", true},
      {kSyntaxERE, "a.b", false, "a\nb", false},
      {kSyntaxERE, "[[:digit:]]+", false, "x42", true},
  };
  for (const auto& c : cases) {
    auto r = compilePOSIXRegexp(c.pattern, c.syntax, c.icase);
    // The pointer is dereferenced just below, so a failed compile has to end the test here.
    ASSERT_FALSE(r.err) << c.pattern << ": " << r.err.str();
    EXPECT_EQ(matches(*r.value, c.text), c.want) << c.pattern << " on " << c.text;
  }
}

// Translations are joined by "|" for sets of patterns: a "[:" that opens no
// class in its own pattern must stay plain beside a later ":]".
TEST(CompilePOSIXRegexp, TranslationsJoin) {
  for (int syntax : {kSyntaxBRE, kSyntaxERE}) {
    std::string joined;
    for (const char* p : {"[[:]a", "b:]", "[[.]c", "d.]"}) {
      Result<std::string> t = translatePOSIXRegexp(p, syntax);
      ASSERT_FALSE(t.err) << p;
      // Each translation gets its own group, which keeps an alternation or anchor in one pattern
      // from reaching into its neighbours.
      joined += (joined.empty() ? "(" : "|(") + t.value + ")";
    }
    // The joined text is already in RE2 syntax, so it skips the translator; compilePOSIXRegexp
    // would translate it a second time.
    auto r = compilePOSIXERE(joined, false);
    ASSERT_FALSE(r.err) << joined << ": " << r.err.str();
    for (const char* yes : {"[a", ":a", "b:]", ".c", "d.]"})
      EXPECT_TRUE(matches(*r.value, yes)) << yes;
    // "]a" and "]c" would match if the escaped brackets had taken in more than "[" with ":" or
    // ".".
    for (const char* no : {"]a", "a", "b:", "]c"}) EXPECT_FALSE(matches(*r.value, no)) << no;
  }
}

TEST(CompilePOSIXRegexp, LeftmostLongest) {
  // Perl-style matching would stop at the first alternative that fits, "a"; the longest match
  // starting at the same offset is "abc".
  auto r = compilePOSIXRegexp("a|ab|abc", kSyntaxERE, false);
  ASSERT_FALSE(r.err);
  re2::StringPiece m;
  // 5 is the length of the subject, and the single slot receives the whole match. m points into
  // the string literal, which outlives it.
  ASSERT_TRUE(r.value->Match("xabcd", 0, 5, RE2::UNANCHORED, &m, 1));
  EXPECT_EQ(std::string(m.data(), m.size()), "abc");
}

TEST(CompilePOSIXRegexp, RejectsWhatPOSIXLacks) {
  for (const char* p : {"\\d", "\\s", "\\w", "\\b", "\\A", "\\z", "\\pN", "\\p{Greek}", "\\Qa\\E",
                        "(?i)a", "(?:a)", "a)", "(a", "a{2,1}", "[b-a]", "[[:nosuch:]]"}) {
    // Case is ignored here, so these patterns must be refused even when the final compile would
    // wrap them for folding.
    auto r = compilePOSIXRegexp(p, kSyntaxERE, true);
    EXPECT_TRUE(r.err) << p;
    EXPECT_EQ(r.value, nullptr) << p;
  }
  // The engine's own wording passes through.
  auto r = compilePOSIXRegexp("*a", kSyntaxBRE, false);
  // The table above shows the translator passing "*a" through unchanged, so this error comes from
  // compiling.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.str(), "no argument for repetition operator: *");
  r = compilePOSIXRegexp("a)", kSyntaxERE, true);
  ASSERT_TRUE(r.err);
  // The message quotes "a)" alone although case is ignored, so no folding wrapper may show up in
  // it.
  EXPECT_EQ(r.err.str(), "unexpected ): a)");
  // As a BRE the same bytes translate to the bare character; as an ERE they are refused.
  r = compilePOSIXRegexp("\\\xc3\xa9", kSyntaxERE, false);
  EXPECT_TRUE(r.err);
  r = compilePOSIXRegexp("\\(a\\)\\1", kSyntaxBRE, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.str(), "regular-expression backreferences such as \\1 are not supported by RE2");
}

// The strings every match holds one of, as grep's line filter takes them.
TEST(RequiredAlternatives, Table) {
  struct Row {
    std::string ere;
    bool icase;
    std::vector<std::string> want;  // in any order
  };
  // Worked with a minimum of 3: "fast" is cut at "s" into "fa" and "t", both too short, so nothing
  // is left, while "Section" keeps "ection". In "abc|x" a match may hold only "x", so "abc" is not
  // required. Results are in lower case even when case matters, as " error" shows.
  const std::vector<Row> rows = {
      {"[0-9]+ (code|Error)", false, {" code", " error"}},
      // Both are needed: one of them will do, the longer.
      {"free.*public", false, {"public"}},
      {"(abc|xyz)[0-9]+(defg|hijk)", false, {"defg", "hijk"}},
      {"Wort", true, {"wort"}},
      // Nothing needed, or too short.
      {"abc|x", false, {}},
      {"a.b", false, {}},
      {"(abc)*", false, {}},
      // Folded "k" and "s" also match characters outside ASCII: the longest
      // piece without them is looked for, when it is long enough.
      {"Section", true, {"ection"}},
      {"desk", true, {}},
      {"fast", true, {}},
      {"kiosk|Sky", true, {}},
      {"desk", false, {"desk"}},
      // Text outside ASCII is lowered as the engine lowers it: no ASCII
      // search finds it.
      {"\xc3\x89t\xc3\xa9", false, {}},
      {"abc\xe2\x84\xaa", false, {}},
  };
  for (const Row& r : rows) {
    auto t = translatePOSIXERE(r.ere);
    ASSERT_FALSE(t.err) << r.ere;
    // plainFolds keeps its default of false, which is what makes the rows with "k" and "s" lose
    // those letters.
    std::vector<std::string> got = requiredAlternatives(t.value, r.icase, 3, 8);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = r.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << r.ere;
  }
}

}  // namespace
}  // namespace kez
