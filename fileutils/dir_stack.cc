/*
 * Opens directories and files relative to a descriptor and keeps the open chain of a walk within a
 * limit. push adds a level and has closeOldest shut levels from the bottom up, saving each one's
 * device and inode first. pop reopens the parent through the child's ".." with openSameDir, and
 * only then closes the child. The free functions keep no state and hand failures back to the
 * caller.
 */
#include "fileutils/dir_stack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "frame/stat_fields.h"

namespace kez {

namespace {

constexpr size_t kMaxOpenCap = 256;
// Descriptors left to the caller before the rest is shared out.
constexpr rlim_t kReservedFds = 16;

}  // namespace

size_t openDirLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxOpenCap;
  // The comparison comes first because rlim_t is unsigned and the subtraction would wrap. A soft
  // limit of 20 gives (20 - 16) / 2 = 2, and 1024 gives 504, which the cap cuts to 256.
  rlim_t room = rl.rlim_cur > kReservedFds ? (rl.rlim_cur - kReservedFds) / 2 : 0;
  if (room < 1) return 1;
  return room < kMaxOpenCap ? static_cast<size_t>(room) : kMaxOpenCap;
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p += dir;
  p += '/';
  p += name;
  return p;
}

int openAt(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ExaminedFile openExaminedFile(int dirfd, const char* name, std::string_view path,
                              const struct stat* examined) {
  ExaminedFile f;
  int fd = openAt(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW makes the open fail with ELOOP on a symbolic link, so this counts as a swapped
    // entry and not as an error.
    if (errno == ELOOP)
      f.changed = true;
    else
      f.err = Error::fromErrno("open", path);
    return f;
  }
  f.fd.reset(fd);
  struct stat now;
  f.changed =
      ::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || (examined && !sameFile(now, *examined));
  if (f.changed) f.fd.reset();
  if (!f.changed) {
    f.size = now.st_size;
    f.st = now;
  }
  return f;
}

Result<int> openSameDir(int dirfd, const char* name, int flags, dev_t dev, ino_t ino,
                        std::string_view path, std::string_view movedText) {
  int fd = openAt(dirfd, name, flags | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return Error::fromErrno("open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The error is built before the close, which may overwrite errno.
    Error e = Error::fromErrno("stat", path);
    ::close(fd);
    return e;
  }
  if (st.st_dev != dev || st.st_ino != ino) {
    ::close(fd);
    std::string text(movedText);
    text += path;
    return Error::text(text);
  }
  return fd;
}

DirStack::DirStack(size_t maxOpen) : maxOpen_(maxOpen < 1 ? 1 : maxOpen) {}

DirStack::~DirStack() { clear(); }

void DirStack::clear() {
  for (size_t i = lowestOpen_; i < levels_.size(); ++i)
    if (levels_[i].fd >= 0) ::close(levels_[i].fd);
  levels_.clear();
  lowestOpen_ = 0;
}

void DirStack::push(int fd, int openFlags) {
  levels_.push_back({fd, 0, 0, openFlags, false});
  // A false from closeOldest ends the loop, so more than maxOpen_ levels stay open when an
  // identity cannot be read.
  while (levels_.size() - lowestOpen_ > maxOpen_ && closeOldest()) {
  }
}

void DirStack::push(int fd, dev_t dev, ino_t ino, int openFlags) {
  levels_.push_back({fd, dev, ino, openFlags, true});
  while (levels_.size() - lowestOpen_ > maxOpen_ && closeOldest()) {
  }
}

bool DirStack::closeOldest() {
  // The top stays open because its ".." is the way back to its parent.
  if (lowestOpen_ + 1 >= levels_.size()) return false;
  Level& l = levels_[lowestOpen_];
  if (l.fd >= 0) {
    if (!l.known) {
      // The identity is read from the descriptor itself, so the check on the
      // way back is against exactly the directory that was walked.
      struct stat st;
      if (::fstat(l.fd, &st) != 0) return false;
      l.dev = st.st_dev;
      l.ino = st.st_ino;
      l.known = true;
    }
    ::close(l.fd);
    l.fd = -1;
  }
  ++lowestOpen_;
  return true;
}

Error DirStack::reopenParent(const std::string& parentPath) {
  Error err;
  size_t n = levels_.size();
  if (n < 2 || levels_[n - 2].fd >= 0) return err;
  Level& p = levels_[n - 2];
  if (levels_[n - 1].fd < 0) {
    err = Error::sys(EBADF, "open", parentPath);
  } else {
    Result<int> fd = openSameDir(levels_[n - 1].fd, "..", p.flags, p.dev, p.ino, parentPath,
                                 "directory moved during the walk: ");
    if (fd.ok())
      p.fd = fd.value;
    else
      err = fd.err;
  }
  // Set even when the reopen failed: the parent then keeps fd -1, which closeOldest steps over
  // without closing.
  lowestOpen_ = n - 2;
  return err;
}

void DirStack::drop() {
  if (levels_.back().fd >= 0) ::close(levels_.back().fd);
  levels_.pop_back();
  // push subtracts this index from the size as unsigned numbers, so it must not stay past the end
  // after several drops.
  if (lowestOpen_ > levels_.size()) lowestOpen_ = levels_.size();
}

Error DirStack::pop(const std::string& parentPath) {
  Error err = reopenParent(parentPath);
  drop();
  return err;
}

int DirStack::top() const {
  if (levels_.empty()) return AT_FDCWD;
  return levels_.back().fd;
}

}  // namespace kez
