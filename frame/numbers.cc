#include "frame/numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "frame/output.h"

namespace kez {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasPrefixFold(std::string_view s, size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

// Calls onEnd(end, run) for every syntactically complete float prefix of t.
// Runs: 0 the lone "0" before "x", 1 integer digits, 2 point and fraction,
// 3 the exponent digits, 4 the special words.
template <class F>
void scanFloat(std::string_view t, F&& onEnd) {
  size_t n = t.size(), i = 0;
  bool sign = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    ++i;
    sign = true;
  }
  size_t b = i;
  if (b >= n) return;
  if (hasPrefixFold(t, b, "inf")) {
    onEnd(b + 3, 4);
    if (hasPrefixFold(t, b, "infinity")) onEnd(b + 8, 4);
    return;
  }
  if (hasPrefixFold(t, b, "nan")) {
    if (!sign) onEnd(b + 3, 4);
    return;
  }
  bool hex = false;
  if (t[b] == '0' && b + 1 < n && lower(t[b + 1]) == 'x') {
    onEnd(b + 1, 0);
    if (b + 2 >= n) return;
    hex = true;
    i = b + 2;
  }
  int base = hex ? 16 : 10;
  bool saw = hex;  // previous byte is a digit or the base prefix
  bool digits = false, dot = false;
  for (; i < n; ++i) {
    char c = t[i];
    if (c == '_') {
      if (!saw) return;
      saw = false;
      continue;
    }
    if (c == '.') {
      if (dot || (i > b && t[i - 1] == '_')) break;
      dot = true;
      saw = false;
      if (digits && !hex) onEnd(i + 1, 2);
      continue;
    }
    if (digitValue(c) >= base) break;
    digits = true;
    saw = true;
    if (!hex) onEnd(i + 1, dot ? 2 : 1);
  }
  if (!digits || i >= n) return;
  if (t[i - 1] == '_') return;
  char e = lower(t[i]);
  if (e != (hex ? 'p' : 'e')) return;
  ++i;
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  scanDigitRun(t, i, 10, false, [&](size_t end) { onEnd(end, 3); });
}

bool convertFloat(std::string_view t, double* out) {
  std::string clean;
  clean.reserve(t.size());
  for (char c : t)
    if (c != '_') clean.push_back(c);
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  if (std::isinf(v)) {
    // Only the spelled-out infinities may give one; a finite text that
    // overflows does not parse.
    size_t s = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (!hasPrefixFold(t, s, "inf")) return false;
  }
  *out = v;
  return true;
}

}  // namespace

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

bool parseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (mag > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  *out = static_cast<int64_t>(neg ? 0 - mag : mag);
  return true;
}

bool parseUint64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  // For an unsigned type no sign is taken: digits are all it reads.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseUint32(std::string_view s, uint32_t* out) {
  uint32_t v = 0;
  // For an unsigned type no sign is taken: digits are all it reads.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return false;
  *out = v;
  return true;
}

bool parseBoundedSeconds(std::string_view text, double maxSeconds, bool zeroAllowed,
                         std::chrono::nanoseconds* out) {
  constexpr double kLongestSpan = 1e18;
  double s = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(s))
    return false;
  if (zeroAllowed ? !(s >= 0) : !(s > 0)) return false;
  if (!(s <= maxSeconds)) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(std::min(s * 1e9, kLongestSpan)));
  return true;
}

Result<std::chrono::nanoseconds> parseSeconds(std::string_view s) {
  const Error invalid = Error::sys(EINVAL), tooLarge = Error::sys(ERANGE);
  // The significant digits (leading zeros dropped) and the power of ten
  // that makes them a count of nanoseconds.
  std::string digits;
  int64_t power = 9;
  size_t i = 0, seen = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++seen;
    if (point) --power;
    if (c != '0' || !digits.empty()) digits.push_back(c);
  }
  if (seen == 0) return invalid;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return invalid;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return invalid;
    int64_t exponent = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return invalid;
      // Past a million the value is 0 or out of range whatever the digits.
      exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1000000);
    }
    power += negative ? -exponent : exponent;
  }
  if (digits.empty()) return std::chrono::nanoseconds(0);
  // The integer part has digits.size() + power digits; 20 or more are
  // beyond 2^63 - 1 (19 digits).
  int64_t whole = static_cast<int64_t>(digits.size()) + power;
  if (whole <= 0) return std::chrono::nanoseconds(0);
  if (whole > 19) return tooLarge;
  uint64_t v = 0;
  for (int64_t k = 0; k < whole; ++k) {
    uint64_t d =
        k < static_cast<int64_t>(digits.size()) ? static_cast<uint64_t>(digits[k] - '0') : 0;
    v = v * 10 + d;  // at most 19 digits: no wrap in 64 bits
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return tooLarge;
  return std::chrono::nanoseconds(static_cast<int64_t>(v));
}

bool parseFloatText(std::string_view t, double* value) {
  return floatSyntaxText(t) && convertFloat(t, value);
}

bool floatSyntaxText(std::string_view t) {
  bool whole = false;
  scanFloat(t, [&](size_t end, int) { whole = whole || end == t.size(); });
  return whole;
}

std::vector<std::pair<size_t, int>> floatTextEnds(std::string_view t) {
  std::vector<std::pair<size_t, int>> ends;
  scanFloat(t, [&](size_t end, int run) { ends.emplace_back(end, run); });
  return ends;
}

bool parseLeadingInt64(std::string_view s, int64_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return parseInt64(s.substr(start, i - start), out);
}

std::string humanSize(int64_t n) {
  if (n < 1024) return std::to_string(n);
  static const char units[] = "KMGTPE";
  uint64_t v = static_cast<uint64_t>(n);
  int u = 0;
  uint64_t unit = 1024;
  while (u < 5 && v / unit >= 1024) {
    unit *= 1024;
    ++u;
  }
  for (;;) {
    uint64_t q = v / unit, r = v % unit;
    uint64_t whole;
    if (q < 10) {
      // ceil(10r / unit) without overflow: r < unit <= 2^60, so 10r fits.
      uint64_t t = 10 * q + (10 * r + unit - 1) / unit;
      if (t < 100)
        return strf("%llu.%llu%c", static_cast<unsigned long long>(t / 10),
                    static_cast<unsigned long long>(t % 10), units[u]);
      whole = 10;
    } else {
      whole = q + (r > 0 ? 1 : 0);
    }
    if (whole < 1024 || u == 5)
      return strf("%llu%c", static_cast<unsigned long long>(whole), units[u]);
    unit *= 1024;
    ++u;
  }
}

std::string humanSizeUint64(uint64_t n) {
  if (n < (uint64_t{1} << 63)) return humanSize(static_cast<int64_t>(n));
  return strf("%.1fE", static_cast<double>(n) / static_cast<double>(uint64_t{1} << 60));
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

struct Suffix {
  std::string_view text;
  int64_t factor;
};

constexpr Suffix kSuffixes[] = {
    {"GiB", 1073741824}, {"MiB", 1048576},  {"KiB", 1024},  {"GB", 1000000000}, {"MB", 1000000},
    {"kB", 1000},        {"G", 1073741824}, {"M", 1048576}, {"K", 1024},        {"k", 1024},
    {"b", 512},          {"w", 2},          {"c", 1},
};

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      i = 2;
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed integer whose base follows its prefix. Returns false on a syntax
// error or when the value does not fit in 64 bits.
bool parseInteger(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string_view orig = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (c == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (c == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (c == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    if (v > (kLimit - d) / base) return false;
    v = v * base + d;
  }
  if (underscores && !underscoresOk(orig)) return false;
  if (!neg && v > static_cast<uint64_t>(kMaxInt64)) return false;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

Result<int64_t> parseDDNumber(std::string_view text) {
  Result<int64_t> r;
  const Error invalid = Error::text("invalid number");
  int64_t product = 1;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("x*", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    any = true;
    int64_t factor = 1;
    for (const Suffix& s : kSuffixes) {
      if (piece.ends_with(s.text)) {
        factor = s.factor;
        piece.remove_suffix(s.text.size());
        break;
      }
    }
    int64_t value;
    if (!parseInteger(piece, &value) || value < 0 || value > kMaxInt64 / factor) {
      r.err = invalid;
      return r;
    }
    int64_t p = value * factor;
    if (p != 0 && kMaxInt64 / p < product) {
      r.err = invalid;
      return r;
    }
    product *= p;
  }
  if (!any) {
    r.err = invalid;
    return r;
  }
  r.value = product;
  return r;
}

}  // namespace kez
