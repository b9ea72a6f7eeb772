// seq: prints an arithmetic sequence of decimal numbers.
#include "text/seq.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "text/printf_engine.h"
#include "text/text_applets.h"

namespace kez {

extern const char kSeqHelp[] =
    "Usage: seq [-w] [-s STRING] [-f FORMAT] [FIRST [INCREMENT]] LAST\nPrint a numeric sequence. "
    "How "
    "many decimals each value carries is taken from the\noperands: 0.10 asks for two. -w pads with "
    "leading zeros to an equal width.";

// The number of decimals an operand asks for: digits after the point, less
// the exponent, never below 0. Saturates far beyond any useful count.
uint64_t decimalPlaces(std::string_view text) {
  std::string_view mant = text;
  int64_t exp = 0;
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    mant = text.substr(0, e);
    std::string_view x = text.substr(e + 1);
    if (!x.empty() && x[0] == '+') x.remove_prefix(1);
    if (x.empty() || x[0] == '+') return 0;
    auto r = std::from_chars(x.data(), x.data() + x.size(), exp);
    if (r.ec != std::errc() || r.ptr != x.data() + x.size()) return 0;
  }
  size_t dot = mant.find('.');
  int64_t frac = dot == std::string_view::npos ? 0 : static_cast<int64_t>(mant.size() - dot - 1);
  constexpr int64_t kCap = int64_t{1} << 60;
  if (exp < -kCap) exp = -kCap;
  if (exp > kCap) exp = kCap;
  int64_t d = frac - exp;
  return d < 0 ? 0 : static_cast<uint64_t>(d);
}

// text padded with zeros after its sign to width.
std::string padNumber(std::string_view text, size_t width) {
  if (text.size() >= width) return std::string(text);
  std::string out;
  size_t s = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  out.append(text.substr(0, s));
  out.append(width - text.size(), '0');
  out.append(text.substr(s));
  return out;
}

namespace {

// Past this many decimals the fixed text of a double only gains zeros, which
// are counted instead of stored.
constexpr uint64_t kExactDecimals = 1100;
constexpr size_t kBatch = 64 * 1024;

struct FixedText {
  std::string core;
  uint64_t zeros = 0;  // zeros that follow core
  uint64_t size() const { return core.size() + zeros; }
};

void fixedText(double v, uint64_t decimals, FixedText* t) {
  t->zeros = 0;
  char buf[2048];
  if (decimals == 0 && std::fabs(v) < 9007199254740992.0 && v == std::trunc(v) &&
      !(v == 0 && std::signbit(v))) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    t->core.assign(buf, r.ptr);
    return;
  }
  uint64_t p = decimals < kExactDecimals ? decimals : kExactDecimals;
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, static_cast<int>(p));
  t->core.assign(buf, r.ptr);
  t->zeros = decimals - p;
}

void writeZeros(Writer& w, uint64_t n) {
  static const std::string kZeros(4096, '0');
  while (n > 0 && !w.err()) {
    size_t k = n < kZeros.size() ? static_cast<size_t>(n) : kZeros.size();
    w.write(std::string_view(kZeros).substr(0, k));
    n -= k;
  }
}

void writePadded(Writer& w, const FixedText& t, uint64_t width) {
  if (t.size() < width) {
    std::string_view c = t.core;
    size_t s = (!c.empty() && (c[0] == '-' || c[0] == '+')) ? 1 : 0;
    w.write(c.substr(0, s));
    writeZeros(w, width - t.size());
    w.write(c.substr(s));
  } else {
    w.write(t.core);
  }
  writeZeros(w, t.zeros);
}

struct SeqOptions {
  std::string separator = "\n", format;
  bool equalWidth = false;
  double first = 1, inc = 1, last = 0;
  uint64_t decimals = 0;  // the most any operand asks for
};

constexpr LongOption kSeqLongs[] = {{"--equal-width", 'w'}};

// Options come first and only as whole words; the first other word (a
// negative number, say) starts the operands.
int seqSpecial(std::string_view w) {
  bool known = w == "-f" || w == "-s" || w == "-w" || w == "--equal-width" || w == "--";
  return known ? kArgPass : kArgOperand;
}

const ArgSyntax kSeqSyntax = {
    .letters = "fsw",
    .valueLetters = "fs",
    .longs = kSeqLongs,
    .clusters = false,
    .permute = false,
    .special = seqSpecial,
    .missingValue = "-%s requires an argument",
};

Result<SeqOptions> parseSeqOptions(const Args& args) {
  SeqOptions o;
  ArgWalker w(args, kSeqSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'f': o.format = w.value(); break;
      case 's': o.separator = w.value(); break;
      case 'w': o.equalWidth = true; break;
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  size_t nops = operands.size();
  if (nops < 1 || nops > 3)
    return Error::text("expected LAST, FIRST LAST, or FIRST INCREMENT LAST");
  double vals[3];
  for (size_t k = 0; k < nops; ++k) {
    if (!parseFloatText(operands[k], &vals[k])) return Error::text("invalid numeric operand");
    o.decimals = std::max(o.decimals, decimalPlaces(operands[k]));
  }
  o.last = vals[nops - 1];
  if (nops >= 2) o.first = vals[0];
  if (nops == 3) o.inc = vals[1];
  return o;
}

// A sequence must move: an increment of zero never reaches LAST.
Error validateSeqOptions(const SeqOptions& o) {
  if (o.inc == 0) return Error::text("invalid numeric operand");
  return {};
}

// How many values run from first by inc up to last; 0 when last lies
// behind first or the count is beyond counting.
uint64_t seqCount(const SeqOptions& o) {
  double q = (o.last - o.first) / o.inc;
  if (q < 0 || std::isnan(q)) return 0;
  double sum = q + 1e-12 * std::fabs(q) + 1e-9;
  if (std::isinf(sum) || sum >= 9223372036854775808.0) return 0;
  return static_cast<uint64_t>(sum) + 1;
}

// The width -w pads to: that of the wider of the first and the last value.
uint64_t seqWidth(const SeqOptions& o, uint64_t count) {
  if (!o.equalWidth || !o.format.empty()) return 0;
  FixedText t;
  fixedText(o.first, o.decimals, &t);
  uint64_t width = t.size();
  fixedText(static_cast<double>(count - 1) * o.inc + o.first, o.decimals, &t);
  return std::max(width, t.size());
}

// Values are gathered in a batch of their own, which costs less than a
// writer call per value. The batch is plain numbers over memory its caller
// owns, so that the compiler keeps the fill level in a register; the caller
// flushes it at the end.
class SeqBatch {
 public:
  SeqBatch(Writer& out, std::vector<char>& storage)
      : out_(out), buf_(storage.data()), cap_(storage.size()) {}

  void flush() {
    out_.write(std::string_view(buf_, used_));
    used_ = 0;
  }
  void append(std::string_view s) {
    if (used_ + s.size() > cap_) {
      flush();
      if (s.size() > cap_) {
        out_.write(s);
        return;
      }
    }
    if (s.size() == 1)
      buf_[used_] = s[0];
    else
      std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  // Room for n bytes at end(), flushing first when they would not fit; the
  // caller writes them and moves the end with advance() or setEnd().
  void reserve(size_t n) {
    if (used_ + n > cap_) flush();
  }
  char* end() const { return buf_ + used_; }
  char* limit() const { return buf_ + cap_; }
  void advance(size_t n) { used_ += n; }
  void setEnd(char* p) { used_ = static_cast<size_t>(p - buf_); }
  bool full() const { return used_ >= kBatch; }

 private:
  Writer& out_;
  char* buf_;
  size_t cap_;
  size_t used_ = 0;
};

std::atomic<bool> plainCountForced{false};

// Counting up by one from a whole number that stays exact: the decimal text
// is incremented in place instead of being converted afresh.
bool countsUpByOne(const SeqOptions& o, uint64_t count, uint64_t width) {
  return o.format.empty() && o.decimals == 0 && width == 0 && o.inc == 1 && o.first >= 0 &&
         o.first == std::trunc(o.first) &&
         static_cast<double>(count - 1) + o.first < 9007199254740992.0 && !std::signbit(o.first);
}

// Kept out of line, as is writeValues: each loop then gets the registers to
// itself, which measurably shortens the loop.
[[gnu::noinline]] void writeCountingUp(Writer& out, const SeqOptions& o, uint64_t count) {
  // Held here rather than read through o, which every byte stored into the
  // batch could have changed as far as the compiler knows.
  const std::string_view separator = o.separator;
  std::vector<char> storage(kBatch + 8192);
  SeqBatch batch(out, storage);
  char digits[24];
  char* end = digits + sizeof digits;
  auto r = std::to_chars(digits, end, static_cast<int64_t>(o.first));
  size_t len = static_cast<size_t>(r.ptr - digits);
  std::memmove(end - len, digits, len);
  char* start = end - len;
  for (uint64_t j = 0; j < count; ++j) {
    if (j > 0) batch.append(separator);
    size_t n = static_cast<size_t>(end - start);
    batch.reserve(n);
    std::memcpy(batch.end(), start, n);
    batch.advance(n);
    char* p = end - 1;
    while (p >= start && *p == '9') *p-- = '0';
    if (p >= start)
      ++*p;
    else
      *--start = '1';
    if (batch.full()) {
      batch.flush();
      if (out.err()) break;
    }
  }
  batch.flush();
}

// Every other sequence, value by value: through the format, as a whole
// number, or as fixed text with o.decimals decimals padded to width. A
// failure of the format is given back, with what came before it written.
[[gnu::noinline]] Error writeValues(Writer& out, const SeqOptions& o, uint64_t count,
                                    uint64_t width) {
  // Held here for the same reason as in writeCountingUp.
  const std::string_view separator = o.separator;
  const double first = o.first, inc = o.inc;
  const uint64_t decimals = o.decimals;
  const bool formatted = !o.format.empty();
  std::vector<char> storage(kBatch + 8192);
  SeqBatch batch(out, storage);
  std::vector<std::string> arg(1);
  FixedText t;
  for (uint64_t j = 0; j < count; ++j) {
    if (j > 0) batch.append(separator);
    double v = static_cast<double>(j) * inc + first;
    if (formatted) {
      batch.flush();
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      arg[0].assign(buf, r.ptr);
      PrintfResult pr = writePrintf(out, o.format, arg);
      if (pr.err && !out.err()) return pr.err;
    } else if (decimals == 0 && width == 0 && std::fabs(v) < 9007199254740992.0 &&
               v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
      batch.reserve(32);
      batch.setEnd(std::to_chars(batch.end(), batch.limit(), static_cast<int64_t>(v)).ptr);
    } else {
      fixedText(v, decimals, &t);
      if (t.zeros == 0) {
        std::string_view c = t.core;
        if (c.size() < width) {
          size_t sg = (!c.empty() && (c[0] == '-' || c[0] == '+')) ? 1 : 0;
          batch.append(c.substr(0, sg));
          batch.append(std::string(static_cast<size_t>(width - c.size()), '0'));
          c.remove_prefix(sg);
        }
        batch.append(c);
      } else {
        batch.flush();
        writePadded(out, t, width);
      }
    }
    if (batch.full()) batch.flush();
    if (out.err()) break;
  }
  batch.flush();
  return {};
}

// Prints the sequence and its final newline into out; a failure of the
// format ends it early, without the newline. plainCount: never in place;
// *inPlace says whether the run was.
Error runSeq(Writer& out, const SeqOptions& o, bool plainCount, bool* inPlace) {
  uint64_t count = seqCount(o);
  if (count == 0) return {};
  uint64_t width = seqWidth(o, count);
  if (!plainCount && countsUpByOne(o, count, width)) {
    *inPlace = true;
    writeCountingUp(out, o, count);
  } else if (Error e = writeValues(out, o, count, width)) {
    return e;
  }
  out.write("\n");
  return {};
}

}  // namespace

void forceSeqPlainCount(bool plain) { plainCountForced.store(plain, std::memory_order_relaxed); }

int cmdSeq(Args args) { return seqTo(std::move(args), 1); }

int seqTo(Args args, int fd, bool* inPlace) {
  const bool plainCount = plainCountForced.load(std::memory_order_relaxed);
  bool counted = false;
  if (inPlace == nullptr) inPlace = &counted;
  *inPlace = false;
  Result<SeqOptions> parsed = parseSeqOptions(args);
  if (!parsed.ok()) return reportError("seq", parsed.err);
  if (Error e = validateSeqOptions(parsed.value)) return reportError("seq", e);
  Writer out(fd, 64 * 1024);
  if (Error e = runSeq(out, parsed.value, plainCount, inPlace)) {
    // What was printed before the failure comes first.
    (void)out.flush();
    return reportError("seq", e);
  }
  return finishOutput("seq", out, 0);
}

}  // namespace kez
