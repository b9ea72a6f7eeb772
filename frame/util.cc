/*
 * Turns command-line words, numbers, file sizes and mode bits into the forms applets work with,
 * and wraps a few kernel calls. The functions keep no state between calls. Number parsing is
 * layered: the lenient parser only picks out a span of text and the strict one judges it. Size
 * formatting is layered too, with the unsigned version handing over whatever fits in a signed
 * value. Failures come back as a bool, an Error or a Result.
 */
#include "frame/util.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "frame/output.h"
#include "frame/unicode.h"

namespace kez {

std::vector<std::string> expandShortOptions(const std::vector<std::string>& args,
                                            std::string_view valueLetters) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The insert starts at i, so "--" itself is copied too and a later parser still sees where the
    // options end.
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // The length test comes first, which keeps a[0] and a[1] within the word.
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') {
      out.push_back(a);
      continue;
    }
    for (size_t j = 1; j < a.size(); ++j) {
      out.push_back(std::string{'-', a[j]});
      if (valueLetters.find(a[j]) != std::string_view::npos) {
        // With 'm' taking a value, "-vm755" gives "-v" "-m" "755". When the letter ends the word
        // nothing is added, and the following argument is left to serve as its value.
        if (j + 1 < a.size()) out.push_back(a.substr(j + 1));
        break;
      }
    }
  }
  return out;
}

bool parseInt64(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  // Parsing into an unsigned type makes from_chars refuse a second sign, so "+-1" fails here.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The magnitude may reach 2^63 only for a negative number. Negating it in unsigned arithmetic
  // then gives INT64_MIN without signed overflow. *out is written only on success.
  if (mag > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  *out = static_cast<int64_t>(neg ? 0 - mag : mag);
  return true;
}

bool parseLeadingInt64(std::string_view s, int64_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // A lone sign or no digits leaves a span that parseInt64 refuses, so neither needs a check here.
  return parseInt64(s.substr(start, i - start), out);
}

bool parseFlags(std::string_view applet, const std::vector<std::string>& args,
                std::vector<std::string>* operands,
                const std::function<bool(std::string_view)>& onLong,
                const std::function<bool(char)>& onLetter) {
  bool optionsDone = false;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands->push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a[1] == '-' && onLong && onLong(a)) {
      continue;
    } else {
      for (size_t i = 1; i < a.size(); ++i) {
        if (onLetter(a[i])) continue;
        size_t len;
        // Letters are offered byte by byte, but the message needs the whole character, so its
        // length is decoded from the refused byte. Operands and letters handled before this point
        // stay handled.
        decodeRune(a, i, &len);
        fatalf(applet, "invalid option -- '%s'", a.substr(i, len).c_str());
        return false;
      }
    }
  }
  return true;
}

std::string humanSize(int64_t n) {
  if (n < 1024) return std::to_string(n);
  static const char units[] = "KMGTPE";
  uint64_t v = static_cast<uint64_t>(n);
  int u = 0;
  uint64_t unit = 1024;
  // Stops at the unit that leaves a quotient below 1024, or at E, the last letter in the table.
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
      // Rounding up reached 10.0, which is shown without a decimal: 10239 has q = 9 and r = 1023,
      // so t = 90 + 10 = 100 and the result is "10K".
      whole = 10;
    } else {
      whole = q + (r > 0 ? 1 : 0);
    }
    if (whole < 1024 || u == 5)
      return strf("%llu%c", static_cast<unsigned long long>(whole), units[u]);
    // Rounding up can reach 1024 of a unit, so the next one is tried: 1048575 is 1024K after
    // rounding, and the second pass prints "1.0M".
    unit *= 1024;
    ++u;
  }
}

std::string humanSizeUint64(uint64_t n) {
  if (n < (uint64_t{1} << 63)) return humanSize(static_cast<int64_t>(n));
  return strf("%.1fE", static_cast<double>(n) / static_cast<double>(uint64_t{1} << 60));
}

struct timespec atimeOf(const struct stat& st) {
  return st.st_atim;
}

Result<int> unixWinsize(int fd) {
  Result<int> r;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    r.err = Error::sys(errno);
    return r;
  }
  r.value = ws.ws_col;
  return r;
}

void prefaultForWrite(void* p, size_t n) {
  constexpr size_t kPage = 4096;
  if (n < (size_t{1} << 20)) return;
  // The start is rounded up and the end down, so only pages lying wholly inside the buffer are
  // populated; madvise also needs a page-aligned start.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~uintptr_t{kPage - 1};
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{kPage - 1};
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

mode_t fileModeFromOctal(uint32_t n) {
  mode_t m = n & 0777;
  if (n & 04000) m |= S_ISUID;
  if (n & 02000) m |= S_ISGID;
  if (n & 01000) m |= S_ISVTX;
  return m;
}

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop continues after those already filled.
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kez
