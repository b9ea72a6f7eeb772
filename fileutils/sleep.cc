#include "fileutils/sleep.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kSleepHelp[] =
    "Usage: sleep NUMBER[SUFFIX]...\nPause for the combined duration of all operands.\n\n"
    "SUFFIX may be s for seconds (default), m for minutes, h for hours, or d for days.\n\n"
    "Options:\n  --help    show this help";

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

// The longest span of nanoseconds a signed 64-bit count holds, in seconds.
constexpr double kMaxSleepSeconds = 9223372036.854776;

// Sleeps to an absolute deadline, so that signals which interrupt the wait
// do not shorten it.
void sleepNanoseconds(int64_t ns) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec += static_cast<long>(ns % 1000000000);
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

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

namespace {

constexpr int kDoubleDash = 256;  // not a letter of this syntax
// Every word is a duration ("-1" too, to be refused as one) except "--",
// which is dropped wherever it stands.
const ArgSyntax kSleepSyntax{
    .special = [](std::string_view word) { return word == "--" ? kDoubleDash : kArgOperand; }};

// The durations to add up, in order.
Args parseSleepOptions(const Args& args) {
  ArgWalker w(args, kSleepSyntax);
  while (w.next()) {
    // Only the "--" words come back here, to be dropped.
  }
  return w.takeOperands();
}

// The sum of the durations; an error names the first one that is none.
Result<double> sumDurations(const Args& operands) {
  double total = 0;
  for (const std::string& a : operands) {
    Result<double> d = parseSleepDuration(a);
    if (!d.ok()) return Error::text(strf("invalid time interval %s", quote(a).c_str()));
    total += d.value;
  }
  return total;
}

}  // namespace

int cmdSleep(Args args) {
  Args operands = parseSleepOptions(args);
  if (operands.empty()) {
    fatalf("sleep", "missing operand");
    return 1;
  }
  Result<double> sum = sumDurations(operands);
  if (!sum.ok()) {
    fatalf("sleep", "%s", sum.err.str().c_str());
    return 1;
  }
  double total = sum.value;
  if (!std::isfinite(total) || total < 0 || total > kMaxSleepSeconds) {
    fatalf("sleep", "time interval is out of range");
    return 1;
  }
  // At the very top of the range the count of nanoseconds reaches 2^63 in
  // double precision; such a sleep is cut to the largest count.
  double ns = std::trunc(total * 1e9);
  int64_t count = ns >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(ns);
  sleepNanoseconds(count);
  return 0;
}

}  // namespace kez
