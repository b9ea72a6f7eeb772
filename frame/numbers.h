// Reading and writing numbers as the tools show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.h"

#include "frame/error.h"

namespace kez {

// An optional sign and decimal digits, within 64 bits; false for anything
// else (empty, other bytes, out of range).
bool parseInt64(std::string_view s, int64_t* out);

// Decimal digits alone (no sign, no blanks), within 64 bits; false for
// anything else.
bool parseUint64(std::string_view s, uint64_t* out);

// Decimal digits alone (no sign, no blanks; leading zeros are fine), at most
// UINT32_MAX; false for anything else, and *out is then left as it was. Callers with a smaller top
// (owner ids stop at kMaxOwnerId) or a cap on the digit count check it after.
bool parseUint32(std::string_view s, uint32_t* out);

// A span of seconds: decimal digits with an optional fraction and an
// optional decimal exponent ("1", "0.5", ".25", "2.", "1e3", "15E-1"), at
// least one digit before the exponent; no sign, no blanks, no unit, no
// hexadecimal, no "inf" or "nan". The text is converted exactly (not through
// a double) and cut to whole nanoseconds, so "0.3" is 300000000ns and
// "1e-10" is 0. Errors are the bare error number, since every caller words
// its own message: code() is EINVAL for a text of any other form, ERANGE for
// one beyond std::chrono::nanoseconds::max() (about 292 years), which
// callers that clamp rather than refuse tell apart this way.
Result<std::chrono::nanoseconds> parseSeconds(std::string_view s);

// A span of seconds as the probing tools take it: the whole text is a
// decimal floating-point number as std::from_chars reads one ("1", "0.5",
// "1e3", "inf"; no "+", no blanks), above zero (or at zero when zeroAllowed)
// and at most maxSeconds. It is cut to whole nanoseconds, and a span beyond
// 1e18ns is held there so that sums of deadlines stay finite. False for any
// other text, for not-a-number and for a value outside those bounds.
bool parseBoundedSeconds(std::string_view text, double maxSeconds, bool zeroAllowed,
                         std::chrono::nanoseconds* out);

// A floating-point number as the text tools read it: an optional sign, then
// decimal digits with optional fraction and exponent, or "0x" and hexadecimal
// digits with a binary "p" exponent ("-0X1P-2"), or inf, infinity or nan in
// any case ("-nan" not). A single '_' may stand between two digits. The text
// must be whole (no blanks); a finite text too large for a double fails, one
// that underflows gives the nearest double.
bool parseFloatText(std::string_view text, double* value);
// Whether text, as a whole, has the syntax parseFloatText reads, whatever its
// magnitude: a finite text too large for a double passes here and fails there.
bool floatSyntaxText(std::string_view text);
// Every length of a leading part of text with that syntax, as (length, run)
// in increasing length. Runs: 0 the lone "0" before "x", 1 integer digits, 2
// point and fraction, 3 exponent digits, 4 the words. Within a run a longer
// part can leave the range of a double but never come back into it, so a
// caller finds the longest part that converts by a search in each run.
std::vector<std::pair<size_t, int>> floatTextEnds(std::string_view text);

// The number at the start of s: white space, an optional sign and decimal
// digits, within 64 bits; whatever follows the digits is ignored. False when
// there are no digits or the number is out of range.
bool parseLeadingInt64(std::string_view s, int64_t* out);

// A non-negative size as dd and losetup read it: pieces joined by "x" or "*"
// are multiplied, each piece an integer (decimal, "0X" hex, "0o"/"0" octal,
// "0b" binary, optional sign, underscores between digits) with one optional
// unit suffix (GiB, MiB, KiB, GB, MB, kB, G, M, K, k, b, w, c). Since the text
// is cut at "x" first, "0x10" is the product 0 * 10. Anything else, a
// negative piece or a result beyond the signed 64-bit range is the error
// "invalid number".
Result<int64_t> parseDDNumber(std::string_view text);

// Sizes in powers of 1024 with K, M, G, T, P, E, rounded up ("1.1K", "10K").
std::string humanSize(int64_t n);
std::string humanSizeUint64(uint64_t n);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

// The value of c as a digit of a base up to 36 (0-9, then a-z or A-Z as
// 10-35); 99 for any other character, which no base accepts.
int digitValue(char c);

// Reads the digits of base in t from i on, where a "_" may stand only right
// after a digit (or right after a base prefix, when prefixed), and calls
// onDigit(end) after each digit. Stops at the first other byte, or at a "_"
// that may not stand where it is.
template <class F>
void scanDigitRun(std::string_view t, size_t i, int base, bool prefixed, F&& onDigit) {
  bool saw = prefixed;  // the previous byte is a digit or the base prefix
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      if (!saw) return;
      saw = false;
      continue;
    }
    if (digitValue(c) >= base) return;
    saw = true;
    onDigit(i + 1);
  }
}

}  // namespace kez
