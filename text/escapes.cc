/*
 * Decodes backslash escapes for several dialects with one routine. decodeEscape looks up the
 * dialect's traits and tries the forms in a fixed order: control bytes, octal, hexadecimal, \c,
 * then the rule for any other byte. decodeEscapes copies plain text, hands each backslash to
 * decodeEscape and resumes at the position it reports. Nothing is kept between calls.
 */
#include "text/escapes.h"

#include <cstdint>

#include "frame/numbers.h"
#include "frame/unicode.h"

namespace kez {

namespace {

enum class Octal {
  kNone,
  kAfterZero,     // \0 and up to three digits, modulo 256
  kUpToThree,     // one to three digits, at most 255
  kExactlyThree,  // three digits, malformed above 255
};

enum class Hex {
  kNone,
  kUpToTwo,  // \x and one or two digits; \x without one stays as written
  kExact,    // \xHH, \uXXXX, \UXXXXXXXX with every digit present
};

enum class Other {
  kKept,       // the backslash and the byte, as written
  kItself,     // the byte alone
  kMalformed,  // an error
};

struct Traits {
  Octal octal;
  Hex hex;
  bool escapeE;  // \e is the escape control byte
  bool quote;    // \" is a double quote
  bool cStops;   // \c ends the text
  Other other;   // any other escape, and a trailing backslash
};

// The initializers are positional and must follow the field order of Traits: octal, hex, escapeE,
// quote, cStops, other.
Traits traitsOf(EscapeDialect d) {
  switch (d) {
    case EscapeDialect::kEcho:
      return {Octal::kAfterZero, Hex::kUpToTwo, false, false, true, Other::kKept};
    case EscapeDialect::kPrintf:
      return {Octal::kUpToThree, Hex::kUpToTwo, true, false, false, Other::kKept};
    case EscapeDialect::kPrintfB:
      return {Octal::kUpToThree, Hex::kUpToTwo, true, false, true, Other::kKept};
    case EscapeDialect::kAwkString:
      return {Octal::kExactlyThree, Hex::kExact, false, true, false, Other::kMalformed};
    case EscapeDialect::kTrSet:
      return {Octal::kUpToThree, Hex::kNone, false, false, false, Other::kItself};
    case EscapeDialect::kAwkSeparator:
      return {Octal::kNone, Hex::kNone, false, false, false, Other::kItself};
  }
  return {};
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The control byte that \c names in every dialect, or -1.
int controlEscape(char c) {
  switch (c) {
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    // No control byte is negative, so -1 cannot be mistaken for one.
    default: return -1;
  }
}

// Reads up to max octal digits from text[i]: their value and the position
// after them.
unsigned readOctal(std::string_view text, size_t i, size_t max, size_t* end) {
  // Callers ask for at most three digits, so the value is at most 511; each octal form decides
  // what to do above 255.
  unsigned v = 0;
  size_t j = i;
  while (j < text.size() && j - i < max && isOctal(text[j]))
    v = v * 8 + static_cast<unsigned>(text[j++] - '0');
  *end = j;
  return v;
}

}  // namespace

EscapeStep decodeEscape(std::string_view text, size_t pos, EscapeDialect dialect, std::string* out,
                        size_t* next) {
  const Traits t = traitsOf(dialect);
  size_t i = pos + 1;  // the escaped byte
  // A trailing backslash has no byte to escape. It stands for itself even under kItself, and only
  // kMalformed rejects it.
  if (i >= text.size()) {
    if (t.other == Other::kMalformed) return EscapeStep::kMalformed;
    out->push_back('\\');
    *next = i;
    return EscapeStep::kDecoded;
  }
  const char c = text[i];
  int simple = controlEscape(c);
  if (simple < 0 && c == 'e' && t.escapeE) simple = '\x1b';
  if (simple < 0 && c == '"' && t.quote) simple = '"';
  if (simple >= 0) {
    out->push_back(static_cast<char>(simple));
    *next = i + 1;
    return EscapeStep::kDecoded;
  }

  size_t end = 0;
  switch (t.octal) {
    case Octal::kNone: break;
    case Octal::kAfterZero:
      if (c != '0') break;
      // Reading starts after the zero, so \0101 takes 101 and gives 65, "A". A bare \0 reads no
      // digits and gives NUL, and \0400 is 256, which the mask turns into 0.
      out->push_back(static_cast<char>(readOctal(text, i + 1, 3, &end) & 0xFF));
      *next = end;
      return EscapeStep::kDecoded;
    case Octal::kUpToThree: {
      if (!isOctal(c)) break;
      // Here a leading zero is one of the three digits: \0101 reads 010, gives 8 and leaves the
      // final "1" as text.
      unsigned v = readOctal(text, i, 3, &end);
      // Larger values are clamped, not wrapped: \777 is 511 and becomes 255.
      out->push_back(static_cast<char>(v > 255 ? 255 : v));
      *next = end;
      return EscapeStep::kDecoded;
    }
    case Octal::kExactlyThree: {
      if (!isOctal(c)) break;
      unsigned v = readOctal(text, i, 3, &end);
      // Checked before anything is appended, since a malformed escape must leave *out and *next
      // alone. \12x fails because reading stops after two digits.
      if (end != i + 3 || v > 255) return EscapeStep::kMalformed;
      out->push_back(static_cast<char>(v));
      *next = end;
      return EscapeStep::kDecoded;
    }
  }

  if (t.hex == Hex::kUpToTwo && c == 'x') {
    size_t j = i + 1;
    unsigned v = 0;
    // The limit i + 3 allows two digits after the x, so \x414 gives byte 0x41 and leaves "4" as
    // text.
    while (j < text.size() && j < i + 3 && hexDigitValue(text[j]) >= 0)
      v = v * 16 + static_cast<unsigned>(hexDigitValue(text[j++]));
    if (j == i + 1) {
      out->append("\\x");
    } else {
      out->push_back(static_cast<char>(v));
    }
    *next = j;
    return EscapeStep::kDecoded;
  }
  if (t.hex == Hex::kExact && (c == 'x' || c == 'u' || c == 'U')) {
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    // i is below text.size() here, so the subtraction cannot wrap.
    if (text.size() - (i + 1) < digits) return EscapeStep::kMalformed;
    // Eight hexadecimal digits just fill 32 bits, so \U cannot overflow this.
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = hexDigitValue(text[i + 1 + k]);
      if (h < 0) return EscapeStep::kMalformed;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    if (c == 'x') {
      out->push_back(static_cast<char>(v));
    } else {
      // Surrogates and values above kMaxRune are not valid code points and have no UTF-8 form.
      if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return EscapeStep::kMalformed;
      appendRune(*out, static_cast<char32_t>(v));
    }
    *next = i + 1 + digits;
    return EscapeStep::kDecoded;
  }

  // Where \c does not stop the text, it falls to the rule for other bytes: kept by kPrintf, a
  // plain "c" for kTrSet, malformed for kAwkString.
  if (c == 'c' && t.cStops) {
    *next = i + 1;
    return EscapeStep::kStop;
  }
  switch (t.other) {
    case Other::kKept: out->push_back('\\'); break;
    case Other::kItself: break;
    case Other::kMalformed: return EscapeStep::kMalformed;
  }
  // Shared by kKept, which has already written the backslash, and kItself: \q becomes \q or q.
  out->push_back(c);
  *next = i + 1;
  return EscapeStep::kDecoded;
}

std::string decodeEscapes(std::string_view text, EscapeDialect dialect, bool* stopped) {
  std::string out;
  // No escape decodes to more bytes than it is written with, so this capacity is enough.
  out.reserve(text.size());
  if (stopped != nullptr) *stopped = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t bs = text.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, bs - i));
    // i is passed as the next position, so a decoded escape moves the loop past itself. bs keeps
    // the start for the malformed case, where i is left unchanged.
    switch (decodeEscape(text, bs, dialect, &out, &i)) {
      case EscapeStep::kDecoded: break;
      case EscapeStep::kStop:
        if (stopped != nullptr) *stopped = true;
        return out;
      case EscapeStep::kMalformed:
        // Only the backslash is copied here; the bytes after it are then read as ordinary text.
        // The next byte cannot be another backslash, because a doubled backslash decodes in every
        // dialect.
        out.push_back('\\');
        i = bs + 1;
        break;
    }
  }
  return out;
}

}  // namespace kez
