// Reading and writing numbers as the tools show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// An optional sign and decimal digits, within 64 bits; false for anything
// else (empty, other bytes, out of range).
bool parseInt64(std::string_view s, int64_t* out);

// Decimal digits alone (no sign, no blanks), within 64 bits; false for
// anything else.
bool parseUint64(std::string_view s, uint64_t* out);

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

}  // namespace kez
