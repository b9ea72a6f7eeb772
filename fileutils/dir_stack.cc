#include "fileutils/dir_stack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kez {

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

int openAt(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DirStack::~DirStack() { clear(); }

void DirStack::clear() {
  for (size_t i = lowestOpen_; i < levels_.size(); ++i)
    if (levels_[i].fd >= 0) ::close(levels_[i].fd);
  levels_.clear();
  lowestOpen_ = 0;
}

void DirStack::push(int fd, dev_t dev, ino_t ino, int openFlags) {
  levels_.push_back({fd, dev, ino, openFlags});
  if (levels_.size() - lowestOpen_ > kMaxOpen) {
    if (levels_[lowestOpen_].fd >= 0) ::close(levels_[lowestOpen_].fd);
    levels_[lowestOpen_].fd = -1;
    ++lowestOpen_;
  }
}

Error DirStack::pop(const std::string& parentPath) {
  Error err;
  size_t n = levels_.size();
  if (n >= 2 && levels_[n - 2].fd < 0) {
    Level& p = levels_[n - 2];
    int fd = levels_[n - 1].fd < 0
                 ? -1
                 : openAt(levels_[n - 1].fd, "..", p.flags | O_DIRECTORY | O_NOFOLLOW);
    struct stat st;
    if (fd < 0) {
      err = Error::sys(levels_[n - 1].fd < 0 ? EBADF : errno, "open", parentPath);
    } else if (::fstat(fd, &st) != 0) {
      err = Error::fromErrno("stat", parentPath);
      ::close(fd);
      fd = -1;
    } else if (st.st_dev != p.dev || st.st_ino != p.ino) {
      err = Error::text("directory moved during the walk: " + parentPath);
      ::close(fd);
      fd = -1;
    }
    p.fd = fd;
    lowestOpen_ = n - 2;
  }
  if (levels_[n - 1].fd >= 0) ::close(levels_[n - 1].fd);
  levels_.pop_back();
  if (lowestOpen_ > levels_.size()) lowestOpen_ = levels_.size();
  return err;
}

int DirStack::top() const {
  if (levels_.empty()) return AT_FDCWD;
  return levels_.back().fd;
}

}  // namespace kez
