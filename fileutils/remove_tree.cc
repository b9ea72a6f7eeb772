// Tree removal walks with the shared tree walker in directory order: each
// directory is opened relative to its parent's descriptor with
// O_NOFOLLOW|O_DIRECTORY and each name is removed with unlinkat relative to
// the directory that holds it, so nothing that is swapped in during the walk
// (a symbolic link in place of a directory, a renamed parent) can lead the
// removal outside the tree. Entries are removed as the directory's batches
// are read, names first tried as files, so a file costs one system call.
#include "fileutils/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "fileutils/tree_walk.h"
#include "frame/files.h"

namespace kez {

namespace {

// Whether the last component of p, trailing slashes aside, is "." or "..":
// removing it would mean removing the directory the path is walked from, or
// the one above it, through a name that is no entry of its own.
bool endsInDots(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last == "." || last == "..";
}

}  // namespace

Error removeOne(const std::string& path) { return removeOneAt(AT_FDCWD, path.c_str(), path); }

Error removeOneAt(int dirfd, const char* name, std::string_view path) {
  if (endsInDots(name)) return Error::sys(EINVAL, "remove", path);
  int r;
  do {
    r = ::unlinkat(dirfd, name, 0);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  int unlinkErr = errno;
  do {
    r = ::unlinkat(dirfd, name, AT_REMOVEDIR);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  int rmdirErr = errno;
  return Error::sys(rmdirErr == ENOTDIR ? unlinkErr : rmdirErr, "remove", path);
}

namespace {

// A directory that is still not empty after a pass that removed entries and
// met no failure is listed again from the start, at most this many times
// (some filesystems may skip entries when a directory changes under a listing).
constexpr int kMaxPasses = 4;

int unlinkAt(int dirfd, const char* name, int flags) {
  int r;
  do {
    r = ::unlinkat(dirfd, name, flags);
  } while (r != 0 && errno == EINTR);
  return r;
}

class TreeRemover : public TreeVisitor {
 public:
  // Removes name in parentFd, shown as path, and everything below it.
  Error run(int parentFd, const std::string& name, const std::string& path) {
    (void)walk_.walk(parentFd, name, path);
    return first_;
  }

  WalkAction visit(const WalkEntry& e) override {
    unlinkErr_ = 0;
    if (e.type != DT_DIR) {
      if (unlinkAt(e.dirfd, e.name, 0) == 0) {
        removed(e);
        return WalkAction::kContinue;
      }
      unlinkErr_ = errno;
      if (unlinkErr_ == ENOENT) return WalkAction::kContinue;
      // EISDIR, and EPERM or EACCES, may mean a directory whose entries
      // can still be removed.
      if (unlinkErr_ != EISDIR && unlinkErr_ != EPERM && unlinkErr_ != EACCES) {
        fail(e, Error::sys(unlinkErr_, "unlinkat", e.path));
        return WalkAction::kContinue;
      }
    }
    return WalkAction::kEnter;
  }

  WalkAction entered(const WalkEntry&, std::vector<DirEntryInfo>*) override {
    passes_.push_back({});
    return WalkAction::kContinue;
  }

  // The directory's listing ended: remove it, or list it once more when it
  // is unexpectedly not empty yet.
  WalkAction left(const WalkEntry& e) override {
    if (e.lost) {
      passes_.pop_back();
      return WalkAction::kContinue;
    }
    int err = unlinkAt(e.dirfd, e.name, AT_REMOVEDIR) == 0 ? 0 : errno;
    Pass& p = passes_.back();
    if ((err == ENOTEMPTY || err == EEXIST) && !p.failed && p.progress && p.passes < kMaxPasses &&
        ::lseek(e.fd, 0, SEEK_SET) == 0) {
      ++p.passes;
      p.progress = false;
      return WalkAction::kRepeat;
    }
    passes_.pop_back();
    if (err != 0 && err != ENOENT && !first_) first_ = Error::sys(err, "unlinkat", e.path);
    if (!passes_.empty()) {
      if (err == 0)
        passes_.back().progress = true;
      else if (err != ENOENT)
        passes_.back().failed = true;
    }
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    switch (step) {
      case WalkStep::kOpen: openFailed(e, err.code()); break;
      case WalkStep::kRead:
        // e is the directory being read.
        passes_.back().failed = true;
        if (!first_) first_ = err;
        break;
      case WalkStep::kReturn:
        if (!first_)
          first_ = err.code() != 0
                       ? err
                       : Error::text("directory moved during removal: " + std::string(e.path));
        break;
      case WalkStep::kStat: fail(e, err); break;
    }
    return WalkAction::kContinue;
  }

 private:
  struct Pass {
    bool failed = false;    // something below could not be removed in this pass
    bool progress = false;  // something was removed in this pass
    int passes = 1;
  };

  // The entry could not be opened as a directory.
  void openFailed(const WalkEntry& e, int code) {
    if (code == ENOENT) return;
    if (code == ENOTDIR || code == ELOOP) {
      // Not a directory (any more): a link or file is removed as a name.
      if (unlinkErr_ == 0) {
        if (unlinkAt(e.dirfd, e.name, 0) == 0) {
          removed(e);
          return;
        }
        unlinkErr_ = errno;
        if (unlinkErr_ == ENOENT) return;
      }
      fail(e, Error::sys(unlinkErr_, "unlinkat", e.path));
      return;
    }
    // An unreadable directory can still be removed when it is empty.
    if (unlinkAt(e.dirfd, e.name, AT_REMOVEDIR) == 0) {
      removed(e);
      return;
    }
    if (errno == ENOENT) return;
    fail(e, Error::sys(code, "open", e.path));
  }

  // Progress and failure count for the directory that holds e.
  void removed(const WalkEntry& e) {
    if (e.depth > 0) passes_.back().progress = true;
  }
  void fail(const WalkEntry& e, const Error& err) {
    if (e.depth > 0) passes_.back().failed = true;
    if (!first_) first_ = err;
  }

  TreeWalk walk_{*this, {WalkLinks::kNever, WalkOrder::kDirectory, WalkStat::kNone}};
  std::vector<Pass> passes_;  // of the directories entered
  int unlinkErr_ = 0;         // of the entry at hand
  Error first_;
};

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
  if (endsInDots(path)) return Error::sys(EINVAL, "remove", path);
  Error e = removeOne(path);
  if (!e || e.code() == ENOENT) return {};

  std::string dir, base;
  splitPath(path, &dir, &base);
  Result<UniqueFd> parent = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!parent.ok()) {
    if (parent.err.code() == ENOENT) return {};
    return parent.err;
  }
  const int pfd = parent.value.get();

  TreeRemover remover;
  return remover.run(pfd, base, path);
}

}  // namespace kez
