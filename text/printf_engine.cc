// The printf engine.
//
// Design: the format is walked once; literal runs and converted fields go to
// the writer piece by piece. Numbers are parsed by kez's own scanners, which
// describe the accepted syntax (base prefixes, single underscores between
// digits, hexadecimal floats with a binary exponent, inf/infinity/nan) and
// hand the cleaned text of a float to strtod for correct rounding. The same
// scanners (frame/numbers for floats) list every syntactically complete
// prefix of an argument, so the
// longest usable prefix of a bad argument is found in linear time.
//
// Layout follows these rules: the "+" and blank flags apply to every numeric
// conversion; "#" puts 0x before the zero-padded digits of x; %g without a
// precision prints the shortest digits that read back to the same double;
// infinities and NaN are spelled +Inf, -Inf and NaN and padded with blanks.
#include "text/printf_engine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "frame/numbers.h"
#include "frame/unicode.h"
#include "text/escapes.h"

namespace kez {

namespace {

constexpr std::string_view kPrintfName = "printf";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- integers ----

// Calls onEnd(end, run) for every prefix length of t that is a syntactically
// complete integer; within one run a longer prefix never has a smaller value.
template <class F>
void scanInteger(std::string_view t, bool allowSign, F&& onEnd) {
  size_t n = t.size(), i = 0;
  if (allowSign && i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t b = i;
  if (b >= n) return;
  int base = 10;
  int run = 0;
  bool saw = false;  // the previous byte was a digit or a base prefix
  if (t[b] == '0') {
    onEnd(b + 1, 0);
    char l = b + 1 < n ? lower(t[b + 1]) : 0;
    if (l == 'x' || l == 'o' || l == 'b') {
      base = l == 'x' ? 16 : l == 'o' ? 8 : 2;
      i = b + 2;
      run = 1;
    } else {
      base = 8;
      i = b + 1;
    }
    saw = true;
  }
  scanDigitRun(t, i, base, saw, [&](size_t end) { onEnd(end, run); });
}

// The magnitude of an unsigned integer text without sign, at most limit.
bool parseMagnitude(std::string_view s, uint64_t limit, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t base = 10;
  size_t i = 0;
  bool saw = false, any = false;
  if (s[0] == '0') {
    char l = s.size() >= 3 ? lower(s[1]) : 0;
    if (l == 'x' || l == 'o' || l == 'b') {
      base = l == 'x' ? 16 : l == 'o' ? 8 : 2;
      i = 2;
    } else {
      base = 8;
      i = 1;
      any = true;
    }
    saw = true;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!saw) return false;
      saw = false;
      continue;
    }
    uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return false;
    if (v > (limit - d) / base) return false;
    v = v * base + d;
    saw = any = true;
  }
  if (!saw || !any) return false;
  *out = v;
  return true;
}

// ---- trimming and messages ----

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t r = decodeRune(s, i, &len);
    if (!isSpaceRune(r)) break;
    i += len;
  }
  size_t end = i, j = i;
  while (j < s.size()) {
    size_t len;
    char32_t r = decodeRune(s, j, &len);
    j += len;
    if (!isSpaceRune(r)) end = j;
  }
  return s.substr(i, end - i);
}

void warnTo(Writer* flushFirst) {
  if (flushFirst != nullptr) (void)flushFirst->flush();
}

bool constantValue(const std::string& arg, char32_t* r, Writer* flushFirst) {
  if (arg.size() < 2 || (arg[0] != '\'' && arg[0] != '"')) return false;
  size_t len;
  *r = decodeRune(arg, 1, &len);
  if (1 + len < arg.size()) {
    warnTo(flushFirst);
    std::string rest = arg.substr(1 + len);
    fatalf(kPrintfName, "warning: %s: character(s) following character constant have been ignored",
           rest.c_str());
  }
  return true;
}

bool warnOperand(const std::string& arg, std::string_view prefix, Writer* flushFirst) {
  warnTo(flushFirst);
  return reportOperand(arg, prefix);
}

bool unsignedOrSigned(std::string_view t, uint64_t* v) {
  if (parseUnsignedText(t, v)) return true;
  int64_t s;
  if (!parseSignedText(t, &s)) return false;
  *v = static_cast<uint64_t>(s);
  return true;
}

// An argument as a number of one kind: a character constant's code point, the
// whole text when parse takes it, or else the longest leading part it takes
// (0 when none), with a warning.
template <class T>
Converted<T> convertArgument(const std::string* arg, Writer* flushFirst, NumberKind kind,
                             bool (*parse)(std::string_view, T*)) {
  Converted<T> c;
  if (arg == nullptr) return c;
  char32_t r;
  if (constantValue(*arg, &r, flushFirst)) {
    c.value = static_cast<T>(r);
    return c;
  }
  std::string_view t = trimSpace(*arg);
  if (parse(t, &c.value)) return c;
  std::string_view p = t.substr(0, numericPrefix(t, kind));
  c.value = 0;
  if (!p.empty()) parse(p, &c.value);
  c.warned = warnOperand(*arg, p, flushFirst);
  return c;
}

Converted<int64_t> toSigned(const std::string* arg, Writer* flushFirst) {
  return convertArgument<int64_t>(arg, flushFirst, NumberKind::kSigned, parseSignedText);
}

Converted<uint64_t> toUnsigned(const std::string* arg, Writer* flushFirst) {
  return convertArgument<uint64_t>(arg, flushFirst, NumberKind::kUnsigned, unsignedOrSigned);
}

Converted<double> toFloat(const std::string* arg, Writer* flushFirst) {
  return convertArgument<double>(arg, flushFirst, NumberKind::kFloat, parseFloatText);
}

// ---- layout ----

struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  bool hasWidth = false, hasPrec = false;
  size_t width = 0, prec = 0;
};

// Reads a flag run in any order: flags anywhere, a number before "." is the
// width, a number after it the precision (a later number replaces an
// earlier one).
bool parseSpec(std::string_view run, Spec* s) {
  bool inNum = false, afterDot = false;
  size_t* target = nullptr;
  for (char c : run) {
    if (c >= '0' && c <= '9' && (inNum || c != '0')) {
      if (!inNum) {
        inNum = true;
        target = afterDot ? &s->prec : &s->width;
        *target = 0;
        (afterDot ? s->hasPrec : s->hasWidth) = true;
      }
      *target = *target * 10 + static_cast<size_t>(c - '0');
      if (*target > kPrintfMaxField) return false;
      continue;
    }
    inNum = false;
    switch (c) {
      case '-': s->minus = true; break;
      case '+': s->plus = true; break;
      case ' ': s->space = true; break;
      case '#': s->sharp = true; break;
      case '0': s->zero = true; break;
      case '.':
        afterDot = true;
        s->hasPrec = true;
        s->prec = 0;
        target = &s->prec;
        inNum = true;
        break;
      default: break;
    }
  }
  if (s->minus) s->zero = false;
  return true;
}

// Pads body (already holding sign and prefix) with blanks to the width,
// counting width in units of the caller's choice (bytes or code points).
void padBlanks(std::string& out, std::string_view body, size_t units, const Spec& s,
               char fill = ' ') {
  size_t pad = s.hasWidth && s.width > units ? s.width - units : 0;
  out.reserve(body.size() + pad);
  if (!s.minus) out.append(pad, fill);
  out.append(body);
  if (s.minus) out.append(pad, ' ');
}

void formatInteger(std::string& out, const Spec& s, bool negative, uint64_t u, int base,
                   bool upper) {
  size_t prec = 0;
  if (s.hasPrec) {
    prec = s.prec;
    if (prec == 0 && u == 0) {
      padBlanks(out, "", 0, s);
      return;
    }
  } else if (s.zero && s.hasWidth) {
    prec = s.width;
    if ((negative || s.plus || s.space) && prec > 0) --prec;
  }
  char digits[72];
  char* end = digits + sizeof digits;
  char* p = end;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    *--p = set[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  size_t nd = static_cast<size_t>(end - p);
  std::string body;
  body.reserve(3 + std::max(nd, prec));
  if (negative)
    body.push_back('-');
  else if (s.plus)
    body.push_back('+');
  else if (s.space)
    body.push_back(' ');
  if (s.sharp && base == 16) body.append(upper ? "0X" : "0x");
  if (s.sharp && base == 8 && *p != '0' && prec <= nd) body.push_back('0');
  if (prec > nd) body.append(prec - nd, '0');
  body.append(p, nd);
  padBlanks(out, body, body.size(), s);
}

// Digits of |v| in scientific form: significant digits and decimal exponent.
// sig < 0 asks for the shortest digits that read back to v.
void sciDigits(double a, int sig, std::string* digits, int* exp10) {
  char buf[1024];
  std::to_chars_result r =
      sig < 0 ? std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, sig - 1);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = t.find('e');
  digits->clear();
  for (char c : t.substr(0, e))
    if (c != '.') digits->push_back(c);
  int x = 0;
  std::from_chars(t.data() + e + 2, t.data() + t.size(), x);
  *exp10 = t[e + 1] == '-' ? -x : x;
}

void appendExponent(std::string& out, int x, bool upper) {
  out.push_back(upper ? 'E' : 'e');
  out.push_back(x < 0 ? '-' : '+');
  unsigned ax = static_cast<unsigned>(x < 0 ? -x : x);
  if (ax < 10) out.push_back('0');
  out.append(std::to_string(ax));
}

// Lays out significant digits d with decimal exponent x in %g style.
std::string layoutG(std::string d, int x, bool sci, bool keepZeros, bool upper) {
  std::string out;
  if (sci) {
    out.push_back(d[0]);
    std::string frac = d.substr(1);
    if (!keepZeros)
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty() || keepZeros) out.push_back('.');
    out += frac;
    appendExponent(out, x, upper);
    return out;
  }
  std::string intPart, frac;
  if (x >= 0) {
    size_t ni = static_cast<size_t>(x) + 1;
    if (d.size() < ni) d.append(ni - d.size(), '0');
    intPart = d.substr(0, ni);
    frac = d.substr(ni);
  } else {
    intPart = "0";
    frac.assign(static_cast<size_t>(-x - 1), '0');
    frac += d;
  }
  if (!keepZeros)
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out = intPart;
  if (!frac.empty() || keepZeros) out.push_back('.');
  out += frac;
  return out;
}

// Beyond these counts the exact decimal expansion of a double has only zeros.
constexpr size_t kExactFixed = 1100;
constexpr size_t kExactSig = 800;

void formatFloat(std::string& out, const Spec& s, double v, char letter) {
  bool upper = letter == 'E' || letter == 'G';
  char l = lower(letter);
  bool negative = std::signbit(v);
  std::string body;
  if (std::isnan(v) || std::isinf(v)) {
    if (std::isnan(v)) {
      if (s.plus)
        body.push_back('+');
      else if (s.space)
        body.push_back(' ');
      body.append("NaN");
    } else {
      body.push_back(negative ? '-' : (s.space && !s.plus) ? ' ' : '+');
      body.append("Inf");
    }
    Spec blank = s;
    blank.zero = false;
    padBlanks(out, body, body.size(), blank);
    return;
  }
  double a = std::fabs(v);
  size_t prec = s.hasPrec ? s.prec : 6;
  std::string num;
  if (l == 'f') {
    size_t p = std::min(prec, kExactFixed);
    char buf[2048];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, static_cast<int>(p));
    num.assign(buf, r.ptr);
    num.append(prec - p, '0');
    if (prec == 0 && s.sharp) num.push_back('.');
  } else if (l == 'e') {
    size_t p = std::min(prec, kExactSig);
    std::string d;
    int x;
    sciDigits(a, static_cast<int>(p) + 1, &d, &x);
    d.append(prec - p, '0');
    num.push_back(d[0]);
    if (prec > 0 || s.sharp) num.push_back('.');
    num.append(d, 1);
    appendExponent(num, x, upper);
  } else {
    std::string d;
    int x;
    if (!s.hasPrec) {
      sciDigits(a, -1, &d, &x);
      if (s.sharp && d.size() < 6) d.append(6 - d.size(), '0');
      num = layoutG(d, x, x < -4 || x >= 6, s.sharp, upper);
    } else {
      size_t p = prec == 0 ? 1 : prec;
      size_t g = std::min(p, kExactSig);
      sciDigits(a, static_cast<int>(g), &d, &x);
      if (s.sharp) d.append(p - g, '0');
      bool sci = x < -4 || static_cast<long long>(x) >= static_cast<long long>(p);
      num = layoutG(d, x, sci, s.sharp, upper);
    }
  }
  char sign = negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
  size_t len = num.size() + (sign ? 1 : 0);
  if (s.zero && s.hasWidth && s.width > len) {
    if (sign) body.push_back(sign);
    body.append(s.width - len, '0');
    body += num;
    out += body;
    return;
  }
  if (sign) body.push_back(sign);
  body += num;
  padBlanks(out, body, body.size(), s);
}

void formatString(std::string& out, const Spec& s, std::string_view text) {
  size_t runes = 0, i = 0;
  size_t limit = s.hasPrec ? s.prec : SIZE_MAX;
  while (i < text.size() && runes < limit) {
    size_t len;
    decodeRune(text, i, &len);
    i += len;
    ++runes;
  }
  padBlanks(out, text.substr(0, i), runes, s, s.zero ? '0' : ' ');
}

bool isFlagByte(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '.' || (c >= '0' && c <= '9');
}

}  // namespace

bool parseSignedText(std::string_view t, int64_t* value) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  uint64_t m;
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (!parseMagnitude(t, limit, &m)) return false;
  *value = neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool parseUnsignedText(std::string_view t, uint64_t* value) {
  return parseMagnitude(t, UINT64_MAX, value);
}

namespace {

// The longest accepted prefix among the syntactically complete ones. Within a
// run acceptance holds for a leading part of the run only (longer texts only
// grow past the range), or fails for the run as a whole, so each run costs
// one check plus a binary search.
template <class Accepts>
size_t longestAccepted(std::string_view text, const std::vector<std::pair<size_t, int>>& ends,
                       Accepts&& accepts) {
  size_t k = ends.size();
  while (k > 0) {
    size_t last = k - 1, first = last;
    while (first > 0 && ends[first - 1].second == ends[last].second) --first;
    auto ok = [&](size_t idx) { return accepts(text.substr(0, ends[idx].first)); };
    if (ok(last)) return ends[last].first;
    size_t lo = first, hi = last;  // the first failing index lies in [lo, hi]
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (ok(mid))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo > first) return ends[lo - 1].first;
    k = first;
  }
  return 0;
}

}  // namespace

size_t numericPrefix(std::string_view text, NumberKind kind) {
  std::vector<std::pair<size_t, int>> ends;
  auto collect = [&](size_t e, int run) { ends.emplace_back(e, run); };
  if (kind == NumberKind::kFloat) {
    ends = floatTextEnds(text);
    return longestAccepted(text, ends, [](std::string_view p) {
      double d;
      return parseFloatText(p, &d);
    });
  }
  scanInteger(text, true, collect);
  size_t best = longestAccepted(text, ends, [](std::string_view p) {
    int64_t v;
    return parseSignedText(p, &v);
  });
  if (kind == NumberKind::kUnsigned) {
    ends.clear();
    scanInteger(text, false, collect);
    best = std::max(best, longestAccepted(text, ends, [](std::string_view p) {
                      uint64_t v;
                      return parseUnsignedText(p, &v);
                    }));
  }
  return best;
}

bool reportOperand(std::string_view arg, std::string_view prefix) {
  std::string a(arg);
  if (!prefix.empty())
    fatalf(kPrintfName, "'%s': value not completely converted", a.c_str());
  else
    fatalf(kPrintfName, "'%s': expected a numeric value", a.c_str());
  return true;
}

CharConstant charConstant(std::string_view arg) {
  CharConstant c;
  std::string a(arg);
  c.isConstant = constantValue(a, &c.rune, nullptr);
  return c;
}

Converted<int64_t> printfSigned(const std::string* arg) { return toSigned(arg, nullptr); }
Converted<uint64_t> printfUnsigned(const std::string* arg) { return toUnsigned(arg, nullptr); }
Converted<double> printfFloat(const std::string* arg) { return toFloat(arg, nullptr); }

PrintfResult writePrintf(Writer& w, std::string_view f, std::span<const std::string> args) {
  PrintfResult r;
  size_t cursor = 0, i = 0, n = f.size();
  std::string field;
  auto wrote = [&]() {
    if (w.err()) {
      r.err = w.err();
      return false;
    }
    return true;
  };
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) pct = n;
    if (pct > i) {
      w.write(f.substr(i, pct - i));
      if (!wrote()) return r;
    }
    if (pct >= n) break;
    i = pct + 1;
    if (i >= n) {
      r.err = Error::text("invalid trailing %");
      return r;
    }
    if (f[i] == '%') {
      w.write("%");
      if (!wrote()) return r;
      ++i;
      continue;
    }
    size_t runStart = i;
    while (i < n && isFlagByte(f[i])) ++i;
    if (i >= n) {
      r.err = Error::text("incomplete conversion");
      return r;
    }
    std::string_view run = f.substr(runStart, i - runStart);
    char letter = f[i++];
    const std::string* arg = cursor < args.size() ? &args[cursor] : nullptr;
    ++cursor;
    ++r.conversions;
    Spec spec;
    if (!parseSpec(run, &spec)) {
      r.err = Error::text("field width or precision too large");
      return r;
    }
    field.clear();
    switch (letter) {
      case 'd':
      case 'i': {
        auto c = toSigned(arg, &w);
        r.warned |= c.warned;
        bool neg = c.value < 0;
        uint64_t mag = neg ? 0 - static_cast<uint64_t>(c.value) : static_cast<uint64_t>(c.value);
        formatInteger(field, spec, neg, mag, 10, false);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        auto c = toUnsigned(arg, &w);
        r.warned |= c.warned;
        int base = letter == 'o' ? 8 : letter == 'u' ? 10 : 16;
        Spec us = spec;
        if (letter == 'u') us.sharp = false;
        formatInteger(field, us, false, c.value, base, letter == 'X');
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        auto c = toFloat(arg, &w);
        r.warned |= c.warned;
        formatFloat(field, spec, c.value, letter);
        break;
      }
      case 's':
        formatString(field, spec, arg != nullptr ? std::string_view(*arg) : std::string_view());
        break;
      case 'c':
        if (arg != nullptr && !arg->empty()) field.push_back((*arg)[0]);
        break;
      case 'b':
        if (arg != nullptr) field = decodeEscapes(*arg, EscapeDialect::kPrintfB);
        break;
      default: {
        std::string msg = "unsupported conversion %";
        appendRune(msg, static_cast<unsigned char>(letter));
        r.err = Error::text(msg);
        return r;
      }
    }
    if (!field.empty()) {
      w.write(field);
      if (!wrote()) return r;
    }
  }
  return r;
}

}  // namespace kez
