/*
 * Turns a signed nanosecond count into text: the sign is split off first, then the magnitude picks
 * a single unit below a second, or hours, minutes and decimal seconds from a second on.
 */
#include "frame/time_span.h"

#include <cstdint>

namespace kez {

namespace {

// whole "." fraction of value / unit, the fraction without trailing zeros.
void appendDecimal(std::string& out, uint64_t value, uint64_t unit) {
  out += std::to_string(value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return;
  std::string digits;
  // Digits come from the highest place down, so inner zeros survive: 1001 ms leaves a rest of
  // 1000000 out of 1000000000, giving 001000000, which is trimmed to 001.
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + rest / u % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string spanText(std::chrono::nanoseconds span) {
  int64_t n = span.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that the most negative span has one too.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = 0 - u;
  }
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < kMilli) {
    appendDecimal(out, u, kMicro);
    out += "µs";
  } else if (u < kSecond) {
    appendDecimal(out, u, kMilli);
    out += "ms";
  } else {
    uint64_t seconds = u / kSecond;
    uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    // Whole and fractional seconds are joined in nanoseconds so that one call writes both: 3661.5
    // s leaves 1500000000 here, hence 1.5.
    appendDecimal(out, seconds % 60 * kSecond + u % kSecond, kSecond);
    out += 's';
  }
  return out;
}

}  // namespace kez
