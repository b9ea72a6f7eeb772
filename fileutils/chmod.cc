// chmod: permission bits from an octal mode. Symbolic links are never
// changed and never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileutils/change_paths.h"
#include "fileutils/dir_read.h"
#include "fileutils/dir_stack.h"
#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/util.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace kez {

extern const char kChmodHelp[] =
    "Usage: chmod [OPTION]... OCTAL_MODE FILE...\n"
    "Change file permissions using an octal mode from 0000 through 7777.\n\n"
    "Options:\n"
    "  -R        operate recursively\n"
    "  --help    show this help";

// Sets the mode of name in dirfd without following a link there; a link
// gives EOPNOTSUPP. Kernels without fchmodat2 get the same through a
// descriptor that refers to the file itself.
int chmodNoFollow(int dirfd, const char* name, mode_t mode) {
  static bool haveFchmodat2 = true;
  int rc;
  if (haveFchmodat2) {
    do {
      rc = static_cast<int>(::syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != ENOSYS) return rc;
    haveFchmodat2 = false;
  }
  int fd = openAt(dirfd, name, O_PATH | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  do {
    rc = ::chmod(proc, mode);
  } while (rc != 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

namespace {

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// The value of an octal mode text ("0o" prefix allowed), or -1.
int64_t parseOctalMode(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'o') s.remove_prefix(2);
  if (s.empty()) return -1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return -1;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffu) return -1;
  }
  return v >= 010000 ? -1 : static_cast<int64_t>(v);
}

// The recursive change, made as the walk goes: entries first, then their
// directory.
class ChmodWalk {
 public:
  explicit ChmodWalk(mode_t mode) : mode_(mode) {}
  bool failed() const { return failed_; }

  void run(const std::string& top) {
    struct stat st;
    if (::fstatat(AT_FDCWD, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      cannotAccess(top, Error::fromErrno("lstat", top));
      return;
    }
    if (S_ISLNK(st.st_mode)) return;
    if (!S_ISDIR(st.st_mode) || !enter(AT_FDCWD, top.c_str(), top, cleanPath(top), st)) {
      change(AT_FDCWD, top.c_str(), top);
      return;
    }
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.names.size()) {
        std::string path = std::move(f.path), name = std::move(f.name);
        frames_.pop_back();
        Error e = dirs_.pop(frames_.empty() ? std::string() : frames_.back().path);
        if (e) {
          // The walk cannot get back to the parent: the rest of this
          // operand stays as it is.
          cannotAccess(frames_.back().path, e);
          frames_.clear();
          dirs_.clear();
          return;
        }
        change(dirs_.top(), name.c_str(), path);
        continue;
      }
      const std::string& name = f.names[f.next++].name;
      int dirfd = dirs_.top();
      std::string path = childPath(f.path, name);
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        cannotAccess(path, Error::fromErrno("lstat", path));
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        std::string n = name;
        if (enter(dirfd, n.c_str(), path, path, st)) continue;
        change(dirfd, n.c_str(), path);
        continue;
      }
      change(dirfd, name.c_str(), path);
    }
  }

 private:
  struct Frame {
    std::string path;  // cleaned; the prefix of the entries' paths
    std::string name;  // the name in the parent (the operand as typed at the top)
    std::vector<DirEntryInfo> names;
    size_t next = 0;
  };

  void cannotAccess(const std::string& path, const Error& e) {
    fatalf("chmod", "cannot access '%s': %s", path.c_str(), e.str().c_str());
    failed_ = true;
  }

  void change(int dirfd, const char* name, const std::string& path) {
    if (chmodNoFollow(dirfd, name, mode_) == 0 || errno == EOPNOTSUPP) return;
    fatalf("chmod", "cannot change '%s': %s", path.c_str(),
           Error::fromErrno("chmod", path).str().c_str());
    failed_ = true;
  }

  // Lists the directory name in dirfd, first giving its owner read, write
  // and search when it cannot be read. False (reported) when it stays
  // unreadable; otherwise its frame is on top.
  bool enter(int dirfd, const char* name, const std::string& shown, const std::string& clean,
             const struct stat& st) {
    int fd = openAt(dirfd, name, kListFlags);
    Error err;
    if (fd < 0) {
      int openErr = errno;
      err = Error::sys(openErr, "open", shown);
      if (openErr == EACCES || openErr == EPERM) {
        if (chmodNoFollow(dirfd, name, (st.st_mode & 07777) | 0700) != 0) {
          err = Error::fromErrno("chmod", shown);
        } else {
          fd = openAt(dirfd, name, kListFlags);
          if (fd < 0) err = Error::fromErrno("open", shown);
        }
      }
      if (fd < 0) {
        cannotAccess(shown, err);
        return false;
      }
    }
    Result<std::vector<DirEntryInfo>> list = readDirEntriesAt(fd, shown);
    if (!list.ok()) {
      ::close(fd);
      cannotAccess(shown, list.err);
      return false;
    }
    dirs_.push(fd, st.st_dev, st.st_ino, kListFlags);
    frames_.push_back({clean, name, std::move(list.value), 0});
    return true;
  }

  mode_t mode_;
  bool failed_ = false;
  std::vector<Frame> frames_;
  DirStack dirs_;
};

}  // namespace

int chmodRecursive(const std::vector<std::string>& paths, mode_t mode) {
  ChmodWalk walk(mode);
  for (const std::string& p : paths) walk.run(p);
  return walk.failed() ? 1 : 0;
}

int cmdChmod(Args args) {
  bool recursive = false, optionsDone = false;
  std::vector<std::string> operands;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "-R" || a == "--recursive") {
      recursive = true;
    } else {
      fatalf("chmod", "invalid option %s", quote(a).c_str());
      return 1;
    }
  }
  if (operands.size() < 2) {
    fatalf("chmod", "missing mode or file operand");
    return 1;
  }
  int64_t value = parseOctalMode(operands[0]);
  if (value < 0) {
    fatalf("chmod", "invalid octal mode: %s", quote(operands[0]).c_str());
    return 1;
  }
  mode_t mode = fileModeFromOctal(static_cast<uint32_t>(value));
  std::vector<std::string> paths(operands.begin() + 1, operands.end());
  if (recursive) return chmodRecursive(paths, mode);
  return changePaths(
      "chmod", paths, false,
      [mode](int dirfd, const char* name, const std::string& path, mode_t m) -> Error {
        if (S_ISLNK(m)) return {};
        if (chmodNoFollow(dirfd, name, mode) == 0 || errno == EOPNOTSUPP) return {};
        return Error::fromErrno("chmod", path);
      });
}

}  // namespace kez
