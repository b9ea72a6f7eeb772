// Reading and writing numbers as the tools show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Sizes in powers of 1024 with K, M, G, T, P, E, rounded up ("1.1K", "10K").
std::string humanSize(int64_t n);
std::string humanSizeUint64(uint64_t n);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace kez
