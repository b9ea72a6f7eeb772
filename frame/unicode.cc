/*
 * Decodes and encodes UTF-8, and builds rune counting, classification, case mapping, trimming and
 * field splitting on top. The string loops step by the length decodeRune reports, which is at
 * least 1, so they also end on malformed input. Rune tests and mappings answer ASCII directly and
 * search the unicode_data tables for the rest. The two ways of mapping a string differ on
 * malformed bytes: mapString copies them through, while appendCaseMapped maps the replacement rune
 * in their place.
 */
#include <algorithm>

#include "frame/unicode.h"

namespace kez {

// Needs pos below s.size(), since the first byte is read unchecked. Malformed, truncated, overlong
// and surrogate sequences give kReplacementRune with length 1, so the caller resumes at the very
// next byte.
char32_t decodeRune(std::string_view s, size_t pos, size_t* length) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size_t avail = s.size() - pos;
  unsigned char c0 = b(0);
  *length = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < avail && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacementRune;
    *length = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacementRune;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Overlong forms and surrogates show only in the assembled value: E0 80 80 gives 0, which is
    // below 0x800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementRune;
    *length = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacementRune;
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > kMaxRune) return kReplacementRune;
    *length = 4;
    return r;
  }
  return kReplacementRune;
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past the maximum have no valid UTF-8 form, so the replacement rune is
  // written instead.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A malformed byte counts as one rune, because decodeRune steps over it alone.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t len;
      decodeRune(s, i, &len);
      i += len;
    }
    ++n;
  }
  return n;
}

namespace {

using unicode_data::RunePair;
using unicode_data::RuneRange;

// Needs ranges sorted by lo and not overlapping. The search finds the first range starting after
// r, so only the one before it can hold r: with 10-20 and 30-40, r = 25 finds 30-40, steps back to
// 10-20 and fails because 25 > 20.
bool inRanges(const RuneRange* table, size_t size, char32_t r) {
  const RuneRange* end = table + size;
  const RuneRange* it =
      std::upper_bound(table, end, r, [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == table) return false;
  --it;
  return r <= it->hi;
}

// Needs pairs sorted by from; a rune without an entry maps to itself.
char32_t mapRune(const RunePair* table, size_t size, char32_t r) {
  const RunePair* end = table + size;
  const RunePair* it =
      std::lower_bound(table, end, r, [](const RunePair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  return r;
}

template <class Map>
std::string mapString(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    // Length 1 on a high byte marks a malformed byte, kept as it is. A replacement rune properly
    // encoded in the text is longer and goes through map.
    if (r == kReplacementRune && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);
    } else {
      appendRune(out, map(r));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool isPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(unicode_data::kPrintable, unicode_data::kPrintableSize, r);
}

bool isSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return inRanges(unicode_data::kWhiteSpace, unicode_data::kWhiteSpaceSize, r);
}

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(unicode_data::kToUpper, unicode_data::kToUpperSize, r);
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(unicode_data::kToLower, unicode_data::kToLowerSize, r);
}

char32_t toTitleRune(char32_t r) {
  if (r < 0x80) return toUpperRune(r);
  return mapRune(unicode_data::kToTitle, unicode_data::kToTitleSize, r);
}

namespace {

// Whether the rune at s[i] is white space; *len is its length in bytes.
bool spaceAt(std::string_view s, size_t i, size_t* len) {
  // The length is set for runes that are not white space too, since splitFields steps over words
  // with it.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  return isSpaceRune(decodeRune(s, i, len));
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && spaceAt(s, 0, &len)) s.remove_prefix(len);
  while (!s.empty()) {
    // The last rune starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    // The rune found must reach exactly to the end of s. For a space followed by a stray 0x80,
    // start backs up to the space, whose length 1 falls short of the size 2, so trimming stops and
    // the stray byte stays.
    if (!spaceAt(s, start, &len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// The fields are views into the bytes of s, which must outlive them. Empty or all-blank input
// leaves out empty.
void splitFields(std::string_view s, std::vector<std::string_view>* out) {
  out->clear();
  size_t i = 0, len = 0;
  while (i < s.size()) {
    while (i < s.size() && spaceAt(s, i, &len)) i += len;
    size_t start = i;
    while (i < s.size() && !spaceAt(s, i, &len)) i += len;
    if (i > start) out->push_back(s.substr(start, i - start));
  }
}

std::string toLowerString(std::string_view s) { return mapString(s, toLowerRune); }
std::string toUpperString(std::string_view s) { return mapString(s, toUpperRune); }

namespace {

// Adds to what out already holds. s must not view out's own buffer, which may be reallocated as it
// grows.
template <bool kUpper>
void appendCaseMapped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kUpper && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
      if (!kUpper && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    appendRune(out, kUpper ? toUpperRune(r) : toLowerRune(r));
    i += len;
  }
}

}  // namespace

void appendLowerRunes(std::string& out, std::string_view s) { appendCaseMapped<false>(out, s); }
void appendUpperRunes(std::string& out, std::string_view s) { appendCaseMapped<true>(out, s); }

}  // namespace kez
