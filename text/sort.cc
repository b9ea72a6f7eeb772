// sort: all lines of all inputs in memory, ordered by a stable sort.
//
// Lines are copied into large chunks; each gets a small record with its key
// (the line itself, or its blank-stripped or case-folded form, derived once
// instead of at every comparison), the key's first eight bytes as a
// big-endian number so most comparisons never touch the line, and with -n
// the line's number. The records are what gets sorted.
#include "text/sort.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/unicode.h"
#include "text/text_applets.h"

namespace kez {

extern const char kSortHelp[] =
    "Usage: sort [OPTION]... [FILE]...\n"
    "Sort lines of text.\n"
    "\n"
    "Options:\n"
    "  -n        compare numeric prefixes\n"
    "  -r        reverse the result\n"
    "  -u        emit one line per equal key\n"
    "  -f        fold case\n"
    "  -b        ignore leading blanks\n"
    "  -c        check ordering without producing output\n"
    "  --help    show this help";

double leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  bool dot = false;
  while (i < s.size()) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++i;
    } else if (s[i] == '.' && !dot) {
      dot = true;
      ++i;
    } else {
      break;
    }
  }
  if (i == start) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, v);
  // A value beyond the double range is no number; one that only underflows
  // is 0 anyway.
  if (ec != std::errc() || end != s.data() + i) return 0;
  return v;
}

namespace {

// Append-only storage for line bytes; what it hands out never moves.
class Arena {
 public:
  const char* add(std::string_view s) {
    if (s.size() > left_) grow(s.size());
    char* p = cur_;
    if (!s.empty()) memcpy(p, s.data(), s.size());
    cur_ += s.size();
    left_ -= s.size();
    return p;
  }

 private:
  static constexpr size_t kChunk = 4 << 20;
  void grow(size_t n) {
    size_t size = std::max(kChunk, n);
    chunks_.emplace_back(new char[size]);
    cur_ = chunks_.back().get();
    left_ = size;
  }
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

inline uint64_t prefixOf(const char* p, size_t n) {
  unsigned char b[8] = {};
  memcpy(b, p, std::min<size_t>(n, 8));
  uint64_t v;
  memcpy(&v, b, 8);
  return __builtin_bswap64(v);
}

// A line's sort record: its key and where the line is.
struct Rec {
  uint64_t prefix;
  const char* key;
  uint32_t klen;
  uint32_t idx;  // position in input order
};

struct NumRec {
  Rec r;
  double num;
};

inline int compareKeys(const Rec& a, const Rec& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  uint32_t m = std::min(a.klen, b.klen);
  if (m > 8) {
    int c = memcmp(a.key + 8, b.key + 8, m - 8);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return (a.klen > b.klen) - (a.klen < b.klen);
}

inline int compareRecs(const Rec& a, const Rec& b) { return compareKeys(a, b); }
inline int compareRecs(const NumRec& a, const NumRec& b) {
  if (a.num < b.num) return -1;
  if (b.num < a.num) return 1;
  return compareKeys(a.r, b.r);
}
inline const Rec& recOf(const Rec& r) { return r; }
inline const Rec& recOf(const NumRec& r) { return r.r; }

// Equality for -u: with -n the number alone decides.
inline bool sameForUnique(const Rec& a, const Rec& b) { return compareKeys(a, b) == 0; }
inline bool sameForUnique(const NumRec& a, const NumRec& b) { return a.num == b.num; }

struct Options {
  bool blanks = false, check = false, fold = false, numeric = false, reverse = false,
       unique = false;
  std::vector<std::string> operands;
};

constexpr LongOption kSortLongs[] = {
    {"--check", 'c'},   {"--ignore-case", 'f'}, {"--numeric-sort", 'n'},
    {"--reverse", 'r'}, {"--unique", 'u'},
};

// An unknown long option reads as letters, of which the second dash is the
// first unknown one.
const ArgSyntax kSortSyntax = {
    .letters = "bcfnru",
    .longs = kSortLongs,
    .invalidWord = "invalid option -- '-'",
};

Result<Options> parseSortOptions(const Args& args) {
  Options o;
  ArgWalker w(args, kSortSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'b': o.blanks = true; break;
      case 'c': o.check = true; break;
      case 'f': o.fold = true; break;
      case 'n': o.numeric = true; break;
      case 'r': o.reverse = true; break;
      case 'u': o.unique = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

struct LineRef {
  const char* p;
  uint32_t len;
};

// Everything read, in input order.
struct Loaded {
  Arena arena;
  std::vector<Rec> recs;
  std::vector<double> nums;    // with -n
  std::vector<LineRef> lines;  // when keys are not the lines themselves
  int status = 0;
};

void load(const Options& o, Loaded* d) {
  const bool keyIsLine = !o.blanks && !o.fold;
  std::string folded;
  for (const std::string& name : o.operands) {
    Result<Input> in = openInput(name);
    if (!in.ok()) {
      fatalf("sort", "cannot read: %s: %s", name.c_str(), errText(in.err).c_str());
      d->status = 2;
      continue;
    }
    LineScanner sc = newLineScanner(in.value);
    std::string_view line;
    while (sc.next(&line)) {
      const char* stored = d->arena.add(line);
      std::string_view key(stored, line.size());
      if (o.blanks) {
        size_t k = 0;
        while (k < key.size() && (key[k] == ' ' || key[k] == '\t')) ++k;
        key.remove_prefix(k);
      }
      if (o.fold) {
        folded.clear();
        appendLowerRunes(folded, key);
        key = std::string_view(d->arena.add(folded), folded.size());
      }
      uint32_t idx = static_cast<uint32_t>(d->recs.size());
      d->recs.push_back(Rec{prefixOf(key.data(), key.size()), key.data(),
                            static_cast<uint32_t>(key.size()), idx});
      if (!keyIsLine) d->lines.push_back(LineRef{stored, static_cast<uint32_t>(line.size())});
      if (o.numeric) d->nums.push_back(leadingNumber(key));
    }
    if (scanErr("sort", name, sc)) d->status = 2;
    if (Error err = in.value.close()) {
      fatalf("sort", "%s: %s", name.c_str(), errText(err).c_str());
      d->status = 2;
    }
  }
}

std::string_view lineOf(const Loaded& d, const Rec& r) {
  if (d.lines.empty()) return std::string_view(r.key, r.klen);
  const LineRef& l = d.lines[r.idx];
  return std::string_view(l.p, l.len);
}

template <class R>
int checkOrder(const Loaded& d, const std::vector<R>& recs, bool reverse) {
  for (size_t i = 1; i < recs.size(); ++i) {
    int c = compareRecs(recs[i], recs[i - 1]);
    if (reverse ? c > 0 : c < 0) {
      std::string msg = strf("sort: -c: disorder at line %zu: ", i + 1);
      msg.append(lineOf(d, recOf(recs[i])));
      msg.push_back('\n');
      (void)writeAll(2, msg, "/dev/stderr");
      return 1;
    }
  }
  return 0;
}

template <class R>
int sortAndWrite(const Loaded& d, std::vector<R>& recs, const Options& o) {
  if (o.check) {
    int c = checkOrder(d, recs, o.reverse);
    return c != 0 ? c : d.status;
  }
  std::stable_sort(recs.begin(), recs.end(),
                   [](const R& a, const R& b) { return compareRecs(a, b) < 0; });
  if (o.reverse) std::reverse(recs.begin(), recs.end());
  Writer out(1);
  const R* last = nullptr;
  for (const R& r : recs) {
    if (o.unique && last != nullptr && sameForUnique(*last, r)) continue;
    last = &r;
    out.write(lineOf(d, recOf(r))).put('\n');
  }
  return finishOutputText("sort", out, d.status);
}

}  // namespace

int cmdSort(Args args) {
  Result<Options> parsed = parseSortOptions(args);
  if (!parsed.ok()) return reportError("sort", parsed.err, 2);
  Options& o = parsed.value;
  if (o.operands.empty()) o.operands.push_back("-");
  Loaded d;
  load(o, &d);
  if (!o.numeric) return sortAndWrite(d, d.recs, o);
  std::vector<NumRec> recs;
  recs.reserve(d.recs.size());
  for (size_t i = 0; i < d.recs.size(); ++i) recs.push_back(NumRec{d.recs[i], d.nums[i]});
  std::vector<Rec>().swap(d.recs);
  std::vector<double>().swap(d.nums);
  return sortAndWrite(d, recs, o);
}

}  // namespace kez
