// Backslash escapes in the forms the tools take them. Every form reads \\,
// \a, \b, \f, \n, \r, \t and \v as the control bytes they name; the forms
// differ in octal and hexadecimal escapes, in \c, and in what an escape of
// any other byte means. One decoder serves them all so that the differences
// are stated once, as data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kez {

enum class EscapeDialect {
  // echo -e: \0NNN (a zero, then up to three octal digits, taken modulo
  // 256), \xHH (one or two digits), \c ends the text; any other escape and
  // a trailing backslash stay as written.
  kEcho,
  // printf formats: \NNN (one to three octal digits, at most 255), \xHH,
  // \e; any other escape, \c included, and a trailing backslash stay as
  // written.
  kPrintf,
  // printf's %b arguments: as kPrintf, except that \c ends the text.
  kPrintfB,
  // awk string literals: \", \NNN of exactly three octal digits (at most
  // 255), \xHH of exactly two digits as one byte, \uXXXX and \UXXXXXXXX as
  // the UTF-8 of a valid code point; anything else, a trailing backslash
  // included, is malformed.
  kAwkString,
  // tr sets: \NNN (one to three octal digits, at most 255); any other
  // escaped byte stands for itself, and a trailing backslash for a
  // backslash.
  kTrSet,
  // awk's escaped one-byte field separator: no octal or hexadecimal forms;
  // any other escaped byte, a digit included, stands for itself.
  kAwkSeparator,
};

enum class EscapeStep {
  kDecoded,    // what the escape stands for was appended
  kStop,       // a \c that ends the text; nothing was appended
  kMalformed,  // not an escape of the dialect; nothing was appended
};

// Decodes the escape whose backslash is text[pos], appending what it stands
// for to *out and setting *next to the position after it (after the "c" for
// kStop; left alone for kMalformed).
EscapeStep decodeEscape(std::string_view text, size_t pos, EscapeDialect dialect, std::string* out,
                        size_t* next);

// text with every escape decoded, up to a \c that ends it; *stopped, when
// given, tells whether one did. A malformed escape is copied as written.
std::string decodeEscapes(std::string_view text, EscapeDialect dialect, bool* stopped = nullptr);

}  // namespace kez
