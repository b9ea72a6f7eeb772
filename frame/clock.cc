#include "frame/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kez {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether s, after an optional sign, is one whole floating-point literal:
// digits with optional fraction and decimal exponent, or a hexadecimal
// mantissa with a mandatory binary exponent. strtod alone would also take
// leading blanks, a trailing tail, and hexadecimal numbers without exponent.
bool isFloatLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto mantissaDigit = hex ? isHexDigit : isDigit;
  size_t digits = 0;
  while (i < s.size() && mantissaDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && mantissaDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  bool hasExponent =
      i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (hex && !hasExponent) return false;
  if (hasExponent) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// CLOCK_MONOTONIC nanoseconds as a timespec; counts are never negative here.
timespec toTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

int64_t monotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A deadline already past returns without entering the kernel's sleep, so
// the thread is never put off the processor for it.
void sleepUntilNanos(int64_t ns) {
  if (ns <= monotonicNanos()) return;
  timespec end = toTimespec(ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace

void sleepUntil(std::chrono::steady_clock::time_point t) {
  sleepUntilNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void sleepFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  int64_t start = monotonicNanos();
  int64_t end = d.count() > INT64_MAX - start ? INT64_MAX : start + d.count();
  sleepUntilNanos(end);
}

Result<double> parseSleepDuration(std::string_view text) {
  const Error invalid = Error::text("invalid duration");
  double unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: break;
    }
    if (text.back() == 'd' || text.back() == 'h' || text.back() == 'm' || text.back() == 's') {
      text.remove_suffix(1);
    }
  }
  // inf, infinity and nan are no literals here, and would be refused anyway.
  if (!isFloatLiteral(text)) return {0, invalid};
  std::string s(text);
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  // ERANGE also reports underflow, which rounds to a usable tiny value.
  if (std::isinf(v) || std::isnan(v) || v < 0) return {0, invalid};
  if (v == 0) v = 0;  // negative zero is zero
  return {v * unit, {}};
}

}  // namespace kez
