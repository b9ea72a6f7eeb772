/*
 * Turns arbitrary bytes into text for messages and listings. quote and terminalSafe walk the input
 * rune by rune, and both take a replacement rune of length 1 as the sign of an invalid byte; a
 * genuine U+FFFD is three bytes long and passes. quote keeps what it replaces readable as an
 * escape, while terminalSafe reduces it to "?". quoteByte decodes nothing and takes its byte as a
 * code point.
 */
#include "frame/quote.h"

#include "frame/output.h"
#include "frame/unicode.h"

namespace kez {

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    if (r == kReplacementRune && len == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      // Moves on by one byte only, so ED A0 80 comes out as three separate escapes.
      i += 1;
      continue;
    }
    // Must come before the printable test, which would copy both characters without a backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[r >> 4]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            // Takes the highest four bits first: U+200B gives 2, 0, 0, b.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string quoteByte(unsigned char c) {
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (isPrintRune(c)) {
        // Writes the code point as UTF-8, so 0xE9 becomes the two bytes C3 A9.
        appendRune(s, c);
      } else {
        s += strf(c < 0x80 ? "\\x%02x" : "\\u%04x", c);
      }
  }
  s += '\'';
  return s;
}

}  // namespace kez

namespace kez {

std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b < 0x20 || b == 0x7f ? '?' : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    // C1 controls: U+009B alone starts an escape sequence on some terminals.
    if ((r == kReplacementRune && len == 1) || (r >= 0x80 && r <= 0x9f))
      out.push_back('?');
    else
      out.append(s.substr(i, len));
    // A C1 control is skipped whole and leaves one "?", while each invalid byte has length 1 and
    // leaves its own.
    i += len;
  }
  return out;
}

Error quotedError(const char* format, std::string_view s) {
  // A "%" inside s is harmless, being argument text and not format. The quoted temporary lives
  // until strf returns.
  return Error::text(strf(format, quote(s).c_str()));
}

}  // namespace kez
