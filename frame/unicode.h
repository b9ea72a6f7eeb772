// UTF-8 decoding and the Unicode properties the applets need: printable,
// white space and simple case mapping. The tables are generated
// (scripts/gen_unicode.py) from the Unicode Character Database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kez {

constexpr char32_t kReplacementRune = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the rune starting at s[pos]. An invalid or truncated sequence, an
// overlong form or a surrogate yields kReplacementRune with length 1, so
// every invalid byte counts as one replacement character. pos < s.size().
char32_t decodeRune(std::string_view s, size_t pos, size_t* length);

// Appends the UTF-8 form of r (invalid runes as U+FFFD).
void appendRune(std::string& out, char32_t r);

// The number of runes in s, counting every invalid byte as one.
size_t runeCount(std::string_view s);

bool isPrintRune(char32_t r);  // letters, marks, numbers, punctuation, symbols, U+0020
bool isSpaceRune(char32_t r);  // the White_Space property
char32_t toUpperRune(char32_t r);
char32_t toLowerRune(char32_t r);
char32_t toTitleRune(char32_t r);

// s without the white space (the White_Space property) at either end.
std::string_view trimSpace(std::string_view s);

// The fields of s: its runs of bytes between white space, in order, into
// *out (cleared first, so one vector serves many lines).
void splitFields(std::string_view s, std::vector<std::string_view>* out);

// Whole-string case mapping over runes; invalid bytes are kept as they are.
std::string toLowerString(std::string_view s);
std::string toUpperString(std::string_view s);

// Appends s to out in lower or upper case (simple mapping), every byte that
// is not part of valid UTF-8 becoming U+FFFD. ASCII is mapped without
// decoding, for keys folded line by line.
void appendLowerRunes(std::string& out, std::string_view s);
void appendUpperRunes(std::string& out, std::string_view s);

namespace unicode_data {
struct RuneRange {
  uint32_t lo, hi;
};
struct RunePair {
  uint32_t from, to;
};
extern const RuneRange kPrintable[];
extern const size_t kPrintableSize;
extern const RuneRange kWhiteSpace[];
extern const size_t kWhiteSpaceSize;
extern const RunePair kToUpper[];
extern const size_t kToUpperSize;
extern const RunePair kToLower[];
extern const size_t kToLowerSize;
extern const RunePair kToTitle[];
extern const size_t kToTitleSize;
}  // namespace unicode_data

}  // namespace kez
