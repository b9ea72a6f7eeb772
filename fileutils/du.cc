// du: disk space allocated below each operand.
//
// The walk works on directory descriptors (each directory opened relative to
// its parent with O_NOFOLLOW, each entry examined relative to its directory),
// which keeps path look-ups short on deep trees and never follows a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "fileutils/dir_read.h"
#include "fileutils/dir_stack.h"
#include "fileutils/disk_usage.h"
#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/util.h"

namespace kez {

extern const char kDuHelp[] =
    "Usage: du [OPTION]... [FILE]...\nEstimate allocated disk usage recursively.\n\n"
    "Options:\n"
    "  -a        print sizes for files as well as directories\n"
    "  -s        report one total per operand\n"
    "  -h        human-readable sizes\n"
    "  -k        display 1K blocks (default)\n"
    "  --help    show this help";

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

class DuRun {
 public:
  bool human = false, summarize = false, all = false;
  int status = 0;

  void print(uint64_t bytes, const std::string& path) {
    std::string line = human ? humanSizeUint64(bytes) : std::to_string((bytes + 1023) >> 10);
    line += '\t';
    line += path;
    line += '\n';
    if (writeAll(1, line, stdName(1))) status = 1;
  }

  uint64_t walk(const std::string& path);

 private:
  struct Frame {
    std::string path;  // cleaned display path, the prefix of its entries
    std::vector<DirEntryInfo> entries;
    size_t next = 0;
    uint64_t bytes = 0;
  };

  void fail(const std::string& path, const Error& e) {
    fatalf("du", "%s: %s", path.c_str(), e.str().c_str());
    status = 1;
  }
  // Counts a non-directory once per identity; false when already counted.
  bool firstSight(const struct stat& st) {
    if (st.st_nlink <= 1 || S_ISDIR(st.st_mode)) return true;
    return seen_.insert(duIdentity(st)).second;
  }
  // Opens and lists the directory name in dirfd; false after reporting.
  bool enter(int dirfd, const char* name, const std::string& path, const struct stat& st,
             uint64_t bytes);

  std::unordered_set<DuIdentity, DuIdentityHash> seen_;
  std::vector<Frame> frames_;
  DirStack dirs_;
};

bool DuRun::enter(int dirfd, const char* name, const std::string& path, const struct stat& st,
                  uint64_t bytes) {
  int fd = openAt(dirfd, name, kDirFlags);
  if (fd < 0) {
    fail(path, Error::fromErrno("open", path));
    return false;
  }
  Result<std::vector<DirEntryInfo>> list = readDirEntriesAt(fd, path);
  if (!list.ok()) {
    ::close(fd);
    fail(path, list.err);
    return false;
  }
  dirs_.push(fd, st.st_dev, st.st_ino, kDirFlags);
  Frame f;
  f.path = path;
  f.entries = std::move(list.value);
  f.bytes = bytes;
  frames_.push_back(std::move(f));
  return true;
}

uint64_t DuRun::walk(const std::string& top) {
  struct stat st;
  if (::fstatat(AT_FDCWD, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(top, Error::fromErrno("lstat", top));
    return 0;
  }
  uint64_t bytes = static_cast<uint64_t>(allocatedBytes(&st));
  if (!firstSight(st)) return 0;
  if (!S_ISDIR(st.st_mode)) {
    if (all || !summarize) print(bytes, top);
    return bytes;
  }
  if (!enter(AT_FDCWD, top.c_str(), top, st, bytes)) return bytes;
  // The entries' paths are the operand joined with their names, cleaned.
  frames_.back().path = cleanPath(top);
  const std::string topPrint = top;
  uint64_t total = 0;
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    if (f.next == f.entries.size()) {
      uint64_t sum = f.bytes;
      std::string path = std::move(f.path);
      frames_.pop_back();
      Error e = dirs_.pop(frames_.empty() ? std::string() : frames_.back().path);
      bool isTop = frames_.empty();
      if (!summarize) print(sum, isTop ? topPrint : path);
      if (isTop) {
        total = sum;
        break;
      }
      frames_.back().bytes += sum;
      if (e) {
        // The parent cannot be reached again: the rest of this operand is
        // not counted.
        fail(frames_.back().path, e);
        frames_.clear();
        dirs_.clear();
        return 0;
      }
      continue;
    }
    const std::string& name = f.entries[f.next++].name;
    std::string path = childPath(f.path, name);
    int dirfd = dirs_.top();
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(path, Error::fromErrno("lstat", path));
      continue;
    }
    uint64_t b = static_cast<uint64_t>(allocatedBytes(&st));
    if (!firstSight(st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!enter(dirfd, name.c_str(), path, st, b)) frames_.back().bytes += b;
      continue;
    }
    if (all) print(b, path);
    f.bytes += b;
  }
  return total;
}

}  // namespace

int cmdDu(Args args) {
  DuRun run;
  std::vector<std::string> operands;
  auto onLetter = [&run](char c) {
    switch (c) {
      case 'a': run.all = true; break;
      case 's': run.summarize = true; break;
      case 'h': run.human = true; break;
      case 'k': break;
      default: return false;
    }
    return true;
  };
  if (!parseFlags("du", args, &operands, nullptr, onLetter)) return 1;
  if (run.summarize && run.all) {
    fatalf("du", "options -a and -s are mutually exclusive");
    return 1;
  }
  if (operands.empty()) operands.push_back(".");
  for (const std::string& op : operands) {
    uint64_t total = run.walk(op);
    if (run.summarize) run.print(total, op);
  }
  return run.status;
}

}  // namespace kez
