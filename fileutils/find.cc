// find: walks trees and prints the entries for which an expression holds.
//
// The expression is parsed once into a tree of tests before anything is
// walked. The walk is depth-first without recursion: the directories on the
// current path stay open (up to a limit) and each entry is examined relative
// to its parent's descriptor, with one shared path buffer whose prefixes are
// the paths of those directories. Every directory is read whole before it is
// presented, so one that cannot be read is reported instead of printed. When
// the expression asks for nothing but names and types, the type that the
// directory read reports saves the stat call per entry.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileutils/dir_read.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/glob_match.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unicode.h"

namespace kez {

extern const char kFindHelp[] =
    "Usage: find [PATH]... [EXPRESSION]\n"
    "Walk each PATH and evaluate EXPRESSION without executing external commands.\n"
    "\n"
    "Predicates and actions:\n"
    "  -name/-iname PATTERN    match a basename\n"
    "  -path/-ipath PATTERN    match the complete path\n"
    "  -type [fdlbcps]         match a file type\n"
    "  -empty                  match empty files or directories\n"
    "  -size N[c|k|M|G]        match size; +N/-N mean greater/less\n"
    "  -mtime N                match age in days; +N/-N are supported\n"
    "  -newer FILE             match files newer than FILE\n"
    "  -mindepth/-maxdepth N   control traversal depth\n"
    "  -print/-print0          print matching paths\n"
    "  !, -a, -o, ( )          boolean operators\n"
    "  --help                  show this help";

namespace {

constexpr std::string_view kApplet = "find";

// Where paths are printed: in batches, each written whole once a directory
// is done or the batch is large, and before any diagnostic, so that output
// and messages keep the walk's order; on a terminal each path goes out at
// once. A failed write shows at the write, and stays.
class PathOutput {
 public:
  PathOutput() : direct_(isatty(1) == 1) {}

  Error add(std::string_view path, char end) {
    buf_.append(path);
    buf_ += end;
    return direct_ || buf_.size() >= kBatch ? flush() : Error();
  }
  Error flush() {
    if (buf_.empty()) return {};
    Error e = writeAll(1, buf_, stdName(1));
    buf_.clear();
    return e;
  }

 private:
  static constexpr size_t kBatch = 64 * 1024;
  bool direct_;
  std::string buf_;
};

// What the expression is evaluated on.
struct FindEntry {
  std::string_view path;  // as printed
  std::string_view name;  // the last component of path
  int64_t depth = 0;
  mode_t format = 0;                  // the S_IFMT bits
  const struct stat* info = nullptr;  // set when the expression needs more than the type
  const std::vector<DirEntryInfo>* children = nullptr;  // a directory's entries
  PathOutput* out = nullptr;
};

class FindExpr {
 public:
  virtual ~FindExpr() = default;
  // The truth value; an error set in err ends the walk of the start path.
  virtual bool eval(const FindEntry& e, Error& err) const = 0;
};
using FindExprPtr = std::unique_ptr<FindExpr>;

class FindExprFunc final : public FindExpr {
 public:
  using Func = std::function<bool(const FindEntry&, Error&)>;
  explicit FindExprFunc(Func f) : f_(std::move(f)) {}
  bool eval(const FindEntry& e, Error& err) const override { return f_(e, err); }

 private:
  Func f_;
};

// "-a" and "-o" chains are held flat, so that a long chain costs no depth:
// the children are evaluated in order until one decides (false for an and,
// true for an or) or sets an error, and that one's value is the result.
class FindAnd final : public FindExpr {
 public:
  explicit FindAnd(std::vector<FindExprPtr> c) : children_(std::move(c)) {}
  bool eval(const FindEntry& e, Error& err) const override {
    bool v = true;
    for (const FindExprPtr& c : children_) {
      v = c->eval(e, err);
      if (!v || err) break;
    }
    return v;
  }

 private:
  std::vector<FindExprPtr> children_;
};

class FindOr final : public FindExpr {
 public:
  explicit FindOr(std::vector<FindExprPtr> c) : children_(std::move(c)) {}
  bool eval(const FindEntry& e, Error& err) const override {
    bool v = false;
    for (const FindExprPtr& c : children_) {
      v = c->eval(e, err);
      if (v || err) break;
    }
    return v;
  }

 private:
  std::vector<FindExprPtr> children_;
};

class FindNot final : public FindExpr {
 public:
  explicit FindNot(FindExprPtr c) : child_(std::move(c)) {}
  bool eval(const FindEntry& e, Error& err) const override { return !child_->eval(e, err); }

 private:
  FindExprPtr child_;
};

enum class FindCompare { kEqual, kGreater, kLess };

struct FindNumber {
  FindCompare compare = FindCompare::kEqual;
  int64_t n = 0;
};

// "+N" is greater-than, "-N" less-than, "N" equal; the rest must be a
// non-negative number (which may carry one sign of its own).
bool parseFindNumber(std::string_view s, FindNumber& out) {
  out.compare = FindCompare::kEqual;
  if (!s.empty() && s[0] == '+') {
    out.compare = FindCompare::kGreater;
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '-') {
    out.compare = FindCompare::kLess;
    s.remove_prefix(1);
  }
  return parseInt64(s, &out.n) && out.n >= 0;
}

bool compareFindNumber(const FindNumber& num, int64_t value) {
  switch (num.compare) {
    case FindCompare::kGreater: return value > num.n;
    case FindCompare::kLess: return value < num.n;
    case FindCompare::kEqual: break;
  }
  return value == num.n;
}

struct FindSize {
  FindNumber number;
  int64_t unit = 512;
};

// A -size argument: an optional unit letter after the number.
Result<FindSize> parseFindSize(std::string_view arg) {
  Result<FindSize> r;
  std::string_view num = arg;
  if (!arg.empty()) {
    switch (arg.back()) {
      case 'c': r.value.unit = 1; break;
      case 'k': r.value.unit = 1024; break;
      case 'M': r.value.unit = 1024 * 1024; break;
      case 'G': r.value.unit = 1024 * 1024 * 1024; break;
      default: break;
    }
    if (r.value.unit != 512) num.remove_suffix(1);
  }
  if (!parseFindNumber(num, r.value.number))
    r.err = Error::text(strf("invalid -size value %s", quote(num).c_str()));
  return r;
}

// The size in whole units, rounded up.
int64_t sizeInUnits(int64_t size, int64_t unit) {
  if (unit == 1 || size <= 0) return size;
  return size / unit + (size % unit != 0 ? 1 : 0);
}

char findType(mode_t format) {
  switch (format) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    default: return 0;
  }
}

// The whole days between the modification time and now, truncated toward
// zero (negative for a time more than a day ahead).
int64_t ageInDays(const struct timespec& mtime) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  constexpr int64_t kSecond = 1000000000;
  constexpr int64_t kHour = 3600 * kSecond;
  __int128 ns = (static_cast<__int128>(now.tv_sec) - mtime.tv_sec) * kSecond +
                (static_cast<__int128>(now.tv_nsec) - mtime.tv_nsec);
  if (ns > INT64_MAX) ns = INT64_MAX;
  if (ns < INT64_MIN) ns = INT64_MIN;
  int64_t d = static_cast<int64_t>(ns);
  double hours = static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / 3.6e12;
  return static_cast<int64_t>(hours / 24);
}

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool isFindExpressionStart(std::string_view a) {
  return a == "!" || a == "(" || (!a.empty() && a[0] == '-');
}

struct FindArguments {
  std::vector<std::string> paths;
  std::vector<std::string> tokens;
  int64_t minDepth = 0;
  int64_t maxDepth = -1;  // no limit
};

enum : int { kMinDepth = 256, kMaxDepth };

constexpr LongOption kFindDepths[] = {
    {"-mindepth", kMinDepth, ArgValue::kRequired},
    {"-maxdepth", kMaxDepth, ArgValue::kRequired},
};
// The depth options are taken out wherever they stand; every other word
// comes back in place, to be a start path or part of the expression.
const ArgSyntax kFindSyntax{.longs = kFindDepths,
                            .clusters = false,
                            .doubleDash = false,
                            .operandsInline = true,
                            .special =
                                [](std::string_view w) {
                                  return w == "-mindepth" || w == "-maxdepth" ? kArgPass
                                                                              : kArgOperand;
                                },
                            .missingLongValue = "%s requires an argument"};

// Start paths (after an optional "--"), then the expression.
Result<FindArguments> parseFindArguments(const Args& args) {
  FindArguments r;
  ArgWalker w(args, kFindSyntax);
  bool first = true, inPaths = true;
  while (w.next()) {
    if (w.id() == kArgOperand) {
      const std::string& a = w.value();
      if (first && a == "--") {
        first = false;
        continue;
      }
      first = false;
      if (inPaths && !isFindExpressionStart(a)) {
        r.paths.push_back(a);
        continue;
      }
      inPaths = false;
      r.tokens.push_back(a);
      continue;
    }
    first = inPaths = false;
    int64_t depth = 0;
    if (!parseInt64(w.value(), &depth) || depth < 0)
      return Error::text(strf("invalid depth %s", quote(w.value()).c_str()));
    (w.id() == kMinDepth ? r.minDepth : r.maxDepth) = depth;
  }
  if (w.failed()) return w.error();
  if (r.paths.empty()) r.paths.emplace_back(".");
  return r;
}

class FindParser {
 public:
  explicit FindParser(std::vector<std::string> t) : tokens(std::move(t)) {}

  // The whole expression (null when there are no tokens).
  FindExprPtr parse(Error& err) {
    FindExprPtr e = parseOr(err);
    if (!err && position < tokens.size())
      err = Error::text(strf("unexpected expression token %s", quote(tokens[position]).c_str()));
    return err ? nullptr : std::move(e);
  }

  std::vector<std::string> tokens;
  size_t position = 0;
  bool printSeen = false;
  bool needInfo = false;  // some primary reads more than the name and type

 private:
  static constexpr int kFindMaxNesting = 256;
  int depth_ = 0;  // "(" and "!" open around the token at hand

  bool at(std::string_view a, std::string_view b = {}) const {
    return position < tokens.size() &&
           (tokens[position] == a || (!b.empty() && tokens[position] == b));
  }

  FindExprPtr parseOr(Error& err) {
    std::vector<FindExprPtr> terms;
    if (FindExprPtr first = parseAnd(err)) terms.push_back(std::move(first));
    while (!err && at("-o", "-or")) {
      ++position;
      FindExprPtr right = parseAnd(err);
      if (err) break;
      if (!right) {
        err = Error::text("missing expression after -o");
        break;
      }
      terms.push_back(std::move(right));
    }
    return join<FindOr>(std::move(terms));
  }

  FindExprPtr parseAnd(Error& err) {
    std::vector<FindExprPtr> terms;
    if (FindExprPtr first = parseNot(err)) terms.push_back(std::move(first));
    while (!err && position < tokens.size() && !at(")") && !at("-o", "-or")) {
      if (at("-a", "-and")) ++position;
      FindExprPtr right = parseNot(err);
      if (err) break;
      if (!right) {
        err = Error::text("missing expression");
        break;
      }
      terms.push_back(std::move(right));
    }
    return join<FindAnd>(std::move(terms));
  }

  template <typename Node>
  static FindExprPtr join(std::vector<FindExprPtr> terms) {
    if (terms.empty()) return nullptr;
    if (terms.size() == 1) return std::move(terms[0]);
    return std::make_unique<Node>(std::move(terms));
  }

  // "(" and "!" nest the parser, the tree and its evaluation; the depth is
  // bounded so that no expression can exhaust the stack.
  bool deeper(Error& err) {
    if (++depth_ <= kFindMaxNesting) return true;
    err = Error::text("expression nested too deeply");
    return false;
  }

  FindExprPtr parseNot(Error& err) {
    if (!at("!", "-not")) return parsePrimary(err);
    ++position;
    if (!deeper(err)) return nullptr;
    FindExprPtr child = parseNot(err);
    --depth_;
    if (err) return nullptr;
    if (!child) {
      err = Error::text("missing expression after ! operator");
      return nullptr;
    }
    return std::make_unique<FindNot>(std::move(child));
  }

  // The next token as a primary's argument, whatever it looks like.
  bool argument(const std::string& primary, std::string& out, Error& err) {
    if (position >= tokens.size()) {
      err = Error::text(strf("%s requires an argument", primary.c_str()));
      return false;
    }
    out = tokens[position++];
    return true;
  }

  static FindExprPtr func(FindExprFunc::Func f) {
    return std::make_unique<FindExprFunc>(std::move(f));
  }

  static bool compilePattern(const std::string& given, const std::string& pattern, Glob& g,
                             Error& err) {
    if (g.compile(pattern)) return true;
    err = Error::text(strf("invalid pattern %s: syntax error in pattern", quote(given).c_str()));
    return false;
  }

  FindExprPtr parsePrimary(Error& err);
};

FindExprPtr FindParser::parsePrimary(Error& err) {
  if (position >= tokens.size()) return nullptr;
  const std::string tok = tokens[position++];
  if (tok == "(") {
    if (!deeper(err)) return nullptr;
    FindExprPtr e = parseOr(err);
    --depth_;
    if (err) return nullptr;
    if (!at(")")) {
      err = Error::text("missing ')'");
      return nullptr;
    }
    ++position;
    return e;
  }
  if (tok == "-true") return func([](const FindEntry&, Error&) { return true; });
  if (tok == "-false") return func([](const FindEntry&, Error&) { return false; });
  if (tok == "-print" || tok == "-print0") {
    printSeen = true;
    char end = tok == "-print" ? '\n' : '\0';
    return func([end](const FindEntry& e, Error& err) {
      err = e.out->add(e.path, end);
      return true;
    });
  }
  if (tok == "-name" || tok == "-iname" || tok == "-path" || tok == "-ipath") {
    std::string arg;
    if (!argument(tok, arg, err)) return nullptr;
    bool fold = tok[1] == 'i';
    bool whole = tok.back() == 'h';
    Glob g;
    if (!compilePattern(arg, fold ? toLowerString(arg) : arg, g, err)) return nullptr;
    if (!fold) {
      if (whole)
        return func([g = std::move(g)](const FindEntry& e, Error&) { return g.matches(e.path); });
      return func([g = std::move(g)](const FindEntry& e, Error&) { return g.matches(e.name); });
    }
    return func([g = std::move(g), whole](const FindEntry& e, Error&) {
      return g.matches(toLowerString(whole ? e.path : e.name));
    });
  }
  if (tok == "-type") {
    std::string arg = position < tokens.size() ? tokens[position++] : std::string();
    if (arg.size() != 1 || std::string_view("fdlbcps").find(arg[0]) == std::string_view::npos) {
      err = Error::text(strf("invalid argument to -type: %s", quote(arg).c_str()));
      return nullptr;
    }
    char want = arg[0];
    return func([want](const FindEntry& e, Error&) { return findType(e.format) == want; });
  }
  if (tok == "-empty") {
    needInfo = true;
    return func([](const FindEntry& e, Error&) {
      if (e.format == S_IFDIR) return e.children != nullptr && e.children->empty();
      return e.format == S_IFREG && e.info->st_size == 0;
    });
  }
  if (tok == "-size") {
    std::string arg;
    if (!argument(tok, arg, err)) return nullptr;
    auto size = parseFindSize(arg);
    if (!size.ok()) {
      err = size.err;
      return nullptr;
    }
    needInfo = true;
    return func([s = size.value](const FindEntry& e, Error&) {
      return compareFindNumber(s.number, sizeInUnits(e.info->st_size, s.unit));
    });
  }
  if (tok == "-mtime") {
    std::string arg;
    if (!argument(tok, arg, err)) return nullptr;
    FindNumber n;
    if (!parseFindNumber(arg, n)) {
      err = Error::text(strf("invalid -mtime value %s", quote(arg).c_str()));
      return nullptr;
    }
    needInfo = true;
    return func([n](const FindEntry& e, Error&) {
      return compareFindNumber(n, ageInDays(e.info->st_mtim));
    });
  }
  if (tok == "-newer") {
    std::string arg;
    if (!argument(tok, arg, err)) return nullptr;
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      err = Error::wrap(arg, Error::fromErrno("stat", arg));
      return nullptr;
    }
    needInfo = true;
    return func(
        [ref = st.st_mtim](const FindEntry& e, Error&) { return laterThan(e.info->st_mtim, ref); });
  }
  err = Error::text(strf("unknown predicate %s", quote(tok).c_str()));
  return nullptr;
}

// Evaluates the expression on each entry of the walk. A directory is
// presented once it was opened and read, so one that cannot be read is
// reported instead of printed, also at the depth limit.
class FindWalk : public TreeVisitor {
 public:
  FindWalk(const FindExpr* expr, bool printSeen, bool needInfo, int64_t minDepth, int64_t maxDepth)
      : expr_(expr),
        printSeen_(printSeen),
        minDepth_(minDepth),
        maxDepth_(maxDepth),
        walk_(*this, {WalkLinks::kNever, WalkOrder::kSorted,
                      needInfo ? WalkStat::kFull : WalkStat::kType, WalkClosed::kReread}) {}

  // Walks one start path; false when anything went wrong on the way.
  bool walkRoot(const std::string& start) {
    ok_ = true;
    WalkEnd end = walk_.walk(cleanPath(start));
    if (!written()) return false;
    return end == WalkEnd::kDone && ok_;
  }

  WalkAction visit(const WalkEntry& e) override {
    if (e.type == DT_DIR) return WalkAction::kEnter;
    return present(e, nullptr) ? WalkAction::kContinue : WalkAction::kStop;
  }

  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>* children) override {
    if (!present(e, children)) return WalkAction::kStop;
    bool deeper = maxDepth_ < 0 || static_cast<int64_t>(e.depth) < maxDepth_;
    return deeper ? WalkAction::kContinue : WalkAction::kSkip;
  }

  WalkAction left(const WalkEntry&) override {
    return written() ? WalkAction::kContinue : WalkAction::kStop;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep) override {
    if (!written()) return WalkAction::kStop;
    fatalf(kApplet, "%s: %s", std::string(e.path).c_str(), err.str().c_str());
    ok_ = false;
    return WalkAction::kContinue;
  }

 private:
  // Writes the paths printed so far; a failed write is reported as it
  // happened, and ends the start path.
  bool written() {
    Error err = out_.flush();
    if (!err) return true;
    fatalf(kApplet, "%s", err.str().c_str());
    ok_ = false;
    return false;
  }

  // Evaluates the expression on e; false when an action failed, which ends
  // the start path.
  bool present(const WalkEntry& e, const std::vector<DirEntryInfo>* children) {
    if (static_cast<int64_t>(e.depth) < minDepth_) return true;
    FindEntry f;
    f.path = e.path;
    // The name is the text after the last "/", or the root itself.
    if (e.depth > 0) {
      f.name = e.name;
    } else {
      size_t slash = f.path.rfind('/');
      f.name = slash == std::string_view::npos || f.path == "/" ? f.path : f.path.substr(slash + 1);
    }
    f.depth = static_cast<int64_t>(e.depth);
    f.format = DTTOIF(e.type);
    f.info = e.st;
    f.children = children;
    f.out = &out_;
    Error err;
    bool hit = expr_ == nullptr || expr_->eval(f, err);
    if (!err && hit && !printSeen_) err = out_.add(e.path, '\n');
    if (!err) return true;
    fatalf(kApplet, "%s", err.str().c_str());
    return false;
  }

  const FindExpr* expr_;
  bool printSeen_;
  int64_t minDepth_, maxDepth_;
  PathOutput out_;
  TreeWalk walk_;
  bool ok_ = true;
};

}  // namespace

int cmdFind(Args args) {
  Result<FindArguments> parsed = parseFindArguments(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  FindArguments& a = parsed.value;
  FindParser parser(std::move(a.tokens));
  Error err;
  FindExprPtr expr = parser.parse(err);
  if (err) return reportError(kApplet, err);
  FindWalk walk(expr.get(), parser.printSeen, parser.needInfo, a.minDepth, a.maxDepth);
  int status = 0;
  for (const std::string& p : a.paths)
    if (!walk.walkRoot(p)) status = 1;
  return status;
}

}  // namespace kez
