/*
 * Tables of raw bytes and expected text for the quoting functions, followed by checks of the rune
 * helpers they build on. Invalid UTF-8 recurs throughout as stray bytes, truncated sequences,
 * surrogates and overlong forms, since each function has its own rule for it. Failure messages
 * print an escaped form, so a failing row does not send control bytes to the terminal.
 */
#include "frame/quote.h"

#include <gtest/gtest.h>

#include "frame/unicode.h"

namespace kez {
namespace {

TEST(Quote, Escapes) {
  // The row that begins with a zero byte passes its length, because a string built from the bare
  // literal would stop there and be empty.
  const std::pair<std::string, std::string> rows[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},                    // not UTF-8
      {"\xc3", "\"\\xc3\""},                    // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate: each byte invalid
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable stays
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(quote(in), want) << want;
}

TEST(QuoteByte, Table) {
  const std::pair<unsigned char, std::string> rows[] = {
      {'y', "'y'"},         {' ', "' '"},        {'\'', "'\\''"},     {'\\', "'\\\\'"},
      {'\n', "'\\n'"},      {'\v', "'\\v'"},     {0x01, "'\\x01'"},   {0x7f, "'\\x7f'"},
      {0xe9, "'\xc3\xa9'"}, {0x85, "'\\u0085'"}, {0xa0, "'\\u00a0'"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(quoteByte(in), want) << want;
}

TEST(TerminalSafe, ControlsAndInvalidBytes) {
  // The literal with the C1 controls is split after \x9b, because a hex escape would otherwise
  // swallow the "2" that follows.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {"a\nb\tc\rd", "a?b?c?d"},
      {std::string("\x00\x1f\x7f ~", 5), "??? ~"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // valid UTF-8 stands
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // U+FFFD itself
      {"\xff\xfe", "??"},
      {"x\xc3", "x?"},          // truncated sequence
      {"\xed\xa0\x80", "???"},  // surrogate: each byte invalid
      {"\xc0\xaf", "??"},       // overlong
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"a\xc2\x9b"
       "2Jb\xc2\x80\xc2\x9f\xc2\xa0",
       "a?2Jb??\xc2\xa0"},  // C1 controls, then U+00A0
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(terminalSafe(in), want) << quote(in);
}

TEST(Unicode, DecodeAndProperties) {
  size_t len;
  EXPECT_EQ(decodeRune("\xe2\x82\xac", 0, &len), U'\u20ac');
  EXPECT_EQ(len, 3u);
  // An invalid sequence reports a length of 1 whatever its lead byte promised, so a caller resumes
  // at the next byte.
  EXPECT_EQ(decodeRune("\xc0\xaf", 0, &len), kReplacementRune);  // overlong
  EXPECT_EQ(len, 1u);
  // These bytes would decode to 0x110000, one past the last code point.
  EXPECT_EQ(decodeRune("\xf4\x90\x80\x80", 0, &len), kReplacementRune);  // beyond U+10FFFF
  // Four runes: a, the stray byte counted as one, z, and the two-byte letter.
  EXPECT_EQ(runeCount("a\xffz\xc3\xa9"), 4u);
  EXPECT_TRUE(isSpaceRune(U'\u3000'));
  EXPECT_TRUE(isSpaceRune(U'\u0085'));
  EXPECT_FALSE(isSpaceRune(U'\u200b'));
  EXPECT_TRUE(isPrintRune(U'\u00e9'));
  EXPECT_FALSE(isPrintRune(U'\u0085'));
  EXPECT_EQ(toUpperRune(U'\u00e9'), U'\u00c9');
  EXPECT_EQ(toLowerRune(U'\u0130'), U'i');
  // Title case has its own mapping here: the upper case of U+01C6 is U+01C4, not U+01C5.
  EXPECT_EQ(toTitleRune(U'\u01c6'), U'\u01c5');
  // The stray byte survives here, whereas the append forms below turn it into U+FFFD (EF BF BD).
  EXPECT_EQ(toLowerString("\xc3\x89T\xff"), "\xc3\xa9t\xff");
  // The prefix shows that the functions add to the string and leave its earlier content alone.
  std::string lower = "kept:", upper = "kept:";
  appendLowerRunes(lower, "AbC\xc3\x89\xce\xa3\xff!z");
  appendUpperRunes(upper, "AbC\xc3\xa9\xcf\x83\xff!z");
  EXPECT_EQ(lower, "kept:abc\xc3\xa9\xcf\x83\xef\xbf\xbd!z");
  EXPECT_EQ(upper, "kept:ABC\xc3\x89\xce\xa3\xef\xbf\xbd!Z");
  std::string s;
  appendRune(s, 0x1F600);
  EXPECT_EQ(s, "\xf0\x9f\x98\x80");
}

TEST(Unicode, TrimAndFields) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view in, trimmed;
    V fields;
  } rows[] = {
      {"", "", {}},
      {" \t\n", "", {}},
      {" a  b\t", "a  b", {"a", "b"}},
      // U+00A0 and U+3000 are white space; U+200B and a stray byte are not.
      {"\xc2\xa0x\xe3\x80\x80y\xc2\xa0", "x\xe3\x80\x80y", {"x", "y"}},
      {"\xe2\x80\x8bz\xff", "\xe2\x80\x8bz\xff", {"\xe2\x80\x8bz\xff"}},
      {"\x80 \xa0", "\x80 \xa0", {"\x80", "\xa0"}},
  };
  // Shared by all rows, so splitFields must replace the fields of the row before and not add to
  // them.
  V got;
  for (const auto& r : rows) {
    EXPECT_EQ(trimSpace(r.in), r.trimmed) << quote(r.in);
    splitFields(r.in, &got);
    EXPECT_EQ(got, r.fields) << quote(r.in);
  }
}

}  // namespace
}  // namespace kez
