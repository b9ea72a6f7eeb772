// ls: directory listings in columns, one per line or in the long format.
//
// Each directory is opened once, by the shared tree walker; its names come
// back sorted and every entry is examined relative to the open descriptor.
// Subdirectories of -R are entered after their parent's listing is written,
// in the order shown, and only their names are kept meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/mode_string.h"
#include "fileutils/resolve_path.h"
#include "fileutils/tree_walk.h"
#include "frame/accounts.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/terminal.h"
#include "frame/unicode.h"

namespace kez {

extern const char kLsHelp[] =
    "Usage: ls [OPTION]... [FILE]...\n"
    "List directory contents or FILE metadata.\n"
    "\n"
    "Options:\n"
    "  -a/-A     include hidden entries/include hidden entries except . and ..\n"
    "  -l/-1     long format/one entry per line\n"
    "  -h        human-readable sizes with -l\n"
    "  -r        reverse sorting\n"
    "  -t/-S     sort by modification time/size\n"
    "  -R        recurse through subdirectories\n"
    "  -d        list directories themselves\n"
    "  -F        append file-type indicators\n"
    "  --help    show this help";

namespace {

constexpr std::string_view kApplet = "ls";

struct LsEntry {
  std::string name;  // an operand as given
  struct stat info;
};

struct TermWidth {
  int width;
  bool charDevice;
};

// The prefix that turns an entry name into the cleaned join of dir and name.
std::string joinPrefix(std::string_view dir) {
  std::string clean = cleanPath(dir);
  if (clean == ".") return {};
  if (clean == "/") return clean;
  return clean + "/";
}

void appendDecimal(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  if (!left && s.size() < width) out.append(width - s.size(), ' ');
  out += s;
  if (left && s.size() < width) out.append(width - s.size(), ' ');
}

bool timeAfter(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Twelve characters: "Jan  2 15:04" for times within the last 182 days,
// "Jan  2  2006" for older ones and for times after now.
std::string formatLsTime(const struct timespec& t, const struct timespec& now) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  struct tm tm {};
  time_t secs = t.tv_sec;
  if (localtime_r(&secs, &tm) == nullptr) return std::string(12, '?');
  constexpr long long kRecent = 182LL * 24 * 3600;
  bool old = timeAfter(t, now) || static_cast<long long>(now.tv_sec) - t.tv_sec > kRecent ||
             (static_cast<long long>(now.tv_sec) - t.tv_sec == kRecent && t.tv_nsec < now.tv_nsec);
  std::string s(kMonths + 3 * tm.tm_mon, 3);
  if (old) return s + strf(" %2d  %04d", tm.tm_mday, tm.tm_year + 1900);
  return s + strf(" %2d %02d:%02d", tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// The output width, and whether standard output is a character device (only
// then are columns laid out).
TermWidth termWidth() {
  struct stat st;
  if (fstat(1, &st) != 0 || !S_ISCHR(st.st_mode)) return {80, false};
  int64_t n = 0;
  if (const char* env = getenv("COLUMNS"); env != nullptr && parseInt64(env, &n) && n > 0)
    return {static_cast<int>(std::min<int64_t>(n, INT32_MAX)), true};
  Result<int> w = unixWinsize(1);
  if (!w.ok() || w.value <= 0) return {80, true};
  return {w.value, true};
}

// Lays the names out down the columns first, each padded to the longest name
// plus two, never leaving spaces at the end of a line.
void renderColumns(Writer& out, const std::vector<std::string>& names, int width) {
  if (names.empty()) return;
  size_t longest = 0;
  for (const auto& n : names) longest = std::max(longest, n.size());
  size_t cell = longest + 2;
  size_t cols = std::max<size_t>(1, static_cast<size_t>(width) / cell);
  size_t rows = (names.size() + cols - 1) / cols;
  std::string line;
  for (size_t r = 0; r < rows; ++r) {
    line.clear();
    for (size_t c = 0; c < cols; ++c) {
      size_t i = r + rows * c;
      if (i >= names.size()) continue;
      line += names[i];
      if (c + 1 < cols && i + rows < names.size()) {
        size_t runes = runeCount(names[i]);
        if (runes < cell) line.append(cell - runes, ' ');
      }
    }
    line += '\n';
    out << line;
  }
}

// The target of a symbolic link entry (name in dirfd), or empty text.
std::string symlinkTarget(int dirfd, const std::string& name, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) return {};
  Result<std::string> target = readLinkTextAt(dirfd, name.c_str(), name);
  return target.ok() ? std::move(target.value) : std::string();
}

struct LsOptions {
  bool all = false, almostAll = false, longFormat = false, onePerLine = false, human = false,
       reverse = false, byTime = false, bySize = false, recursive = false, directory = false,
       classify = false;
  std::vector<std::string> operands;
};

class Lister : public TreeVisitor, public LsOptions {
 public:
  explicit Lister(const LsOptions& o) : LsOptions(o) {}
  int width = 80;
  // Standard output is a terminal: names are shown through terminalSafe.
  bool terminal = false;
  Writer out{1, 4096};

  // Lists the directory path leads to and, with -R, every directory below it
  // (links below it are not followed); false when anything failed.
  bool list(const std::string& path, bool header) {
    header_ = header;
    ok_ = true;
    (void)walk_.walk(path);
    return ok_;
  }
  // Sorts and writes entries, the names in dirfd (operands in the working
  // directory, as given).
  void sortEntries(std::vector<LsEntry>& entries) const;
  void render(const std::vector<LsEntry>& entries, bool inDir, int dirfd);

  // Every directory met is to be listed; those below the operand after a
  // blank line.
  WalkAction visit(const WalkEntry& e) override {
    if (e.depth > 0) out << "\n";
    return WalkAction::kEnter;
  }
  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>* names) override;
  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep) override {
    fatalf(kApplet, "cannot open directory '%s': %s", std::string(e.path).c_str(),
           errText(err).c_str());
    ok_ = false;
    return WalkAction::kContinue;
  }

 private:
  void renderLong(const std::vector<LsEntry>& entries, bool inDir, int dirfd);
  // Appends a name or path as it is shown.
  void appendShown(std::string& out, std::string_view name) const {
    if (terminal)
      out += terminalSafe(name);
    else
      out += name;
  }
  std::string_view indicator(const struct stat& st) const;
  std::string sizeString(off_t size) const;
  const std::string& ownerName(const struct stat& st);
  const std::string& groupName(const struct stat& st);

 private:
  AccountCache accounts_;
  std::unordered_map<uid_t, std::string> owners_;
  std::unordered_map<gid_t, std::string> groups_;
  bool header_ = false, ok_ = true;
  TreeWalk walk_{*this, {WalkLinks::kOperands, WalkOrder::kSorted, WalkStat::kNone}};
};

// Writes the listing of one directory and leaves its subdirectories, in
// the order shown, for the walk to enter.
WalkAction Lister::entered(const WalkEntry& dir, std::vector<DirEntryInfo>* names) {
  std::string path(dir.path);
  if (header_ || dir.depth > 0) {
    std::string header;
    appendShown(header, path);
    header += ":\n";
    out << header;
  }
  std::vector<LsEntry> entries;
  entries.reserve(names->size() + (all ? 2 : 0));
  if (all) {
    LsEntry dot{".", {}};
    if (fstat(dir.fd, &dot.info) == 0) entries.push_back(std::move(dot));
    // ".." of the path as written: for an operand that is a link, the
    // directory that holds the link. Below the operand no link was followed,
    // so it is the directory's own parent, whatever the path's length.
    LsEntry dotdot{"..", {}};
    int got = dir.depth == 0 ? stat(joinPath(path, "..").c_str(), &dotdot.info)
                             : fstatat(dir.fd, "..", &dotdot.info, 0);
    if (got == 0) entries.push_back(std::move(dotdot));
  }
  // Plain listings show nothing of the metadata but, with -R, the type, which
  // the directory read already gives on most filesystems.
  bool needStat = longFormat || byTime || bySize || classify;
  std::string prefix = joinPrefix(path);
  for (DirEntryInfo& de : *names) {
    if (de.name[0] == '.' && !all && !almostAll) continue;
    LsEntry e{std::move(de.name), {}};
    if (!needStat && (de.type != DT_UNKNOWN || !recursive)) {
      e.info.st_mode = DTTOIF(de.type);
    } else if (fstatat(dir.fd, e.name.c_str(), &e.info, AT_SYMLINK_NOFOLLOW) != 0) {
      int code = errno;
      fatalf(kApplet, "cannot access '%s': %s", (prefix + e.name).c_str(),
             errText(Error::sys(code)).c_str());
      ok_ = false;
      continue;
    }
    entries.push_back(std::move(e));
  }
  names->clear();
  sortEntries(entries);
  render(entries, true, dir.fd);
  if (!recursive) return WalkAction::kSkip;
  for (LsEntry& e : entries)
    if (S_ISDIR(e.info.st_mode) && e.name != "." && e.name != "..")
      names->push_back({std::move(e.name), DT_DIR});
  return WalkAction::kContinue;
}

void Lister::sortEntries(std::vector<LsEntry>& entries) const {
  auto less = [this](const LsEntry& a, const LsEntry& b) {
    if (byTime) {
      const struct timespec &ta = a.info.st_mtim, &tb = b.info.st_mtim;
      if (ta.tv_sec != tb.tv_sec || ta.tv_nsec != tb.tv_nsec) return timeAfter(ta, tb);
    } else if (bySize) {
      if (a.info.st_size != b.info.st_size) return a.info.st_size > b.info.st_size;
    }
    return a.name < b.name;
  };
  // Directory entries arrive in name order, so the common case needs no work;
  // otherwise the entries are ordered through pointers to keep moves cheap.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::vector<LsEntry*> order;
    order.reserve(entries.size());
    for (LsEntry& e : entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [&less](const LsEntry* a, const LsEntry* b) { return less(*a, *b); });
    std::vector<LsEntry> sorted;
    sorted.reserve(entries.size());
    for (LsEntry* e : order) sorted.push_back(std::move(*e));
    entries.swap(sorted);
  }
  if (reverse) std::reverse(entries.begin(), entries.end());
}

std::string_view Lister::indicator(const struct stat& st) const {
  if (!classify) return {};
  mode_t m = st.st_mode;
  if (S_ISDIR(m)) return "/";
  if (S_ISLNK(m)) return "@";
  if (S_ISFIFO(m)) return "|";
  if (S_ISSOCK(m)) return "=";
  if (S_ISREG(m) && (m & 0111)) return "*";
  return {};
}

std::string Lister::sizeString(off_t size) const {
  if (human) return humanSize(size);
  return std::to_string(size);
}

const std::string& Lister::ownerName(const struct stat& st) {
  auto it = owners_.find(st.st_uid);
  if (it != owners_.end()) return it->second;
  const std::string* n = accounts_.userName(st.st_uid);
  return owners_.emplace(st.st_uid, n ? *n : std::to_string(st.st_uid)).first->second;
}

const std::string& Lister::groupName(const struct stat& st) {
  auto it = groups_.find(st.st_gid);
  if (it != groups_.end()) return it->second;
  const std::string* n = accounts_.groupName(st.st_gid);
  return groups_.emplace(st.st_gid, n ? *n : std::to_string(st.st_gid)).first->second;
}

void Lister::render(const std::vector<LsEntry>& entries, bool inDir, int dirfd) {
  if (longFormat) {
    renderLong(entries, inDir, dirfd);
    return;
  }
  if (onePerLine || width <= 0) {
    std::string line;
    for (const LsEntry& e : entries) {
      line.clear();
      appendShown(line, e.name);
      line += indicator(e.info);
      line += '\n';
      out << line;
    }
    return;
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const LsEntry& e : entries) {
    std::string name;
    appendShown(name, e.name);
    name += indicator(e.info);
    names.push_back(std::move(name));
  }
  renderColumns(out, names, width);
}

void Lister::renderLong(const std::vector<LsEntry>& entries, bool inDir, int dirfd) {
  struct Row {
    std::string nlink, size, mtime, target;
    const std::string *owner, *group;
  };
  std::vector<Row> rows;
  rows.reserve(entries.size());
  size_t wLinks = 0, wOwner = 0, wGroup = 0, wSize = 0;
  long long blocks = 0;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  for (const LsEntry& e : entries) {
    Row r;
    appendDecimal(r.nlink, e.info.st_nlink);
    r.owner = &ownerName(e.info);
    r.group = &groupName(e.info);
    r.size = sizeString(e.info.st_size);
    r.mtime = formatLsTime(e.info.st_mtim, now);
    r.target = symlinkTarget(dirfd, e.name, e.info);
    blocks += e.info.st_blocks;
    wLinks = std::max(wLinks, r.nlink.size());
    wOwner = std::max(wOwner, r.owner->size());
    wGroup = std::max(wGroup, r.group->size());
    wSize = std::max(wSize, r.size.size());
    rows.push_back(std::move(r));
  }
  if (inDir) out << strf("total %lld\n", blocks / 2);
  std::string line;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LsEntry& e = entries[i];
    const Row& r = rows[i];
    line = modeString(e.info.st_mode);
    line += ' ';
    appendPadded(line, r.nlink, wLinks, false);
    line += ' ';
    appendPadded(line, *r.owner, wOwner, true);
    line += ' ';
    appendPadded(line, *r.group, wGroup, true);
    line += ' ';
    appendPadded(line, r.size, wSize, false);
    line += ' ';
    line += r.mtime;
    line += ' ';
    appendShown(line, e.name);
    line += indicator(e.info);
    if (!r.target.empty()) {
      line += " -> ";
      appendShown(line, r.target);
    }
    line += '\n';
    out << line;
  }
}

const ArgSyntax kLsSyntax{.letters = "aAl1hrtSRdF", .invalidWord = "invalid option -- '-'"};

Result<LsOptions> parseLsOptions(const Args& args) {
  LsOptions o;
  ArgWalker w(args, kLsSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.all = true; break;
      case 'A': o.almostAll = true; break;
      case 'l': o.longFormat = true; break;
      case '1': o.onePerLine = true; break;
      case 'h': o.human = true; break;
      case 'r': o.reverse = true; break;
      case 't': o.byTime = true; break;
      case 'S': o.bySize = true; break;
      case 'R': o.recursive = true; break;
      case 'd': o.directory = true; break;
      case 'F': o.classify = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdLs(Args args) {
  Result<LsOptions> parsed = parseLsOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err, 2);
  Lister ls(parsed.value);
  std::vector<std::string>& operands = ls.operands;
  if (operands.empty()) operands.emplace_back(".");
  TermWidth tw = termWidth();
  ls.width = tw.width;
  if (!tw.charDevice) ls.onePerLine = true;
  ls.terminal = tw.charDevice && unixWinsize(1).ok();

  bool failed = false;
  std::vector<std::string> fileOps, dirOps;
  for (const std::string& op : operands) {
    struct stat st;
    if (lstat(op.c_str(), &st) != 0) {
      int code = errno;
      fatalf(kApplet, "cannot access '%s': %s", op.c_str(), errText(Error::sys(code)).c_str());
      failed = true;
      continue;
    }
    bool isDir = false;
    if (!ls.directory) {
      if (S_ISDIR(st.st_mode)) {
        isDir = true;
      } else if (S_ISLNK(st.st_mode) && !ls.longFormat) {
        struct stat target;
        isDir = stat(op.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
    }
    (isDir ? dirOps : fileOps).push_back(op);
  }

  std::vector<LsEntry> files;
  for (const std::string& op : fileOps) {
    LsEntry e{op, {}};
    if (lstat(op.c_str(), &e.info) == 0) files.push_back(std::move(e));
  }
  ls.sortEntries(files);
  ls.render(files, false, AT_FDCWD);

  bool header = dirOps.size() > 1 || !fileOps.empty() || ls.recursive;
  for (size_t i = 0; i < dirOps.size(); ++i) {
    if (i > 0 || !fileOps.empty()) ls.out << "\n";
    if (!ls.list(dirOps[i], header)) failed = true;
  }
  return finishOutputText(kApplet, ls.out, failed ? 2 : 0);
}

}  // namespace kez
