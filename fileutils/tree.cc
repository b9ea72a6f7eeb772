// tree: directories drawn as an indented tree, closed by a count line.
//
// Lines go out in large batches, or on a terminal each with its own write as
// it is made; tree has no messages during the walk that they could pass. The
// walk is the shared tree
// walker's: each directory is opened once, relative to its parent, and its
// selected entries are examined relative to it before any is shown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/glob_match.h"
#include "fileutils/mode_string.h"
#include "fileutils/resolve_path.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kTreeHelp[] =
    "Usage: tree [OPTION]... [DIRECTORY]...\n"
    "List directories as an indented tree and close with a count of what was found.\n"
    "\n"
    "Options:\n"
    "  -a        include entries whose name begins with a dot\n"
    "  -d        list directories only\n"
    "  -f        print the full path of each entry\n"
    "  -F        append /, *, @, =, or | to mark the file type\n"
    "  -i        omit the indentation lines\n"
    "  -L LEVEL  descend at most LEVEL directories deep\n"
    "  -P PATTERN keep only files matching PATTERN\n"
    "  -I PATTERN skip entries matching PATTERN\n"
    "  -s/-h     show sizes in bytes / in human-readable units\n"
    "  -p        show permissions\n"
    "  -t/-r/-U  sort by modification time / reverse the order / do not sort\n"
    "  -n/-C     accepted for compatibility; output is never colored\n"
    "  --dirsfirst  list directories before files\n"
    "  --noreport   omit the closing count\n"
    "  --help    show this help";

namespace {

constexpr std::string_view kApplet = "tree";
constexpr std::string_view kOpenError = " [error opening dir]";

struct TreeEntry {
  std::string name;
  bool isDir = false;  // by the directory read's type, looked up when unknown
  bool statOk = false;
  struct stat st {};
};

// "%d %s" with the singular noun for a count of one.
std::string countedNoun(long long n, std::string_view singular, std::string_view plural) {
  return strf("%lld %s", n, std::string(n == 1 ? singular : plural).c_str());
}

// A decimal level of at least 1; leading white space and trailing text are
// tolerated.
Result<int> parseTreeLevel(const std::string& text) {
  int64_t v;
  if (!parseLeadingInt64(text, &v) || v < 1 || v > INT32_MAX)
    return Error::text("invalid level " + quote(text));
  return static_cast<int>(v);
}

std::string treeClassifier(bool classify, const struct stat& st) {
  if (!classify) return {};
  mode_t m = st.st_mode;
  if (S_ISDIR(m)) return "/";
  if (S_ISSOCK(m)) return "=";
  if (S_ISFIFO(m)) return "|";
  if (m & 0111) return "*";
  return {};
}

struct TreeOptions {
  bool all = false, dirsOnly = false, fullPath = false, classify = false, noIndent = false,
       sizes = false, human = false, perms = false, dirsFirst = false, reverse = false,
       byTime = false, unsorted = false, noReport = false;
  int level = 0;  // 0: no limit
  std::vector<std::string> keep, ignore;
  std::vector<std::string> operands;
};

class TreeRun : public TreeVisitor, public TreeOptions {
 public:
  explicit TreeRun(const TreeOptions& o) : TreeOptions(o) {}
  long long dirs = 0, files = 0;
  int status = 0;
  // Standard output is a terminal: names are shown through terminalSafe,
  // and each line goes out at once; otherwise lines are batched.
  bool terminal = isatty(1) == 1;
  Writer out{1, terminal ? size_t{0} : size_t{64 * 1024}};

  void walkRoot(const std::string& operand) {
    levels_.clear();
    line_.clear();
    appendShown(line_, operand);
    (void)walk_.walk(operand);
  }
  bool failedWrite() const { return !out.err().ok(); }

  WalkAction visit(const WalkEntry& e) override;
  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>* names) override;
  WalkAction left(const WalkEntry&) override {
    levels_.pop_back();
    return WalkAction::kContinue;
  }
  WalkAction failed(const WalkEntry& e, const Error&, WalkStep step) override {
    status = 1;
    // A directory that cannot be listed is shown with a mark; an entry that
    // cannot be examined is left out.
    if (step == WalkStep::kOpen || step == WalkStep::kRead ||
        (step == WalkStep::kStat && e.depth == 0)) {
      line_ += kOpenError;
      printLine(line_);
    }
    return WalkAction::kContinue;
  }

 private:
  // The entries shown of a directory being walked. The lines' indentation
  // and the shown paths of its entries are the first indentLen bytes of
  // indent_ and shownLen bytes of shown_, shared by all levels, so that a deep
  // tree does not hold a copy per level.
  struct Level {
    size_t indentLen = 0;
    size_t shownLen = 0;
    std::vector<TreeEntry> entries;
  };

  void appendShown(std::string& out, std::string_view name) const {
    if (terminal)
      out += terminalSafe(name);
    else
      out += name;
  }

  std::vector<TreeEntry> select(int dirfd, std::vector<DirEntryInfo>& names);
  std::string decorate(const TreeEntry& e, int dirfd, const std::string& shown) const;
  void printLine(std::string& line) {
    line += '\n';
    out << line;
  }

  std::vector<Level> levels_;
  std::string indent_, shown_;
  std::string line_;  // the line of the directory being entered
  TreeWalk walk_{*this, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kType}};
};

// The entries of a directory (read in name order) to show, in the order to
// show them, each with its own metadata.
std::vector<TreeEntry> TreeRun::select(int dirfd, std::vector<DirEntryInfo>& names) {
  std::vector<TreeEntry> list;
  list.reserve(names.size());
  for (DirEntryInfo& de : names) {
    if (de.name[0] == '.' && !all) continue;
    bool isDir = de.type == DT_DIR;
    if (de.type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(dirfd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dirsOnly && !isDir) continue;
    TreeEntry e;
    e.name = std::move(de.name);
    e.isDir = isDir;
    list.push_back(std::move(e));
  }
  if (!ignore.empty() || !keep.empty()) {
    std::erase_if(list, [&](const TreeEntry& e) {
      if (matchesAnyPattern(ignore, e.name)) return true;
      return !keep.empty() && !e.isDir && !matchesAnyPattern(keep, e.name);
    });
  }
  // Every entry shown is examined, also when only its type is shown: one
  // that cannot be examined is left out the same way with every option.
  for (TreeEntry& e : list)
    e.statOk = fstatat(dirfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
  if (unsorted) return list;
  std::stable_sort(list.begin(), list.end(), [this](const TreeEntry& a, const TreeEntry& b) {
    if (dirsFirst && a.isDir != b.isDir) return a.isDir;
    int c = 0;
    if (byTime) {
      // Metadata that could not be read counts as the earliest time.
      struct timespec ta = a.statOk ? a.st.st_mtim : timespec{INT64_MIN, 0};
      struct timespec tb = b.statOk ? b.st.st_mtim : timespec{INT64_MIN, 0};
      if (ta.tv_sec != tb.tv_sec)
        c = ta.tv_sec < tb.tv_sec ? -1 : 1;
      else if (ta.tv_nsec != tb.tv_nsec)
        c = ta.tv_nsec < tb.tv_nsec ? -1 : 1;
    }
    if (c == 0) c = a.name.compare(b.name);
    return reverse ? c > 0 : c < 0;
  });
  return list;
}

std::string TreeRun::decorate(const TreeEntry& e, int dirfd, const std::string& shown) const {
  const struct stat& st = e.st;
  std::string s;
  if (perms) {
    s += '[';
    s += modeString(st.st_mode);
    s += "]  ";
  }
  if (human)
    s += strf("[%4s]  ", humanSize(st.st_size).c_str());
  else if (sizes)
    s += strf("[%11lld]  ", static_cast<long long>(st.st_size));
  appendShown(s, fullPath ? shown : e.name);
  if (S_ISLNK(st.st_mode)) {
    Result<std::string> target = readLinkTextAt(dirfd, e.name.c_str(), shown);
    if (!target.ok()) return s;
    s += " -> ";
    appendShown(s, target.value);
    struct stat to;
    if (fstatat(dirfd, e.name.c_str(), &to, 0) == 0) s += treeClassifier(classify, to);
    return s;
  }
  s += treeClassifier(classify, st);
  return s;
}

WalkAction TreeRun::visit(const WalkEntry& e) {
  if (failedWrite()) return WalkAction::kStop;
  if (e.depth == 0) {
    if (e.type == DT_DIR) return WalkAction::kEnter;
    printLine(line_);
    return WalkAction::kContinue;
  }
  const Level& up = levels_.back();
  const TreeEntry& te = up.entries[e.index];
  if (!te.statOk) {
    status = 1;
    return WalkAction::kContinue;
  }
  bool last = e.index + 1 == up.entries.size();
  shown_.resize(up.shownLen);
  shown_ += te.name;
  line_.assign(indent_, 0, up.indentLen);
  if (!noIndent) line_ += last ? "└── " : "├── ";
  line_ += decorate(te, e.dirfd, shown_);
  if (!S_ISDIR(te.st.st_mode)) {
    ++files;
    printLine(line_);
    return WalkAction::kContinue;
  }
  ++dirs;
  // At the level limit a directory is not opened.
  if (level != 0 && static_cast<int>(e.depth) >= level) {
    printLine(line_);
    return WalkAction::kContinue;
  }
  return WalkAction::kEnter;
}

WalkAction TreeRun::entered(const WalkEntry& e, std::vector<DirEntryInfo>* names) {
  Level next;
  next.entries = select(e.fd, *names);
  printLine(line_);
  if (e.depth == 0) {
    indent_.clear();
    shown_.assign(e.path);
  } else {
    // shown_ holds this directory's shown path, from visit().
    const Level& up = levels_.back();
    indent_.resize(up.indentLen);
    if (!noIndent) indent_ += e.index + 1 == up.entries.size() ? "    " : "│   ";
  }
  if (!shown_.empty() && shown_.back() == '/') shown_.pop_back();
  shown_ += '/';
  next.indentLen = indent_.size();
  next.shownLen = shown_.size();
  // The walk goes through the entries in the order shown.
  names->clear();
  for (const TreeEntry& te : next.entries)
    names->push_back({te.name, te.statOk ? static_cast<unsigned char>(IFTODT(te.st.st_mode))
                                         : static_cast<unsigned char>(DT_UNKNOWN)});
  levels_.push_back(std::move(next));
  return WalkAction::kContinue;
}

enum : int { kNoReport = 256, kDirsFirst };

constexpr LongOption kTreeLongs[] = {
    {"--noreport", kNoReport},        {"--dirsfirst", kDirsFirst},
    {"-L", 'L', ArgValue::kRequired}, {"-P", 'P', ArgValue::kRequired},
    {"-I", 'I', ArgValue::kRequired},
};
// -L, -P and -I are words of their own ("-L2" is no level); "--" is no end
// of the options, just an unknown one.
const ArgSyntax kTreeSyntax{.letters = "adfFisphrtUCn",
                            .longs = kTreeLongs,
                            .doubleDash = false,
                            .invalidWord = "invalid option -- '-'",
                            .missingLongValue = "%s requires an argument"};

Result<TreeOptions> parseTreeOptions(const Args& args) {
  TreeOptions o;
  ArgWalker w(args, kTreeSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.all = true; break;
      case 'd': o.dirsOnly = true; break;
      case 'f': o.fullPath = true; break;
      case 'F': o.classify = true; break;
      case 'i': o.noIndent = true; break;
      case 's': o.sizes = true; break;
      case 'h': o.human = o.sizes = true; break;
      case 'p': o.perms = true; break;
      case 'r': o.reverse = true; break;
      case 't': o.byTime = true; break;
      case 'U': o.unsorted = true; break;
      case kNoReport: o.noReport = true; break;
      case kDirsFirst: o.dirsFirst = true; break;
      case 'L': {
        Result<int> level = parseTreeLevel(w.value());
        if (!level.ok()) return level.err;
        o.level = level.value;
        break;
      }
      case 'P': o.keep.push_back(w.value()); break;
      case 'I': o.ignore.push_back(w.value()); break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdTree(Args args) {
  Result<TreeOptions> parsed = parseTreeOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  TreeRun run(parsed.value);
  std::vector<std::string>& operands = run.operands;
  if (operands.empty()) operands.emplace_back(".");
  for (size_t i = 0; i < operands.size() && !run.failedWrite(); ++i) {
    if (i > 0) run.out << "\n";
    run.walkRoot(operands[i]);
  }
  if (!run.noReport && !run.failedWrite()) {
    std::string report(1, '\n');
    report += countedNoun(run.dirs, "directory", "directories");
    if (!run.dirsOnly) report += ", " + countedNoun(run.files, "file", "files");
    report += '\n';
    run.out << report;
  }
  // A lost line is a failure even though nothing after it could be shown.
  (void)run.out.flush();
  if (run.failedWrite()) return reportError(kApplet, writeError(run.out.err()));
  return run.status;
}

}  // namespace kez
