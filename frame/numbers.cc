#include "frame/numbers.h"

#include <charconv>

#include "frame/output.h"

namespace kez {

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

}  // namespace kez
