// Tree removal works on directory descriptors only. Each directory is opened
// relative to its parent's descriptor with O_NOFOLLOW|O_DIRECTORY and each
// name is removed with unlinkat relative to the directory that holds it, so
// nothing that is swapped in during the walk (a symbolic link in place of a
// directory, a renamed parent) can lead the removal outside the tree.
//
// The walk is iterative. At most kMaxOpenDirs directory descriptors are held;
// deeper trees close their oldest ancestors (remembering device, inode and the
// listing position) and reopen them on the way back up through ".." of the
// child, checking that the same directory comes back. So any depth is removed
// with bounded descriptors, and a tree moved away during the walk stops the
// walk instead of redirecting it.
#include "fileutils/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kez {

Error removeOne(const std::string& path) {
  int r;
  do {
    r = ::unlink(path.c_str());
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  int unlinkErr = errno;
  do {
    r = ::rmdir(path.c_str());
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  int rmdirErr = errno;
  return Error::sys(rmdirErr == ENOTDIR ? unlinkErr : rmdirErr, "remove", path);
}

namespace {

constexpr size_t kMaxOpenDirs = 64;
constexpr size_t kListingBuffer = 32 * 1024;
// A directory that is still not empty after a pass that removed entries and
// met no failure is listed again from the start, at most this many times
// (some filesystems may skip entries when a directory changes under a listing).
constexpr int kMaxPasses = 4;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

int openDirAt(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int unlinkAt(int dirfd, const char* name, int flags) {
  int r;
  do {
    r = ::unlinkat(dirfd, name, flags);
  } while (r != 0 && errno == EINTR);
  return r;
}

// One directory being emptied.
struct Frame {
  int fd = -1;  // -1 while closed to save descriptors
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;      // the name in the parent directory
  size_t parentLen = 0;  // length of the display path of the parent
  std::unique_ptr<char[]> buf;
  size_t pos = 0, len = 0;
  int64_t cookie = 0;  // listing position after the last entry taken
  bool eof = false;
  bool failed = false;    // something below could not be removed in this pass
  bool progress = false;  // something was removed in this pass
  int passes = 1;
};

class TreeRemover {
 public:
  TreeRemover(int rootParent, std::string path) : rootParent_(rootParent), path_(std::move(path)) {}
  ~TreeRemover() {
    for (size_t i = 0; i < depth_; ++i)
      if (frames_[i].fd >= 0) ::close(frames_[i].fd);
  }

  // Empties and removes the directory open as fd, named base in rootParent.
  Error run(int fd, const std::string& base) {
    push(fd, base);
    while (depth_ > 0 && !aborted_) step();
    return first_;
  }

 private:
  Frame& top() { return frames_[depth_ - 1]; }
  int parentFd(size_t i) { return i == 0 ? rootParent_ : frames_[i - 1].fd; }

  void fail(Frame& f, const Error& e) {
    f.failed = true;
    if (!first_) first_ = e;
  }
  void failSys(Frame& f, int code, const char* op, std::string_view name) {
    f.failed = true;
    if (!first_)
      first_ = Error::sys(code, op, name.empty() ? path_ : path_ + "/" + std::string(name));
  }

  void push(int fd, const std::string& name) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.fd = fd;
    f.name = name;
    f.parentLen = path_.size();
    if (depth_ > 1) {
      path_ += '/';
      path_ += name;
    }
    f.pos = f.len = 0;
    f.cookie = 0;
    f.eof = f.failed = f.progress = false;
    f.passes = 1;
    if (depth_ - lowestOpen_ > kMaxOpenDirs) closeOldest();
  }

  // Closes the oldest open ancestor; it is reopened through ".." later.
  bool closeOldest() {
    if (lowestOpen_ + 1 >= depth_) return false;
    Frame& f = frames_[lowestOpen_];
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return false;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    ::close(f.fd);
    f.fd = -1;
    f.buf.reset();
    f.pos = f.len = 0;
    ++lowestOpen_;
    return true;
  }

  // Reopens frame i (closed) through ".." of frame i+1 (open).
  bool reopen(size_t i) {
    Frame& p = frames_[i];
    int fd = openDirAt(frames_[i + 1].fd, "..");
    if (fd < 0) {
      fail(p, Error::fromErrno("open", path_ + "/.."));
      return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino) {
      ::close(fd);
      fail(p, Error::text("directory moved during removal: " +
                          path_.substr(0, frames_[i + 1].parentLen)));
      return false;
    }
    if (::lseek(fd, p.cookie, SEEK_SET) < 0) {
      int e = errno;
      ::close(fd);
      fail(p, Error::sys(e, "seek", path_.substr(0, frames_[i + 1].parentLen)));
      return false;
    }
    p.fd = fd;
    p.pos = p.len = 0;
    p.eof = false;
    lowestOpen_ = i;
    return true;
  }

  // Reads the next part of the top directory's listing; false at its end.
  bool fill(Frame& f) {
    if (f.eof) return false;
    if (!f.buf) f.buf = std::make_unique<char[]>(kListingBuffer);
    long n;
    do {
      n = ::syscall(SYS_getdents64, f.fd, f.buf.get(), kListingBuffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0 && errno != ENOENT) failSys(f, errno, "readdirent", "");
      f.eof = true;
      return false;
    }
    f.pos = 0;
    f.len = static_cast<size_t>(n);
    return true;
  }

  // Handles one entry of the top directory, or finishes it.
  void step() {
    Frame& f = top();
    if (f.pos >= f.len && !fill(f)) {
      finish();
      return;
    }
    auto* d = reinterpret_cast<LinuxDirent64*>(f.buf.get() + f.pos);
    f.pos += d->d_reclen;
    f.cookie = d->d_off;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;

    int unlinkErr = 0;
    if (d->d_type != DT_DIR) {
      if (unlinkAt(f.fd, name, 0) == 0) {
        f.progress = true;
        return;
      }
      unlinkErr = errno;
      if (unlinkErr == ENOENT) return;
      // EISDIR, and EPERM or EACCES, may mean a directory whose entries
      // can still be removed.
      if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
        failSys(f, unlinkErr, "unlinkat", name);
        return;
      }
    }
    int fd = openDirAt(f.fd, name);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && closeOldest()) fd = openDirAt(f.fd, name);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) return;
      if (e == ENOTDIR || e == ELOOP) {
        // Not a directory (any more): a link or file is removed as a name.
        if (unlinkErr == 0) {
          if (unlinkAt(f.fd, name, 0) == 0) {
            f.progress = true;
            return;
          }
          unlinkErr = errno;
          if (unlinkErr == ENOENT) return;
        }
        failSys(f, unlinkErr, "unlinkat", name);
        return;
      }
      // An unreadable directory can still be removed when it is empty.
      if (unlinkAt(f.fd, name, AT_REMOVEDIR) == 0) {
        f.progress = true;
        return;
      }
      if (errno == ENOENT) return;
      failSys(f, e, "open", name);
      return;
    }
    push(fd, name);
  }

  // The top directory's listing ended: remove it, or list it once more when
  // it is unexpectedly not empty yet.
  void finish() {
    size_t i = depth_ - 1;
    if (i > 0 && frames_[i - 1].fd < 0 && !reopen(i - 1)) {
      aborted_ = true;
      return;
    }
    Frame& f = frames_[i];
    int e = unlinkAt(parentFd(i), f.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    if ((e == ENOTEMPTY || e == EEXIST) && !f.failed && f.progress && f.passes < kMaxPasses &&
        ::lseek(f.fd, 0, SEEK_SET) == 0) {
      ++f.passes;
      f.progress = f.eof = false;
      f.pos = f.len = 0;
      f.cookie = 0;
      return;
    }
    ::close(f.fd);
    f.fd = -1;
    --depth_;
    if (lowestOpen_ > depth_) lowestOpen_ = depth_;
    if (e != 0 && e != ENOENT && !first_) first_ = Error::sys(e, "unlinkat", path_);
    path_.resize(f.parentLen);
    if (depth_ > 0) {
      if (e == 0) {
        top().progress = true;
      } else if (e != ENOENT) {
        top().failed = true;
      }
    }
  }

  int rootParent_;
  std::string path_;  // display path of the top directory
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  size_t lowestOpen_ = 0;  // frames below this index have their descriptor closed
  bool aborted_ = false;
  Error first_;
};

bool endsWithDot(const std::string& p) {
  return p == "." || (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0);
}

// Splits a path into the directory that holds its last component and that
// component; trailing slashes do not count.
void splitPath(std::string p, std::string* dir, std::string* base) {
  while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || p == "/") {
    dir->assign(1, '.');
    *base = p;
  } else {
    dir->assign(p, 0, slash == 0 ? 1 : slash);
    *base = p.substr(slash + 1);
  }
}

}  // namespace

Error removeTree(const std::string& path) {
  if (path.empty()) return {};
  if (endsWithDot(path)) return Error::sys(EINVAL, "remove", path);
  Error e = removeOne(path);
  if (!e || e.code() == ENOENT) return {};

  std::string dir, base;
  splitPath(path, &dir, &base);
  if (base == ".") return Error::sys(EINVAL, "remove", path);
  int pfd;
  do {
    pfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (pfd < 0 && errno == EINTR);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return Error::fromErrno("open", dir);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pfd};

  if (unlinkAt(pfd, base.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES)
    return Error::sys(unlinkErr, "unlinkat", path);
  int fd = openDirAt(pfd, base.c_str());
  if (fd < 0) {
    int openErr = errno;
    if (openErr == ENOENT) return {};
    if (openErr == ENOTDIR || openErr == ELOOP) return Error::sys(unlinkErr, "unlinkat", path);
    if (unlinkAt(pfd, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    return Error::sys(openErr, "open", path);
  }
  TreeRemover remover(pfd, path);
  return remover.run(fd, base);
}

}  // namespace kez
