// tree: directories drawn as an indented tree, closed by a count line.
//
// Every line goes out with its own write, so that what was printed before a
// failure is on the output when it happens. Each directory is opened once:
// the selected entries are examined relative to the open descriptor before
// it is closed, so no descriptor stays open while the walk goes deeper.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/dir_read.h"
#include "fileutils/file_mode.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/glob_match.h"
#include "frame/applet.h"
#include "frame/error.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/util.h"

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
  unsigned char type = DT_UNKNOWN;  // as the directory read gave it
  bool isDir = false;               // by that type, looked up when unknown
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
  Result<int> r;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i;
  long long v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) overflow = true, v = INT32_MAX;
  }
  if (i == start || overflow || negative || v < 1) {
    r.err = Error::text("invalid level " + quote(text));
    return r;
  }
  r.value = static_cast<int>(v);
  return r;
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

// The cleaned join of dir and a plain entry name, as a prefix to put before
// the name.
std::string joinPrefix(std::string_view dir) {
  std::string clean = cleanPath(dir);
  if (clean == ".") return {};
  if (clean == "/") return clean;
  return clean + "/";
}

class TreeRun {
 public:
  bool all = false, dirsOnly = false, fullPath = false, classify = false, noIndent = false,
       sizes = false, human = false, perms = false, dirsFirst = false, reverse = false,
       byTime = false, unsorted = false, noReport = false;
  int level = 0;
  std::vector<std::string> keep, ignore;
  long long dirs = 0, files = 0;
  int status = 0;
  Writer out{1, 0};

  void walkRoot(const std::string& operand);
  bool failedWrite() const { return !out.err().ok(); }

 private:
  Result<std::vector<TreeEntry>> readSelected(const std::string& path);
  void walk(const std::string& real, const std::string& shown, const std::string& prefix, int depth,
            const std::vector<TreeEntry>& entries);
  std::string decorate(const std::string& name, const std::string& shown, const std::string& real,
                       const struct stat& st) const;
  void printLine(std::string& line) {
    line += '\n';
    out << line;
  }
};

// Reads a directory in name order and returns the entries to show, in the
// order to show them, each with its own metadata.
Result<std::vector<TreeEntry>> TreeRun::readSelected(const std::string& path) {
  Result<std::vector<TreeEntry>> r;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    r.err = Error::fromErrno("open", path);
    return r;
  }
  auto names = readDirEntriesAt(fd, path);
  if (!names.ok()) {
    close(fd);
    r.err = names.err;
    return r;
  }
  std::vector<TreeEntry>& list = r.value;
  list.reserve(names.value.size());
  for (DirEntryInfo& de : names.value) {
    if (de.name[0] == '.' && !all) continue;
    bool isDir = de.type == DT_DIR;
    if (de.type == DT_UNKNOWN) {
      struct stat st;
      isDir = fstatat(fd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dirsOnly && !isDir) continue;
    TreeEntry e;
    e.name = std::move(de.name);
    e.type = de.type;
    e.isDir = isDir;
    list.push_back(std::move(e));
  }
  if (!ignore.empty() || !keep.empty()) {
    std::erase_if(list, [&](const TreeEntry& e) {
      if (matchesAnyPattern(ignore, e.name)) return true;
      return !keep.empty() && !e.isDir && !matchesAnyPattern(keep, e.name);
    });
  }
  // Without sizes, modes, times or marks only the type is shown, and the
  // directory read already gives it on most filesystems.
  bool needStat = perms || sizes || byTime || classify;
  for (TreeEntry& e : list) {
    if (!needStat && e.type != DT_UNKNOWN) {
      e.st.st_mode = DTTOIF(e.type);
      e.statOk = true;
    } else {
      e.statOk = fstatat(fd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0;
    }
  }
  close(fd);
  if (unsorted) return r;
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
  return r;
}

std::string TreeRun::decorate(const std::string& name, const std::string& shown,
                              const std::string& real, const struct stat& st) const {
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
  s += fullPath ? shown : name;
  if (S_ISLNK(st.st_mode)) {
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = readlink(real.c_str(), target.data(), target.size());
      if (n < 0) return s;
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    s += " -> ";
    s += target;
    struct stat to;
    if (stat(real.c_str(), &to) == 0) s += treeClassifier(classify, to);
    return s;
  }
  s += treeClassifier(classify, st);
  return s;
}

void TreeRun::walk(const std::string& real, const std::string& shown, const std::string& prefix,
                   int depth, const std::vector<TreeEntry>& entries) {
  std::string realPrefix = joinPrefix(real);
  std::string shownPrefix = shown;
  if (!shownPrefix.empty() && shownPrefix.back() == '/') shownPrefix.pop_back();
  shownPrefix += '/';
  for (size_t i = 0; i < entries.size() && !failedWrite(); ++i) {
    const TreeEntry& e = entries[i];
    bool last = i + 1 == entries.size();
    if (!e.statOk) {
      status = 1;
      continue;
    }
    std::string entryReal = realPrefix + e.name;
    std::string entryShown = shownPrefix + e.name;
    std::string line = prefix;
    if (!noIndent) line += last ? "└── " : "├── ";
    line += decorate(e.name, entryShown, entryReal, e.st);
    if (!S_ISDIR(e.st.st_mode)) {
      ++files;
      printLine(line);
      continue;
    }
    ++dirs;
    std::vector<TreeEntry> children;
    if (level == 0 || depth < level) {
      auto r = readSelected(entryReal);
      if (r.ok()) {
        children = std::move(r.value);
      } else {
        line += kOpenError;
        status = 1;
      }
    }
    printLine(line);
    if (children.empty()) continue;
    std::string childPrefix = prefix;
    if (!noIndent) childPrefix += last ? "    " : "│   ";
    walk(entryReal, entryShown, childPrefix, depth + 1, children);
  }
}

void TreeRun::walkRoot(const std::string& operand) {
  std::string line = operand;
  struct stat st;
  if (lstat(operand.c_str(), &st) != 0) {
    line += kOpenError;
    status = 1;
    printLine(line);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    printLine(line);
    return;
  }
  auto r = readSelected(operand);
  if (!r.ok()) {
    line += kOpenError;
    status = 1;
    printLine(line);
    return;
  }
  printLine(line);
  walk(operand, operand, "", 1, r.value);
}

}  // namespace

int cmdTree(Args args) {
  TreeRun run;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--noreport") {
      run.noReport = true;
    } else if (a == "--dirsfirst") {
      run.dirsFirst = true;
    } else if (a == "-L" || a == "-P" || a == "-I") {
      if (i + 1 == args.size()) {
        fatalf(kApplet, "%s requires an argument", a.c_str());
        return 1;
      }
      const std::string& v = args[++i];
      if (a == "-L") {
        Result<int> lv = parseTreeLevel(v);
        if (!lv.ok()) {
          fatalf(kApplet, "%s", lv.err.str().c_str());
          return 1;
        }
        run.level = lv.value;
      } else {
        (a == "-P" ? run.keep : run.ignore).push_back(v);
      }
    } else if (a.size() >= 2 && a[0] == '-') {
      for (size_t j = 1; j < a.size();) {
        size_t n = 0;
        char32_t r = decodeRune(a, j, &n);
        j += n;
        switch (r) {
          case 'a': run.all = true; break;
          case 'd': run.dirsOnly = true; break;
          case 'f': run.fullPath = true; break;
          case 'F': run.classify = true; break;
          case 'i': run.noIndent = true; break;
          case 's': run.sizes = true; break;
          case 'h': run.human = run.sizes = true; break;
          case 'p': run.perms = true; break;
          case 'r': run.reverse = true; break;
          case 't': run.byTime = true; break;
          case 'U': run.unsorted = true; break;
          case 'C':
          case 'n': break;
          default: {
            std::string c;
            appendRune(c, r);
            fatalf(kApplet, "invalid option -- '%s'", c.c_str());
            return 1;
          }
        }
      }
    } else {
      operands.push_back(a);
    }
  }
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
  if (run.failedWrite()) {
    fatalf(kApplet, "write error: %s", run.out.err().str().c_str());
    return 1;
  }
  return run.status;
}

}  // namespace kez
