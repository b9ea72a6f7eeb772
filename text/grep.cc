// grep: print, count or name the inputs' lines that match a set of patterns.
//
// Selection is defined line by line: a line (without its newline and one
// carriage return before it) is selected when the compiled expression matches
// somewhere in it. Running the engine once per line is slow, so inputs are
// read in large blocks of whole lines and searched block-wide:
//   - a pattern that is a plain literal is found with a vectorised scan;
//   - any other expression runs as a multi-line variant ("^"/"$" at line
//     boundaries, never matching a newline) over the whole block, and only
//     the line around each match is looked at; when every match must hold
//     one of a few strings, a vectorised scan finds the lines that hold one
//     and the expression runs on those lines alone (a folded fixed string
//     is found by that scan alone).
// Both give exactly the per-line answer as long as no line carries a carriage
// return that the per-line view would strip; blocks that hold one fall back to
// matching each line with the per-line expression.
// Several patterns go to LinePatterns instead, which marks the selected lines
// of each block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileutils/dir_stack.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/byte_scan.h"
#include "text/count.h"
#include "text/line_patterns.h"
#include "text/posix_regex.h"
#include "text/text_applets.h"

namespace kez {

extern const char kGrepHelp[] =
    "Usage: grep [OPTION]... PATTERN [FILE]...\n"
    "Print lines that match PATTERN.\n"
    "\n"
    "Options:\n"
    "  -i        ignore case\n"
    "  -v        select nonmatching lines\n"
    "  -n        print line numbers\n"
    "  -c        print match counts\n"
    "  -l        print names of matching files\n"
    "  -h/-H     suppress/force filename prefixes\n"
    "  -w/-x     match whole words/whole lines\n"
    "  -F        match fixed strings\n"
    "  -E        use POSIX extended regular expressions (the default is BRE)\n"
    "  -r/-R     recurse through directories\n"
    "  -q        stop after the first match\n"
    "  -e PAT    add a pattern\n"
    "  -m NUM    stop after NUM matches per file\n"
    "  --help    show this help\n"
    "\n"
    "Regex backreferences in patterns are rejected because RE2 cannot implement them.";

namespace {

constexpr const char* kApplet = "grep";

struct GrepOptions {
  bool ignoreCase = false;
  bool invert = false;
  bool lineNumbers = false;
  bool count = false;
  bool filesWithMatches = false;
  bool noNames = false;
  bool withNames = false;
  bool words = false;
  bool lines = false;
  bool fixed = false;
  bool extended = false;
  bool recursive = false;
  bool quiet = false;
  int64_t maxCount = -1;
  std::vector<std::string> patterns, files;
};

std::string escapeFixed(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    if (re2Special(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A pattern that is one character of a set of ASCII bytes, perhaps anchored
// at the line's start or end: whether a line matches is a look at its bytes,
// with no engine call per line (which dominates where most lines match).
struct ByteSetPattern {
  bool in[256] = {};
  bool atStart = false, atEnd = false;
};

// The byte set an RE2 text stands for: "^"? then a bracket expression, a
// character, or a group of those joined by "|", then "$"?. The engine says
// which bytes the set holds; sets with bytes above ASCII, a newline or a
// carriage return (which lines lose at their end) are left to it.
std::unique_ptr<ByteSetPattern> byteSetOf(std::string_view text) {
  auto p = std::make_unique<ByteSetPattern>();
  if (!text.empty() && text.front() == '^') {
    p->atStart = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.back() == '$' && (text.size() < 2 || text[text.size() - 2] != '\\')) {
    p->atEnd = true;
    text.remove_suffix(1);
  }
  // One item: a bracket expression, an escaped punctuation character or a
  // plain one.
  auto item = [&](size_t i) -> size_t {
    if (i >= text.size()) return 0;
    char c = text[i];
    if (c == '[') {
      size_t j = i + 1;
      if (j < text.size() && text[j] == '^') ++j;
      if (j < text.size() && text[j] == ']') ++j;
      while (j < text.size() && text[j] != ']') {
        // A member of several bytes is one character, which no single
        // byte matches: such sets are left to the engine.
        if (text[j] == '\\' || text[j] == '[' || static_cast<unsigned char>(text[j]) >= 0x80)
          return 0;
        ++j;
      }
      return j < text.size() ? j + 1 - i : 0;
    }
    if (c == '\\')
      return i + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[i + 1])) ? 2 : 0;
    if (static_cast<unsigned char>(c) >= 0x80 || re2Special(c)) return 0;
    return 1;
  };
  if (text.empty()) return nullptr;
  size_t len = item(0);
  if (len != text.size()) {
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return nullptr;
    for (size_t i = 1;;) {
      size_t k = item(i);
      if (k == 0) return nullptr;
      i += k;
      if (i == text.size() - 1) break;
      if (text[i] != '|') return nullptr;
      ++i;
    }
  }
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re("^(?:" + std::string(text) + ")$", o);
  if (!re.ok()) return nullptr;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    p->in[b] = RE2::FullMatch(re2::StringPiece(&c, 1), re);
    if (p->in[b] && (b >= 0x80 || c == '\n' || c == '\r')) return nullptr;
  }
  return p;
}

// The shortest required string worth a search of its own: shorter ones are
// in too many lines to spare the expression much.
constexpr size_t kRequiredLeast = 3;

// Strings of which every match holds one (ASCII letters folded): only lines
// that hold one are given to the expression.
struct RequiredFilter {
  std::unique_ptr<FoldedNeedles> any;  // for any text
  // Folded, "k" and "s" also match KELVIN SIGN and LATIN SMALL LETTER LONG
  // S. Strings that hold those letters are cut for `any`; whole, they serve
  // the blocks that hold neither character (the ones named here).
  std::unique_ptr<FoldedNeedles> plain;
  std::unique_ptr<LiteralFinder> kelvin, longS;
  // The pattern is one folded fixed string, the one of `plain` (or of `any`
  // when there is no `plain`): a line that holds it is selected.
  bool literal = false;
};

// The filter for one expression (joined, as compiled; single, the pattern's
// RE2 text).
RequiredFilter requiredFilterOf(const GrepOptions& o, const std::string& single,
                                const std::string& joined) {
  RequiredFilter r;
  constexpr size_t most = FoldedNeedles::kMost;
  // A folded fixed string of ASCII (with -w or -x the expression also looks
  // at its neighbours).
  std::string word;
  r.literal = o.ignoreCase && !o.words && !o.lines && o.patterns.size() == 1 &&
              fixedStringOf(single, &word) && !word.empty() &&
              std::all_of(word.begin(), word.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r';
              });
  std::vector<std::string> plain;
  if (r.literal) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    plain = {word};
  } else {
    plain = requiredAlternatives(joined, o.ignoreCase, kRequiredLeast, most, true);
  }
  if (o.ignoreCase) {
    for (const std::string& s : plain) {
      if (s.find('k') != std::string::npos)
        r.kelvin = std::make_unique<LiteralFinder>("\xe2\x84\xaa");
      if (s.find('s') != std::string::npos) r.longS = std::make_unique<LiteralFinder>("\xc5\xbf");
    }
  }
  // Without those letters the strings serve any text.
  if (!r.kelvin && !r.longS) {
    if (!plain.empty()) r.any = std::make_unique<FoldedNeedles>(plain);
    return r;
  }
  r.plain = std::make_unique<FoldedNeedles>(plain);
  std::vector<std::string> any = requiredAlternatives(joined, true, kRequiredLeast, most);
  if (!any.empty()) r.any = std::make_unique<FoldedNeedles>(any);
  return r;
}

// ---- The search ------------------------------------------------------------

class GrepRun {
 public:
  GrepRun(const GrepOptions& o, std::unique_ptr<RE2> lineRe, std::unique_ptr<RE2> blockRe,
          std::unique_ptr<LiteralFinder> literal, std::unique_ptr<LinePatterns> multi,
          std::unique_ptr<ByteSetPattern> byteSet, RequiredFilter required, bool showNames)
      : opt_(o),
        required_(std::move(required)),
        byteSet_(std::move(byteSet)),
        lineRe_(std::move(lineRe)),
        blockRe_(std::move(blockRe)),
        literal_(std::move(literal)),
        multi_(std::move(multi)),
        showNames_(showNames),
        out_(1, 4096) {
    literalSeesCR_ = literal_ && literal_->needle().find('\r') != std::string::npos;
    wholeLineLiteral_ = literal_ && o.lines;
  }

  void walk(const std::string& path);
  void scanFile(const std::string& name);
  Error flush() { return out_.flush(); }

  bool selected = false, errored = false, stop = false;

 private:
  class TreeSearch;
  void scanInput(Input& in, const std::string& name, off_t knownSize = -1);
  void search(Input& in, off_t knownSize);
  bool processBlock(const char* base, size_t n);
  bool findLine(const char* base, size_t n, size_t pos, bool lineMode, size_t* ls, size_t* le);
  bool lineMatches(const char* p, size_t n) const {
    return lineRe_->Match(re2::StringPiece(p, n), 0, n, RE2::UNANCHORED, nullptr, 0);
  }
  bool selectLine(const char* base, size_t ls, size_t le);
  bool selectRange(const char* base, size_t n, size_t from, size_t to);
  uint64_t lineNumberAt(const char* base, size_t pos);

  static constexpr int kProbes = 4;

  GrepOptions opt_;
  RequiredFilter required_;
  std::unique_ptr<ByteSetPattern> byteSet_;
  std::unique_ptr<RE2> lineRe_, blockRe_;
  std::unique_ptr<LiteralFinder> literal_;
  std::unique_ptr<LinePatterns> multi_;
  std::vector<size_t> multiHits_;  // the selected lines of the block at hand
  size_t multiNext_ = 0;
  bool literalSeesCR_ = false;
  bool wholeLineLiteral_ = false;  // with -x: the literal must fill the line
  bool showNames_;
  Writer out_;
  // The read buffer, kept from one input to the next at its first size.
  std::unique_ptr<char[]> buf_;

  // Per input.
  std::string display_;
  int64_t count_ = 0;
  bool blockHasCR_ = false;
  // Lines tried alone after a match before a block search takes over again:
  // reset by each match.
  int probes_ = 0;
  // The filter of required strings: the strings this block is filtered
  // for, whether a line that holds one is selected without the expression,
  // the bytes of the lines it passed to the expression, and whether the
  // last block that did so passed most of it.
  static constexpr int kFilterRetry = 16;
  const FoldedNeedles* blockNeedles_ = nullptr;
  bool blockHitIsMatch_ = false, dense_ = false;
  int blocksUnfiltered_ = 0;
  size_t candidateBytes_ = 0;
  size_t numPos_ = 0;     // a position in the current block ...
  uint64_t numLine_ = 1;  // ... and the number of the line that starts there
};

// The search of a tree: its entries in name order. Symbolic links are
// followed only as the operand, and only regular files are read: a FIFO
// without a writer would block the walk for good.
class GrepRun::TreeSearch : public TreeVisitor {
 public:
  explicit TreeSearch(GrepRun& run) : run_(run) {}

  WalkAction visit(const WalkEntry& e) override {
    if (run_.stop) return WalkAction::kStop;
    if (e.type == DT_DIR) return WalkAction::kEnter;
    std::string p(e.path);
    if (e.depth == 0) {
      run_.scanFile(p);
      return WalkAction::kContinue;
    }
    if (e.type != DT_REG) return WalkAction::kContinue;
    // An entry swapped for something else since the directory was read is
    // passed over like any entry that was not a regular file.
    ExaminedFile f = openExaminedFile(e.dirfd, e.name, p);
    if (f.err) {
      fatalf(kApplet, "%s: %s", p.c_str(), f.err.str().c_str());
      run_.errored = true;
    }
    if (f.fd.get() < 0) return WalkAction::kContinue;
    Input in(f.fd.release(), p, true);
    run_.scanInput(in, p, f.size);
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep) override {
    fatalf(kApplet, "%s: %s", std::string(e.path).c_str(), err.str().c_str());
    run_.errored = true;
    return WalkAction::kContinue;
  }

 private:
  GrepRun& run_;
};

void GrepRun::walk(const std::string& path) {
  TreeSearch search(*this);
  TreeWalk walk(search,
                {WalkLinks::kOperands, WalkOrder::kSorted, WalkStat::kType, WalkClosed::kReread});
  (void)walk.walk(path);
}

void GrepRun::scanFile(const std::string& name) {
  Result<Input> in = openInput(name);
  if (in.err) {
    fatalf(kApplet, "%s: %s", name.c_str(), in.err.str().c_str());
    errored = true;
    return;
  }
  scanInput(in.value, name);
}

void GrepRun::scanInput(Input& in, const std::string& name, off_t knownSize) {
  display_ = name == "-" ? std::string("(standard input)") : name;
  count_ = 0;
  probes_ = 0;
  if (opt_.maxCount != 0) search(in, knownSize);
  if (opt_.count && !opt_.quiet && !opt_.filesWithMatches) {
    if (showNames_) out_ << display_ << ":";
    out_.printf("%lld\n", static_cast<long long>(count_));
  }
  Error e = in.close();
  if (e) {
    fatalf(kApplet, "%s: %s", name.c_str(), e.str().c_str());
    errored = true;
  }
}

// knownSize, when positive, is the size of a regular file as it was opened:
// once that much has been read the input is taken as ended, without the read
// that would only say so (a tree of small files costs one read a file).
void GrepRun::search(Input& in, off_t knownSize) {
  size_t cap = LineScanner::kInitialBuffer;
  if (!buf_) buf_.reset(new char[cap]);
  std::unique_ptr<char[]> buf = std::move(buf_);
  size_t end = 0;
  uint64_t total = 0;
  uint64_t blockLine = 1;
  Error err;
  for (;;) {
    if (end == cap) {
      if (cap >= LineScanner::kMaxLine) {
        err = Error::text("line too long");
        break;
      }
      size_t ncap = std::min(cap * 2, LineScanner::kMaxLine);
      std::unique_ptr<char[]> nb(new char[ncap]);
      std::memcpy(nb.get(), buf.get(), end);
      buf = std::move(nb);
      cap = ncap;
    }
    ssize_t got = 0;
    if (knownSize <= 0 || total < static_cast<uint64_t>(knownSize)) {
      got = in.read(buf.get() + end, cap - end, &err);
      if (got < 0) break;
      total += static_cast<uint64_t>(got);
    }
    if (got == 0) {
      if (end > 0) {
        numPos_ = 0;
        numLine_ = blockLine;
        processBlock(buf.get(), end);
      }
      break;
    }
    size_t fresh = end;
    end += static_cast<size_t>(got);
    // Only the new bytes can hold a newline: the carried-over part has none.
    const void* nl = memrchr(buf.get() + fresh, '\n', static_cast<size_t>(got));
    if (nl == nullptr) continue;
    size_t whole = static_cast<size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
    numPos_ = 0;
    numLine_ = blockLine;
    if (!processBlock(buf.get(), whole)) break;
    if (opt_.lineNumbers)
      blockLine = numLine_ + countNewlines(buf.get() + numPos_, whole - numPos_);
    std::memmove(buf.get(), buf.get() + whole, end - whole);
    end -= whole;
  }
  if (cap == LineScanner::kInitialBuffer) buf_ = std::move(buf);
  if (err) {
    fatalf(kApplet, "%s: %s", display_.c_str(), errText(err).c_str());
    errored = true;
  }
}

// Searches the lines in [base, base+n): every line ends with a newline except
// possibly the input's last. Returns false when this input is done.
bool GrepRun::processBlock(const char* base, size_t n) {
  blockHasCR_ = std::memchr(base, '\r', n) != nullptr;
  if (multi_) {
    multi_->matchBlock(base, n, &multiHits_);
    multiNext_ = 0;
  }
  bool lineMode = blockHasCR_ && !(literal_ && !literalSeesCR_);
  if (!blockRe_ && !literal_ && !byteSet_) lineMode = true;
  // Where most lines hold a required string, the block search alone costs
  // less than the filter and a search of each line it passes: a block that
  // shows this is followed by blocks without the filter, and now and then
  // one with it, to see whether the text has changed.
  blockNeedles_ = nullptr;
  blockHitIsMatch_ = false;
  if (!lineMode) {
    const RequiredFilter& r = required_;
    const FoldedNeedles* use = r.any.get();
    bool exact = r.literal && !r.plain;
    if (r.plain && !(r.kelvin && r.kelvin->find(base, n) != nullptr) &&
        !(r.longS && r.longS->find(base, n) != nullptr)) {
      use = r.plain.get();
      exact = r.literal;
    }
    if (use != nullptr && (exact || !dense_ || ++blocksUnfiltered_ >= kFilterRetry)) {
      blockNeedles_ = use;
      blockHitIsMatch_ = exact;
      blocksUnfiltered_ = 0;
      candidateBytes_ = 0;
    }
  }
  size_t pos = 0;
  while (pos < n) {
    size_t ls = 0, le = 0;
    bool found = findLine(base, n, pos, lineMode, &ls, &le);
    if (opt_.invert) {
      if (!selectRange(base, n, pos, found ? ls : n)) return false;
    } else if (found) {
      if (!selectLine(base, ls, le)) return false;
    }
    if (!found) break;
    pos = le + 1;
  }
  if (blockNeedles_ != nullptr && !blockHitIsMatch_) dense_ = candidateBytes_ > n / 2;
  return true;
}

// Finds the first line at or after pos (a line start) that matches: its
// start and the position of its newline (n for an unterminated last line).
bool GrepRun::findLine(const char* base, size_t n, size_t pos, bool lineMode, size_t* ls,
                       size_t* le) {
  auto lineEnd = [&](size_t at) {
    const void* nl = std::memchr(base + at, '\n', n - at);
    return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
  };
  auto lineStart = [&](size_t from, size_t at) {
    const void* nl = memrchr(base + from, '\n', at - from);
    return nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : from;
  };
  auto stripped = [&](size_t s, size_t e) { return e > s && base[e - 1] == '\r' ? e - 1 : e; };

  if (multi_) {
    while (multiNext_ < multiHits_.size() && multiHits_[multiNext_] < pos) ++multiNext_;
    if (multiNext_ == multiHits_.size()) return false;
    *ls = multiHits_[multiNext_];
    *le = lineEnd(*ls);
    return true;
  }

  // The next line at or after pos that holds one of the strings.
  auto candidate = [&](const FoldedNeedles& strings, size_t from) {
    const char* hit = strings.find(base + from, n - from);
    return hit != nullptr ? lineStart(from, static_cast<size_t>(hit - base)) : n;
  };

  if (lineMode) {
    const FoldedNeedles* any = required_.any.get();
    while (pos < n) {
      if (any != nullptr && (pos = candidate(*any, pos)) == n) return false;
      size_t e = lineEnd(pos);
      if (lineMatches(base + pos, stripped(pos, e) - pos)) {
        *ls = pos;
        *le = e;
        return true;
      }
      pos = e + 1;
    }
    return false;
  }
  if (byteSet_ && !lineMode) {
    const ByteSetPattern& b = *byteSet_;
    const auto* u = reinterpret_cast<const unsigned char*>(base);
    if (!b.atStart && !b.atEnd) {
      // The first byte of the set from pos on: no line holds a newline's
      // or a carriage return's place in the set.
      for (size_t i = pos; i < n; ++i)
        if (b.in[u[i]]) {
          *ls = lineStart(pos, i);
          *le = lineEnd(i);
          return true;
        }
      return false;
    }
    while (pos < n) {
      size_t e = lineEnd(pos);
      bool m = e > pos && (!b.atStart || b.in[u[pos]]) && (!b.atEnd || b.in[u[e - 1]]) &&
               (!b.atStart || !b.atEnd || e - pos == 1);
      if (m) {
        *ls = pos;
        *le = e;
        return true;
      }
      pos = e + 1;
    }
    return false;
  }
  if (literal_) {
    size_t from = pos;
    for (;;) {
      const char* hit = literal_->find(base + from, n - from);
      if (hit == nullptr) return false;
      size_t at = static_cast<size_t>(hit - base);
      if (wholeLineLiteral_) {
        // The occurrence must be the whole line, up to an optional
        // carriage return before the newline.
        size_t after = at + literal_->needle().size();
        bool startsLine = at == 0 || base[at - 1] == '\n';
        bool endsLine = after == n || base[after] == '\n' ||
                        (base[after] == '\r' && (after + 1 == n || base[after + 1] == '\n'));
        if (!startsLine || !endsLine) {
          from = at + 1;
          continue;
        }
      }
      *ls = lineStart(pos, at);
      *le = lineEnd(at);
      return true;
    }
  }
  re2::StringPiece text(base, n), m;
  if (blockNeedles_ != nullptr) {
    // pos passes n after an unterminated last line.
    while (pos < n && (pos = candidate(*blockNeedles_, pos)) < n) {
      size_t e = lineEnd(pos);
      candidateBytes_ += e - pos + 1;
      if (blockHitIsMatch_ || blockRe_->Match(text, pos, e, RE2::UNANCHORED, nullptr, 0)) {
        *ls = pos;
        *le = e;
        return true;
      }
      pos = e + 1;
    }
    return false;
  }
  // Where matches are dense, one engine call per line is cheaper than a
  // block search (which also has to find where the match starts), so after
  // a match the lines that follow are tried alone, until a few in a row
  // fail.
  for (; probes_ > 0 && pos < n; --probes_) {
    size_t e = lineEnd(pos);
    if (blockRe_->Match(text, pos, e, RE2::UNANCHORED, nullptr, 0)) {
      *ls = pos;
      *le = e;
      probes_ = kProbes;
      return true;
    }
    pos = e + 1;
  }
  if (pos >= n) return false;
  while (pos < n) {
    if (!blockRe_->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) return false;
    size_t ms = static_cast<size_t>(m.data() - base);
    size_t me = ms + m.size();
    // An empty match after the final newline belongs to no line.
    if (ms == n && base[n - 1] == '\n') return false;
    size_t s = lineStart(pos, ms);
    size_t e = ms < n ? lineEnd(ms) : n;
    if (me <= e || lineMatches(base + s, stripped(s, e) - s)) {
      *ls = s;
      *le = e;
      probes_ = kProbes;
      return true;
    }
    // The block expression reached past the line (it never should); the
    // per-line answer for that line was no, so go on after it.
    pos = e + 1;
  }
  return false;
}

uint64_t GrepRun::lineNumberAt(const char* base, size_t pos) {
  numLine_ += countNewlines(base + numPos_, pos - numPos_);
  numPos_ = pos;
  return numLine_;
}

bool GrepRun::selectLine(const char* base, size_t ls, size_t le) {
  selected = true;
  if (opt_.quiet) {
    stop = true;
    return false;
  }
  if (opt_.filesWithMatches) {
    out_ << display_ << "\n";
    return false;
  }
  ++count_;
  if (!opt_.count) {
    if (showNames_) out_ << display_ << ":";
    if (opt_.lineNumbers)
      out_.printf("%llu:", static_cast<unsigned long long>(lineNumberAt(base, ls)));
    size_t ce = le > ls && base[le - 1] == '\r' ? le - 1 : le;
    out_.write(std::string_view(base + ls, ce - ls));
    out_.put('\n');
  }
  return !(opt_.maxCount > 0 && count_ >= opt_.maxCount);
}

// Selects every line in [from, to), where to is a line start or n.
bool GrepRun::selectRange(const char* base, size_t n, size_t from, size_t to) {
  if (from >= to) return true;
  bool unterminated = to == n && base[n - 1] != '\n';
  if (opt_.maxCount < 0 && !opt_.quiet && !opt_.filesWithMatches) {
    if (opt_.count) {
      selected = true;
      count_ +=
          static_cast<int64_t>(countNewlines(base + from, to - from) + (unterminated ? 1 : 0));
      return true;
    }
    if (!showNames_ && !opt_.lineNumbers && !blockHasCR_) {
      selected = true;
      out_.write(std::string_view(base + from, to - from));
      if (unterminated) out_.put('\n');
      return true;
    }
  }
  while (from < to) {
    const void* nl = std::memchr(base + from, '\n', to - from);
    size_t e = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) : to;
    if (!selectLine(base, from, e)) return false;
    from = e + 1;
  }
  return true;
}

}  // namespace

namespace {

constexpr std::string_view kGrepFlags = "EFHRrchilnqvwx";
constexpr int kBadCluster = kArgFirstFreeId;

constexpr LongOption kGrepLongs[] = {
    {"--ignore-case", 'i'}, {"--invert-match", 'v'},  {"--line-number", 'n'},
    {"--count", 'c'},       {"--recursive", 'r'},     {"--word-regexp", 'w'},
    {"--line-regexp", 'x'}, {"--fixed-strings", 'F'}, {"--extended-regexp", 'E'},
    {"--quiet", 'q'},       {"--silent", 'q'},
};

// -e and -m take a value only as the first letter of a word; later in a
// cluster they are unknown letters like any other, so such a cluster is
// handed over whole to find the first letter that fails.
int grepSpecial(std::string_view w) {
  bool cluster = w.size() > 2 && w[0] == '-' && w[1] != '-' && w[1] != 'e' && w[1] != 'm';
  return cluster && w.find_first_of("em", 2) != std::string_view::npos ? kBadCluster : kArgPass;
}

// An unknown letter is named by its first byte alone, and an unknown long
// option by its second byte, the dash.
Error invalidGrepLetter(char c) {
  return Error::text(fillArgMessage("invalid option -- '%s'", std::string_view(&c, 1)));
}

const ArgSyntax kGrepSyntax = {
    .letters = "",
    .valueLetters = "em",
    .longs = kGrepLongs,
    .special = grepSpecial,
    .invalidWord = "invalid option -- '-'",
};

Result<GrepOptions> parseGrepOptions(const Args& args) {
  GrepOptions o;
  bool haveE = false;
  ArgWalker w(args, kGrepSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'E': o.extended = true; break;
      case 'F': o.fixed = true; break;
      case 'H': o.withNames = true; break;
      case 'R':
      case 'r': o.recursive = true; break;
      case 'c': o.count = true; break;
      case 'h': o.noNames = true; break;
      case 'i': o.ignoreCase = true; break;
      case 'l': o.filesWithMatches = true; break;
      case 'n': o.lineNumbers = true; break;
      case 'q': o.quiet = true; break;
      case 'v': o.invert = true; break;
      case 'w': o.words = true; break;
      case 'x': o.lines = true; break;
      case 'e':
        o.patterns.push_back(w.value());
        haveE = true;
        break;
      case 'm': {
        Result<int64_t> c = parseCount(w.value());
        if (c.err) return Error::text("invalid max count " + quote(w.value()));
        o.maxCount = c.value;
        break;
      }
      case kBadCluster:
        return invalidGrepLetter(w.text()[w.text().find_first_not_of(kGrepFlags, 1)]);
      default: return invalidGrepLetter(w.text()[0]);
    }
  }
  if (w.failed()) return w.error();
  o.files = w.takeOperands();
  if (!haveE) {
    if (o.files.empty()) return Error::text("no pattern given");
    o.patterns.push_back(std::move(o.files.front()));
    o.files.erase(o.files.begin());
  }
  return o;
}

}  // namespace

int cmdGrep(Args args) {
  Result<GrepOptions> parsed = parseGrepOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err, 2);
  GrepOptions& o = parsed.value;
  const std::vector<std::string>& patterns = o.patterns;
  std::vector<std::string>& files = o.files;

  std::string joined, single;
  std::vector<std::string> texts;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string text;
    if (o.fixed) {
      text = escapeFixed(patterns[i]);
    } else {
      Result<std::string> t =
          translatePOSIXRegexp(patterns[i], o.extended ? kSyntaxERE : kSyntaxBRE);
      if (t.err) return reportError(kApplet, t.err, 2);
      text = std::move(t.value);
    }
    if (i == 0) single = text;
    texts.push_back(text);
    if (o.words) text = "(^|[^[:alnum:]_])(" + text + ")($|[^[:alnum:]_])";
    if (o.lines) text = "^(" + text + ")$";
    if (i > 0) joined += '|';
    joined += '(';
    joined += text;
    joined += ')';
  }
  // Several patterns are matched as a set; when the set refuses one of them,
  // the joined expression below reports why. So is one plain word under -w:
  // the set finds the word and looks at its neighbours, where the expression
  // would have to try every position.
  std::string word;
  bool oneWord =
      texts.size() == 1 && o.words && !o.lines && fixedStringOf(single, &word) && !word.empty();
  std::unique_ptr<LinePatterns> multi;
  if (texts.size() > 1 || oneWord)
    multi = LinePatterns::build(texts,
                                {.ignoreCase = o.ignoreCase, .words = o.words, .lines = o.lines});
  std::unique_ptr<LiteralFinder> literal;
  std::string lit;
  if (patterns.size() == 1 && !o.ignoreCase && !o.words && fixedStringOf(single, &lit) &&
      !lit.empty() && lit.find('\n') == std::string::npos)
    literal = std::make_unique<LiteralFinder>(lit);
  std::unique_ptr<ByteSetPattern> byteSet;
  if (patterns.size() == 1 && !literal && !o.ignoreCase && !o.words && !o.lines)
    byteSet = byteSetOf(single);
  // Analysed before the expressions are compiled, so that the memory the
  // analysis takes is used again by them.
  RequiredFilter required;
  if (!literal && !multi && !byteSet) required = requiredFilterOf(o, single, joined);

  Result<std::unique_ptr<RE2>> re;
  if (!multi) {
    re = compilePOSIXERE(joined, o.ignoreCase);
    if (re.err) return reportError(kApplet, re.err, 2);
  }
  std::unique_ptr<RE2> blockRe;
  if (!literal && !multi) {
    RE2::Options bo;
    bo.set_never_nl(true);
    bo.set_log_errors(false);
    bo.set_max_mem(int64_t{64} << 20);
    blockRe = std::make_unique<RE2>("(?m:" + perlFormOfPOSIXERE(joined, o.ignoreCase) + ")", bo);
    if (!blockRe->ok()) blockRe.reset();  // every line goes through the per-line form
  }

  if (files.empty()) files.push_back(o.recursive ? "." : "-");
  bool showNames = !o.noNames && (o.withNames || o.recursive || files.size() > 1);
  GrepRun run(o, std::move(re.value), std::move(blockRe), std::move(literal), std::move(multi),
              std::move(byteSet), std::move(required), showNames);
  for (const std::string& f : files) {
    if (run.stop) break;
    if (o.recursive) {
      run.walk(f);
    } else {
      run.scanFile(f);
    }
  }
  Error werr = run.flush();
  if (werr) {
    fatalf(kApplet, "write error: %s", werr.str().c_str());
    run.errored = true;
  }
  if (o.quiet) return run.selected ? 0 : 1;
  if (run.errored) return 2;
  return run.selected ? 0 : 1;
}

}  // namespace kez
