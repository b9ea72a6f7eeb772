// grep: print, count or name the inputs' lines that match a set of patterns.
//
// Inputs are read in large blocks of whole lines; GrepMatcher (grep_match.h)
// finds the selected lines of each block, and this file does the rest:
// options, inputs and tree walks, and writing the lines, counts and names.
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
#include "frame/byte_scan.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/count.h"
#include "text/grep_match.h"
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

// ---- The search ------------------------------------------------------------

class GrepRun {
 public:
  GrepRun(const GrepOptions& o, std::unique_ptr<GrepMatcher> matcher, bool showNames, int out)
      : opt_(o), matcher_(std::move(matcher)), showNames_(showNames), out_(out, 4096) {}

  void walk(const std::string& path);
  void scanFile(const std::string& name);
  Error flush() { return out_.flush(); }
  const GrepRoadCounts& roads() const { return matcher_->roads(); }

  bool selected = false, errored = false, stop = false;

 private:
  class TreeSearch;
  void scanInput(Input& in, const std::string& name, off_t knownSize = -1);
  void search(Input& in, off_t knownSize);
  bool processBlock(const char* base, size_t n);
  bool selectLine(const char* base, size_t ls, size_t le);
  bool selectRange(const char* base, size_t n, size_t from, size_t to);
  uint64_t lineNumberAt(const char* base, size_t pos);

  GrepOptions opt_;
  std::unique_ptr<GrepMatcher> matcher_;
  bool showNames_;
  Writer out_;
  // The read buffer, kept from one input to the next at its first size.
  std::unique_ptr<char[]> buf_;

  // Per input.
  std::string display_;
  int64_t count_ = 0;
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
  matcher_->startInput();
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
  matcher_->startBlock(base, n);
  size_t pos = 0;
  while (pos < n) {
    size_t ls = 0, le = 0;
    bool found = matcher_->findLine(pos, &ls, &le);
    if (opt_.invert) {
      if (!selectRange(base, n, pos, found ? ls : n)) return false;
    } else if (found) {
      if (!selectLine(base, ls, le)) return false;
    }
    if (!found) break;
    pos = le + 1;
  }
  matcher_->endBlock();
  return true;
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
    if (!showNames_ && !opt_.lineNumbers && !matcher_->blockHasCR()) {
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

int cmdGrep(Args args) { return grepTo(std::move(args), 1); }

int grepTo(Args args, int out, GrepRoadCounts* roads) {
  Result<GrepOptions> parsed = parseGrepOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err, 2);
  GrepOptions& o = parsed.value;
  std::vector<std::string>& files = o.files;
  Result<std::unique_ptr<GrepMatcher>> matcher =
      GrepMatcher::build(o.patterns, {.ignoreCase = o.ignoreCase,
                                      .words = o.words,
                                      .lines = o.lines,
                                      .fixed = o.fixed,
                                      .extended = o.extended});
  if (matcher.err) return reportError(kApplet, matcher.err, 2);

  if (files.empty()) files.push_back(o.recursive ? "." : "-");
  bool showNames = !o.noNames && (o.withNames || o.recursive || files.size() > 1);
  GrepRun run(o, std::move(matcher.value), showNames, out);
  for (const std::string& f : files) {
    if (run.stop) break;
    if (o.recursive) {
      run.walk(f);
    } else {
      run.scanFile(f);
    }
  }
  if (Error werr = run.flush()) {
    reportError(kApplet, writeError(werr));
    run.errored = true;
  }
  if (roads != nullptr) *roads = run.roads();
  if (o.quiet) return run.selected ? 0 : 1;
  if (run.errored) return 2;
  return run.selected ? 0 : 1;
}

}  // namespace kez
