// Tree removal walks with the shared tree walker in directory order: each
// directory is opened relative to its parent's descriptor with
// O_NOFOLLOW|O_DIRECTORY and each name is removed with unlinkat relative to
// the directory that holds it, so nothing that is swapped in during the walk
// (a symbolic link in place of a directory, a renamed parent) can lead the
// removal outside the tree. Entries are removed as the directory's batches
// are read, names first tried as files, so a file costs one system call.
//
// The removal of what a move carried walks the same way, but takes a file
// away in four calls on its name: a look (lstat) compared with the record of
// the copy, a rename aside, a second look and the unlink; two more hold the
// ending signals from the rename aside until the unlink or the way back.
// Nothing the copy did not carry is touched. A change is seen as the record
// sees it (remove_tree.h): by times and size, as coarse as the file system's
// clock.
#include "fileutils/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fileutils/tree_walk.h"
#include "frame/files.h"
#include "frame/signal_end.h"
#include "frame/stat_fields.h"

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

int unlinkAt(int dirfd, const char* name, int flags) {
  int r;
  do {
    r = ::unlinkat(dirfd, name, flags);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

Error removeOne(const std::string& path) { return removeOneAt(AT_FDCWD, path.c_str(), path); }

Error removeOneAt(int dirfd, const char* name, std::string_view path) {
  if (endsInDots(name)) return Error::sys(EINVAL, "remove", path);
  if (unlinkAt(dirfd, name, 0) == 0) return {};
  int unlinkErr = errno;
  if (unlinkAt(dirfd, name, AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  return Error::sys(rmdirErr == ENOTDIR ? unlinkErr : rmdirErr, "remove", path);
}

namespace {

// A directory that is still not empty after a pass that removed entries and
// met no failure is listed again from the start, at most this many times
// (some filesystems may skip entries when a directory changes under a listing).
constexpr int kMaxPasses = 4;

// What came of one pass over the entries of a directory being removed.
struct Pass {
  bool failed = false;    // an entry could not be removed
  bool progress = false;  // an entry was removed
  bool kept = false;      // an entry stays on purpose (and is listed)
  int passes = 1;
};

// What both removers do alike: the walk in directory order, a Pass (or a
// type built on it, P) for every directory entered, the first failure, and
// the rule for listing a directory once more. A remover decides how a name
// goes (visit), how a directory goes (removeDirectory) and what stays.
template <class P>
class Removal : public TreeVisitor {
 public:
  // The directory's listing ended: remove it, or list it once more when it
  // is unexpectedly not empty yet.
  WalkAction left(const WalkEntry& e) override {
    if (e.lost) {
      // The walk cannot go on: failed(kReturn) follows.
      passes_.pop_back();
      return WalkAction::kContinue;
    }
    int err = removeDirectory(e);
    P& p = passes_.back();
    if ((err == ENOTEMPTY || err == EEXIST) && !p.kept && !p.failed && p.progress &&
        p.passes < kMaxPasses && ::lseek(e.fd, 0, SEEK_SET) == 0) {
      ++p.passes;
      p.progress = false;
      return WalkAction::kRepeat;
    }
    P done = p;
    passes_.pop_back();
    if (err == 0)
      removed(e);
    else if (err != ENOENT && !stays(e, err, done))
      fail(e, Error::sys(err, "unlinkat", e.path));
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    switch (step) {
      case WalkStep::kOpen: openFailed(e, err); break;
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

 protected:
  // Removes the directory e once its entries are gone: 0, or why not.
  virtual int removeDirectory(const WalkEntry& e) = 0;
  // The directory e, whose pass was done, could not be removed (err, not
  // ENOENT): true when it stays on purpose, false for a failure.
  virtual bool stays(const WalkEntry& e, int err, const P& done) = 0;
  // The entry e could not be opened as a directory (err).
  virtual void openFailed(const WalkEntry& e, const Error& err) = 0;

  // The entry e was removed, could not be removed (err), or stays.
  void removed(const WalkEntry& e) {
    if (e.depth > 0) passes_.back().progress = true;
  }
  void fail(const WalkEntry& e, const Error& err) {
    if (e.depth > 0) passes_.back().failed = true;
    if (!first_) first_ = err;
  }
  void kept(const WalkEntry& e) {
    if (e.depth > 0) passes_.back().kept = true;
  }

  TreeWalk walk_{*this, {WalkLinks::kNever, WalkOrder::kDirectory, WalkStat::kNone}};
  std::vector<P> passes_;  // of the directories entered
  Error first_;
};

// Removes everything: names are first tried as files, so a file costs one
// call.
class TreeRemover : public Removal<Pass> {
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

 private:
  int removeDirectory(const WalkEntry& e) override {
    return unlinkAt(e.dirfd, e.name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }
  bool stays(const WalkEntry&, int, const Pass&) override { return false; }

  void openFailed(const WalkEntry& e, const Error& err) override {
    const int code = err.code();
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

  int unlinkErr_ = 0;  // of the entry at hand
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

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

void CarriedRecord::note(std::string_view path, const struct stat& st) {
  entries_.push_back({std::hash<std::string_view>{}(path), st.st_dev, st.st_ino, st.st_ctim,
                      st.st_mtim, st.st_size, S_ISDIR(st.st_mode)});
  sorted_ = false;
}

void CarriedRecord::noteUnlinked(const struct stat& st) {
  std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  auto at = std::lower_bound(unlinked_.begin(), unlinked_.end(), id);
  if (at == unlinked_.end() || *at != id) unlinked_.insert(at, id);
}

CarriedRecord::Match CarriedRecord::match(std::string_view path, const struct stat& st) {
  if (!sorted_) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.path < b.path; });
    sorted_ = true;
  }
  const uint64_t h = std::hash<std::string_view>{}(path);
  auto at = std::lower_bound(entries_.begin(), entries_.end(), h,
                             [](const Entry& e, uint64_t v) { return e.path < v; });
  if (at == entries_.end() || at->path != h) return Match::kNone;
  const bool dir = S_ISDIR(st.st_mode);
  for (; at != entries_.end() && at->path == h; ++at) {
    const Entry& e = *at;
    if (e.dir != dir || e.dev != st.st_dev || e.ino != st.st_ino) continue;
    if (dir) return Match::kSame;
    if (!sameTime(e.mtime, st.st_mtim) || e.size != st.st_size) continue;
    if (sameTime(e.ctime, st.st_ctim) ||
        std::binary_search(unlinked_.begin(), unlinked_.end(),
                           std::pair<dev_t, ino_t>{st.st_dev, st.st_ino}))
      return Match::kSame;
  }
  return Match::kChanged;
}

namespace {

// A directory of a move's source as its pass began.
struct CarriedPass : Pass {
  dev_t dev = 0;  // the directory walked
  ino_t ino = 0;
  bool skipped = false;  // not the directory looked at: left alone (and listed)
};

// Removes what a move carried: every name is looked at and compared with the
// record of the copy first, and nothing else is touched.
class CarriedRemover : public Removal<CarriedPass> {
 public:
  explicit CarriedRemover(CarriedRecord& record) : record_(record) {}

  CarriedRemoval run(const std::string& path) {
    (void)walk_.walk(path);
    result_.err = first_;
    return std::move(result_);
  }

  WalkAction visit(const WalkEntry& e) override {
    // A name this removal set aside and could not put back: said already.
    // Known by what was set aside, never by the form of the name, which a
    // source entry may have too (left by an earlier run of the same id).
    if (e.depth > 0 && !leftAside_.empty() && leftAside_.count(std::string(e.path)))
      return WalkAction::kContinue;
    struct stat st;
    if (::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the directory was read: whatever it was, it is not here
      // to lose.
      if (errno != ENOENT) fail(e, Error::fromErrno("lstat", e.path));
      return WalkAction::kContinue;
    }
    CarriedRecord::Match m = record_.match(e.path, st);
    if (m != CarriedRecord::Match::kSame) {
      keep(e, m == CarriedRecord::Match::kNone ? KeptWhy::kAppeared : KeptWhy::kChanged);
      return WalkAction::kContinue;
    }
    if (S_ISDIR(st.st_mode)) {
      entering_ = {st.st_dev, st.st_ino};
      return WalkAction::kEnter;
    }
    removeFile(e, st);
    return WalkAction::kContinue;
  }

  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>*) override {
    CarriedPass p;
    p.dev = entering_.first;
    p.ino = entering_.second;
    // The directory opened must be the one looked at, not one swapped in
    // between.
    struct stat st;
    p.skipped = ::fstat(e.fd, &st) != 0 || st.st_dev != p.dev || st.st_ino != p.ino;
    passes_.push_back(p);
    if (p.skipped) {
      keep(e, KeptWhy::kChanged);
      return WalkAction::kSkip;
    }
    return WalkAction::kContinue;
  }

 private:
  // Only the very directory entered goes, and only when empty (one rmdir).
  int removeDirectory(const WalkEntry& e) override {
    const CarriedPass& p = passes_.back();
    if (p.skipped) return ESTALE;
    struct stat st;
    if (::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (st.st_dev != p.dev || st.st_ino != p.ino) return ESTALE;  // another directory there
    return unlinkAt(e.dirfd, e.name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }

  bool stays(const WalkEntry& e, int err, const CarriedPass& done) override {
    if (done.skipped) {
      kept(e);  // listed when it was entered
      return true;
    }
    if (err != ENOTEMPTY && err != EEXIST && err != ESTALE) return false;
    // Not empty although everything listed went: something came in that
    // the listing did not show. A directory that holds an entry listed (or
    // one that could not go) is not listed itself.
    if (err == ESTALE || (!done.kept && !done.failed))
      keep(e, KeptWhy::kChanged);
    else
      kept(e);
    return true;
  }

  void openFailed(const WalkEntry& e, const Error& err) override {
    if (err.code() == ENOENT) return;
    // No directory any more: something else took its name.
    if (err.code() == ENOTDIR || err.code() == ELOOP) {
      keep(e, KeptWhy::kChanged);
      return;
    }
    fail(e, err);
  }

  // The entry e stays in the source (under the name aside when that is not
  // empty), listed.
  void keep(const WalkEntry& e, KeptWhy why, std::string aside = {}) {
    result_.kept.push_back({std::string(e.path), why, std::move(aside)});
    kept(e);
  }

  // A name beside e's in its directory, for e.name as the walk gives it.
  std::string asideName(const WalkEntry& e) {
    std::string_view name(e.name);
    size_t slash = name.rfind('/');
    std::string aside(slash == std::string_view::npos ? std::string_view()
                                                      : name.substr(0, slash + 1));
    aside += asidePrefix_;
    aside += std::to_string(++asideCount_);
    return aside;
  }

  // Takes away the file e, found as st and carried so. Between a look and an
  // unlink another file can be renamed onto the name, and the unlink would
  // take that one. So the name is first renamed aside (the rename takes
  // whatever the name holds at once, and no one else uses the name aside),
  // looked at again there, and only then unlinked; anything else is put
  // back. Its own rename moves the file's change time on, so the second
  // look compares the rest of what the first one found. From the rename
  // aside until the unlink or the way back the ending signals wait: a
  // process ended in between would leave the file under a hidden name.
  void removeFile(const WalkEntry& e, const struct stat& st) {
    std::optional<EndingSignalsHeld> held;
    if (setAside_) held.emplace();
    std::string aside;
    while (setAside_) {
      aside = asideName(e);
      if (::renameat2(e.dirfd, e.name, e.dirfd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
      int code = errno;
      if (code == EEXIST) continue;
      if (code == ENOENT) return;  // gone meanwhile: not here to lose
      if (code != EINVAL && code != ENOSYS) {
        fail(e, Error::sys(code, "rename", e.path));
        return;
      }
      // A file system that cannot rename without replacing: for the rest
      // of this removal, the look right before the unlink has to do.
      setAside_ = false;
      aside.clear();
    }
    const char* name = aside.empty() ? e.name : aside.c_str();
    if (!aside.empty()) {
      struct stat now;
      bool same = ::fstatat(e.dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st) &&
                  (now.st_mode & S_IFMT) == (st.st_mode & S_IFMT) &&
                  sameTime(now.st_mtim, st.st_mtim) && now.st_size == st.st_size;
      if (!same) {
        putBack(e, aside, KeptWhy::kChanged);
        return;
      }
    }
    if (unlinkAt(e.dirfd, name, 0) != 0) {
      int code = errno;
      if (!aside.empty()) putBack(e, aside, {});
      if (code != ENOENT) fail(e, Error::sys(code, "unlinkat", e.path));
      return;
    }
    // The unlink moved the change time of the file's other names on.
    if (st.st_nlink > 1) record_.noteUnlinked(st);
    removed(e);
  }

  // Gives the file set aside its name again; when something else has taken
  // the name since, it stays aside, and says so. why: listed as kept.
  void putBack(const WalkEntry& e, const std::string& aside, std::optional<KeptWhy> why) {
    if (::renameat2(e.dirfd, aside.c_str(), e.dirfd, e.name, RENAME_NOREPLACE) == 0) {
      if (why) keep(e, *why);
      return;
    }
    std::string shown(e.path.substr(0, e.path.size() - std::string_view(e.name).size()));
    shown += aside;
    leftAside_.insert(shown);
    keep(e, KeptWhy::kChanged, shown);
  }

  CarriedRecord& record_;
  bool setAside_ = true;  // the file system renames without replacing
  const std::string asidePrefix_ = ".kez-mv-" + std::to_string(::getpid()) + "-";
  unsigned long asideCount_ = 0;
  std::set<std::string> leftAside_;  // the paths of files left under a name aside
  std::pair<dev_t, ino_t> entering_{};
  CarriedRemoval result_;
};

}  // namespace

CarriedRemoval removeCarried(const std::string& path, CarriedRecord& record) {
  if (endsInDots(path)) return {{}, Error::sys(EINVAL, "remove", path)};
  CarriedRemover remover(record);
  return remover.run(path);
}

}  // namespace kez
