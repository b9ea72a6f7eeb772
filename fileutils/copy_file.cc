// The copier: its walk of a tree, the creation of each copy and the bytes
// carried over. The options are fixed for a run; a copy of a tree walks the
// source with the shared tree walker and creates each copy relative to the
// copy of its directory (see copy_file.h for the threat and the design).
#include "fileutils/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/confirm.h"
#include "fileutils/dir_stack.h"
#include "fileutils/make_all.h"
#include "fileutils/remove_tree.h"
#include "fileutils/resolve_path.h"
#include "fileutils/step_failed.h"
#include "fileutils/tree_walk.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/stat_fields.h"

namespace kez {

namespace {

std::atomic<bool> freshPlainForced{false};

// The destination directory must not lie inside the source directory (or be
// it): both are made absolute with their links resolved, the destination as
// far as it exists.
Error rejectCopyIntoSelf(const std::string& source, const std::string& destination) {
  Result<std::string> src = resolveAbsolutePath(source);
  if (!src.ok()) return src.err;
  Result<std::string> dst = resolveProspectivePath(destination);
  if (!dst.ok()) return dst.err;
  const std::string& s = src.value;
  const std::string& d = dst.value;
  bool inside = d == s || (s == "/" ? d.size() > 1
                                    : d.size() > s.size() && d.compare(0, s.size(), s) == 0 &&
                                          d[s.size()] == '/');
  if (!inside) return {};
  return Error::text(
      strf("cannot copy directory '%s' into itself, '%s'", source.c_str(), destination.c_str()));
}

Error closeFd(int fd, std::string_view name) {
  if (::close(fd) != 0 && errno != EINTR)
    return stepFailed("cannot close", name, Error::fromErrno("close", name));
  return {};
}

// Removes the name in the way of a copy; a missing one is no error.
Error removeInTheWay(int dirfd, const char* name, std::string_view path) {
  Error e = removeOneAt(dirfd, name, path);
  if (!e || e.code() == ENOENT) return {};
  return stepFailed("cannot remove", path, e);
}

}  // namespace

void forceCopyFreshPlain(bool plain) { freshPlainForced.store(plain, std::memory_order_relaxed); }

// A source as the walk hands it over: a name in an open directory (the
// operand itself in the working directory at the top), its printed path and
// its lstat.
struct CopySource {
  int dirfd;
  const char* name;
  std::string_view path;
  const struct stat& st;
};

// Where a source goes: a name in an open directory of the copy (the
// destination path itself in the working directory at the top) and its
// printed path. Below the operand (inTree) no symbolic link met at the
// destination is written through: the copy of a tree stays inside the
// destination directory, whatever links were planted there.
struct CopyDest {
  int dirfd;
  const char* name;
  std::string_view path;
  bool inTree;
  // dirfd is a directory this copy made: a name in it is new but for a rare
  // race, and is created at once, the checks of an existing one skipped
  // unless it exists after all.
  bool fresh = false;
};

Copier::Copier(const CopyOptions& o)
    : o_(o), freshPlain_(freshPlainForced.load(std::memory_order_relaxed)) {}

// A source that is no longer what the walk looked at is left out, said, and
// the copy goes on.
Error Copier::leaveOutChanged(std::string_view src) {
  fatalf(o_.applet, "'%s' changed while being copied; not copied", std::string(src).c_str());
  leftOut_ = true;
  return {};
}

Error Copier::say(std::string_view src, std::string_view dst) {
  if (!o_.verbose) return {};
  std::string line = "'";
  line += src;
  line += "' -> '";
  line += dst;
  line += "'\n";
  if (Error e = writeAll(1, line, stdName(1))) return writeErrorText(e);
  return {};
}

// The question before an existing destination is replaced; *skip on a no.
Error Copier::ask(std::string_view dst, bool* skip) {
  *skip = false;
  if (!o_.interactive || o_.answers == nullptr) return {};
  std::string prompt = std::string(o_.applet) + ": overwrite '";
  prompt += dst;
  prompt += "'? ";
  Result<bool> yes = confirm(*o_.answers, prompt);
  if (!yes.ok()) return Error::text("cannot read response: " + errText(yes.err));
  *skip = !yes.value;
  return {};
}

Error sameFileError(std::string_view src, std::string_view dst) {
  std::string text = "'";
  text += src;
  text += "' and '";
  text += dst;
  text += "' are the same file";
  return Error::text(text);
}

namespace {

// The mode of a copied directory, taken from the source, its times with -p:
// given to it after its entries, so that it can take them whatever its mode.
struct DirMeta {
  mode_t mode = 0;     // what it is to get: the permission bits to set
  bool set = false;    // mode differs from what it has while entries go in
  bool times = false;  // -p: atime and mtime too
  struct timespec atime {
  }, mtime{};
};

// Creates the directory a source directory is copied to; an existing
// directory is used as it is (false). A new one is made writable and
// searchable for its owner, so that its entries can be copied whatever its
// mode is to be (true).
Result<bool> makeDirectory(const CopySource& s, const CopyDest& d) {
  const mode_t mode = s.st.st_mode & 0777;
  for (int attempt = 0;; ++attempt) {
    int r;
    do {
      r = ::mkdirat(d.dirfd, d.name, mode | 0700);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    int code = errno;
    if (code == ENOENT && !d.inTree && attempt == 0) {
      // Missing parents of the operand's destination, writable for their
      // owner so that what follows can be made in them.
      std::string parent = dirName(d.path);
      // Named as the operand's destination, as a parent made on the way
      // would be by mkdir -p.
      if (parent != "." && parent != "/") {
        if (Error e = makeAll(parent, mode | 0700))
          return stepFailed("cannot create directory", d.path, e);
      }
      continue;
    }
    if (code != EEXIST)
      return stepFailed("cannot create directory", d.path, Error::sys(code, "mkdir", d.path));
    struct stat st;
    if (::fstatat(d.dirfd, d.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return stepFailed("cannot stat", d.path, Error::fromErrno("lstat", d.path));
    if (!S_ISDIR(st.st_mode))
      return Error::text(strf("cannot overwrite non-directory '%s' with directory '%s'",
                              std::string(d.path).c_str(), std::string(s.path).c_str()));
    return false;
  }
}

// What the copy of the directory s, open as fd, gets after its entries.
DirMeta dirMeta(bool preserve, const CopySource& s, int fd, bool created) {
  const mode_t mode = s.st.st_mode & 0777;
  DirMeta m;
  if (preserve) {
    m.mode = mode;
    m.set = true;
    m.times = true;
    m.atime = atimeOf(s.st);
    m.mtime = s.st.st_mtim;
  } else if (created) {
    // The umask applies as it would have to a directory made with mode.
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      m.mode = st.st_mode & 0777 & (mode | 07077);
      m.set = m.mode != (st.st_mode & 0777);
    }
  }
  return m;
}

// Gives a copied directory, open as fd, its mode and times.
Error finishDirectory(int fd, const DirMeta& m, std::string_view path) {
  if (m.set && ::fchmod(fd, m.mode) != 0)
    return stepFailed("cannot set mode on", path, Error::fromErrno("chmod", path));
  if (m.times) {
    struct timespec times[2] = {m.atime, m.mtime};
    if (::futimens(fd, times) != 0)
      return stepFailed("setting times of", path, Error::fromErrno("utimes", path));
  }
  return {};
}

}  // namespace

// The copy of one operand: entries in name order, a directory's own mode,
// times and notice after its entries. The copies of directories are opened
// relative to each other like the sources, so a tree of any depth and path
// length is copied; the destination path is kept whole for messages in one
// buffer whose prefixes are the paths of the directories above.
class CopyWalk : public TreeVisitor {
 public:
  CopyWalk(Copier& c, const std::string& dst) : c_(c), dst_(dst) {}
  Error err;

  WalkAction visit(const WalkEntry& e) override {
    bool top = e.depth == 0;
    if (!top) {
      const Level& up = levels_.back();
      path_.resize(up.base);
      path_ += e.name;
    }
    CopySource s{e.dirfd, e.name, e.path, *e.st};
    CopyDest d = top ? CopyDest{AT_FDCWD, dst_.c_str(), dst_, false}
                     : CopyDest{dstDirs_.top(), e.name, path_, true, levels_.back().fresh};
    if (!S_ISDIR(e.st->st_mode)) {
      err = copyOther(s, d, top);
      return err ? WalkAction::kStop : WalkAction::kContinue;
    }
    if (!c_.o_.recursive) {
      err = Error::text(
          strf("-r not specified; omitting directory '%s'", std::string(e.path).c_str()));
      return WalkAction::kStop;
    }
    // Below the operand the sources and destinations are the operand's, each
    // joined with the same names, so a directory below lies inside its own
    // source exactly when the operand's destination lies inside the operand:
    // resolved once, here.
    if (top) {
      if ((err = rejectCopyIntoSelf(std::string(e.path), dst_))) return WalkAction::kStop;
    }
    Result<bool> created = makeDirectory(s, d);
    if (!created.ok()) {
      err = created.err;
      return WalkAction::kStop;
    }
    pending_ = openDir(d);
    if (pending_ < 0) {
      err = stepFailed("cannot open directory", d.path, Error::fromErrno("open", d.path));
      return WalkAction::kStop;
    }
    entering_.meta = dirMeta(c_.o_.preserve, s, pending_, created.value);
    entering_.fresh = created.value && !c_.freshPlain_;
    entering_.ownLen = top ? 0 : path_.size();
    return WalkAction::kEnter;
  }

  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>*) override {
    Level l = entering_;
    if (c_.o_.carried) {
      // The directory walked, from its own descriptor.
      struct stat st;
      if (::fstat(e.fd, &st) == 0) c_.o_.carried->note(e.path, st);
    }
    if (e.depth == 0) {
      // Entries' destinations are the cleaned destination joined with their
      // names.
      path_ = cleanPath(dst_);
      if (path_ == ".")
        path_.clear();
      else if (path_ != "/")
        path_ += '/';
    } else {
      path_.resize(l.ownLen);
      path_ += '/';
    }
    l.base = path_.size();
    dstDirs_.push(pending_, O_RDONLY | O_DIRECTORY);
    pending_ = -1;
    levels_.push_back(l);
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry& e) override {
    const Level& l = levels_.back();
    std::string_view shown = ownPath(levels_.size() - 1);
    err = finishDirectory(dstDirs_.top(), l.meta, shown);
    if (!err) err = c_.say(e.path, shown);
    if (!err) err = popLevel();
    return err ? WalkAction::kStop : WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& failure, WalkStep step) override {
    const char* what = "cannot stat";
    switch (step) {
      case WalkStep::kStat: break;
      case WalkStep::kOpen: what = "cannot open directory"; break;
      case WalkStep::kRead: what = "cannot read directory"; break;
      case WalkStep::kReturn: what = "cannot return to directory"; break;
    }
    // A directory moved away meanwhile is said with its path already.
    err = stepFailed(what, e.path, failure);
    if (pending_ >= 0) {
      // The source directory could not be read: its copy stays empty, with
      // its mode.
      (void)finishDirectory(pending_, {entering_.meta.mode, entering_.meta.set}, {});
      ::close(pending_);
      pending_ = -1;
    }
    return WalkAction::kStop;
  }

  // After the walk: directories left open by a failure still get their
  // modes, deepest first.
  void unwind() {
    while (!levels_.empty()) {
      const DirMeta& m = levels_.back().meta;
      (void)finishDirectory(dstDirs_.top(), {m.mode, m.set}, {});
      if (popLevel()) break;
    }
    dstDirs_.clear();
  }

 private:
  struct Level {
    size_t ownLen = 0;  // path_[0, ownLen) is its destination (not for the operand)
    size_t base = 0;    // path_[0, base) is what its entries' names are joined to
    DirMeta meta;
    bool fresh = false;  // made by this copy
  };

  // The destination of directory level i as shown.
  std::string_view ownPath(size_t i) const {
    if (i == 0) return dst_;
    return std::string_view(path_).substr(0, levels_[i].ownLen);
  }

  // Opens a copied directory; out of descriptors, gives up ancestors (they
  // are reopened on the way back) while there are any.
  int openDir(const CopyDest& d) {
    for (;;) {
      int fd = openAt(d.dirfd, d.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
      int code = errno;
      if (!dstDirs_.closeOldest()) {
        errno = code;
        return -1;
      }
    }
  }

  // Closes the top directory, first making the one below it open again when
  // it had to be closed.
  Error popLevel() {
    size_t n = levels_.size();
    Error e;
    if (n >= 2 && dstDirs_.fd(n - 2) < 0) {
      std::string parent(ownPath(n - 2));
      e = stepFailed("cannot open directory", parent, dstDirs_.reopenParent(parent));
    }
    dstDirs_.drop();
    levels_.pop_back();
    return e;
  }

  Error copyOther(const CopySource& s, const CopyDest& d, bool operand) {
    if (S_ISLNK(s.st.st_mode)) return c_.copySymlink(s, d);
    if (!S_ISREG(s.st.st_mode) && (!operand || c_.o_.nodesAsNodes))
      return c_.copyNode(s, d, operand);
    return c_.copyFile(s, d);
  }

  Copier& c_;
  const std::string& dst_;
  DirStack dstDirs_;
  std::vector<Level> levels_;
  std::string path_;  // the destination at hand; its prefixes are the levels'
  Level entering_;
  int pending_ = -1;  // the open copy of the directory being entered
};

Error Copier::copyPath(const std::string& src, const std::string& dst) {
  leftOut_ = omitted_ = false;
  CopyWalk visitor(*this, dst);
  TreeWalk walk(visitor,
                {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull, WalkClosed::kReread});
  (void)walk.walk(src);
  visitor.unwind();
  return visitor.err;
}

namespace {

// One open of the destination of a file for writing: an existing file is
// truncated, a missing one created with mode (before the umask). A name that
// is a dangling symbolic link is never created through, and inside a tree no
// link is written through at all.
Result<int> openDestinationOnce(const CopyDest& d, mode_t mode) {
  int flags = O_WRONLY | (d.inTree ? O_NOFOLLOW : 0);
  int fd = openAt(d.dirfd, d.name, flags | O_TRUNC);
  if (fd >= 0) return fd;
  int code = errno;
  struct stat st;
  if (code == ELOOP && d.inTree && ::fstatat(d.dirfd, d.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    bool dangling = ::fstatat(d.dirfd, d.name, &st, 0) != 0 && errno == ENOENT;
    return Error::text(strf(
        dangling ? "not writing through dangling symlink '%s'" : "not writing through symlink '%s'",
        std::string(d.path).c_str()));
  }
  if (code != ENOENT)
    return stepFailed("cannot open", d.path, Error::sys(code, "open", d.path), " for writing");
  // O_EXCL never follows a link: a dangling one makes it fail.
  fd = openAt(d.dirfd, d.name, flags | O_CREAT | O_EXCL, mode);
  if (fd >= 0) return fd;
  code = errno;
  if (code == EEXIST && ::fstatat(d.dirfd, d.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return Error::text(
        strf("not writing through dangling symlink '%s'", std::string(d.path).c_str()));
  return stepFailed("cannot create regular file", d.path, Error::sys(code, "open", d.path));
}

}  // namespace

// Opens the copy of the file s for writing, created with mode: in a
// directory this copy made, at once; otherwise, and when the name exists
// there after all, an existing destination is refused when it is the source
// itself and asked about, removed first with removeDestination, and opened;
// when that open fails with force, removed and opened once more. -1 without
// an error: the question was answered no, nothing is to be copied.
Result<int> Copier::openDestination(const CopySource& s, const CopyDest& d, mode_t mode) {
  if (d.fresh) {
    int out = openAt(d.dirfd, d.name, O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL, mode);
    if (out >= 0) return out;
  }
  struct stat dstSt;
  if (::fstatat(d.dirfd, d.name, &dstSt, 0) == 0) {
    if (sameFile(s.st, dstSt)) return sameFileError(s.path, d.path);
    bool skip;
    if (Error e = ask(d.path, &skip)) return e;
    if (skip) return -1;
  }
  if (o_.removeDestination) {
    if (Error e = removeInTheWay(d.dirfd, d.name, d.path)) return e;
  }
  Result<int> opened = openDestinationOnce(d, mode);
  if (opened.ok() || !o_.force || removeOneAt(d.dirfd, d.name, d.path)) return opened;
  return openDestinationOnce(d, mode);
}

Error Copier::copyFile(const CopySource& s, const CopyDest& d) {
  int in;
  // The file as its data is read: for a regular file what the open
  // descriptor says before the first read, so a change during the copy
  // shows against the record.
  struct stat inSt = s.st;
  if (S_ISREG(s.st.st_mode)) {
    // Whoever can write the source's directory may have swapped the file
    // since the walk looked at it: a named pipe would hold the open for
    // ever, a link lead out of the tree. Only the file looked at is copied.
    ExaminedFile f = openExaminedFile(s.dirfd, s.name, s.path, &s.st);
    if (f.changed) return leaveOutChanged(s.path);
    if (f.err) return stepFailed("cannot open", s.path, f.err, " for reading");
    inSt = f.st;
    in = f.fd.release();
  } else {
    // A node named as the operand of a plain copy is read as a stream; a
    // link swapped in since it was looked at is not followed.
    in = openAt(s.dirfd, s.name, O_RDONLY | O_NOFOLLOW);
    if (in < 0)
      return stepFailed("cannot open", s.path, Error::fromErrno("open", s.path), " for reading");
  }
  Error err = [&]() -> Error {
    const mode_t mode = s.st.st_mode & 0777;
    Result<int> opened = openDestination(s, d, mode);
    if (!opened.ok()) return opened.err;
    const int out = opened.value;
    if (out < 0) return {};
    CopyResult copied = data_.copy(in, out, s.path, d.path);
    if (copied.err) {
      ::close(out);
      // A lost write is the destination's fault, and says so in the one
      // form every writer uses, the destination named: kept as text, since
      // the handlers print errText, which would drop the path.
      if (copied.writeFailed) return Error::text(writeError(copied.err).str());
      return stepFailed("cannot read", s.path, copied.err);
    }
    if (o_.preserve) {
      // Through the open copy itself: no path can lead elsewhere.
      if (::fchmod(out, mode) != 0) {
        Error e = stepFailed("cannot set mode on", d.path, Error::fromErrno("chmod", d.path));
        ::close(out);
        return e;
      }
      struct timespec times[2] = {atimeOf(s.st), s.st.st_mtim};
      if (::futimens(out, times) != 0) {
        Error e = stepFailed("setting times of", d.path, Error::fromErrno("utimes", d.path));
        ::close(out);
        return e;
      }
    }
    if (Error e = closeFd(out, d.path)) return e;
    if (o_.carried) {
      // What was carried is the bytes copied: a file whose size after the
      // copy is not that many bytes lost or gained some on the way (a short
      // read taken for the end, a writer at work), and stays in the source.
      struct stat after;
      struct stat carried = inSt;
      carried.st_size = static_cast<off_t>(copied.bytes);
      if (::fstat(in, &after) != 0 || after.st_size != carried.st_size) carried.st_size = -1;
      o_.carried->note(s.path, carried);
    }
    return say(s.path, d.path);
  }();
  Error closeErr = closeFd(in, s.path);
  return err ? err : closeErr;
}

Error Copier::copySymlink(const CopySource& s, const CopyDest& d) {
  Result<std::string> target = readLinkTextAt(s.dirfd, s.name, s.path);
  // No link any more: something else was swapped in since the look.
  if (!target.ok() && target.err.code() == EINVAL) return leaveOutChanged(s.path);
  if (!target.ok()) return stepFailed("cannot read symbolic link", s.path, target.err);
  struct stat dstSt;
  if (::fstatat(d.dirfd, d.name, &dstSt, AT_SYMLINK_NOFOLLOW) == 0) {
    // The link itself, or what it leads to: the destination would be
    // replaced by a link to itself.
    struct stat to;
    if (sameFile(s.st, dstSt) || (::fstatat(s.dirfd, s.name, &to, 0) == 0 && sameFile(to, dstSt)))
      return sameFileError(s.path, d.path);
    bool skip;
    if (Error e = ask(d.path, &skip)) return e;
    if (skip) return {};
  }
  if (Error e = removeInTheWay(d.dirfd, d.name, d.path)) return e;
  int r;
  do {
    r = ::symlinkat(target.value.c_str(), d.dirfd, d.name);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    return stepFailed("cannot create symbolic link", d.path,
                      Error::fromErrno("symlink", target.value, d.path));
  if (o_.carried) o_.carried->note(s.path, s.st);
  return say(s.path, d.path);
}

Error Copier::copyNode(const CopySource& s, const CopyDest& d, bool operand) {
  const struct stat& st = s.st;
  if (S_ISSOCK(st.st_mode)) {
    fatalf(o_.applet, "omitting socket '%s'", std::string(s.path).c_str());
    // Inside a tree the rest is the copy; named alone, nothing was copied.
    if (operand) leftOut_ = true;
    omitted_ = true;
    return {};
  }
  struct stat dstSt;
  if (::fstatat(d.dirfd, d.name, &dstSt, AT_SYMLINK_NOFOLLOW) == 0) {
    if (sameFile(st, dstSt)) return sameFileError(s.path, d.path);
    bool skip;
    if (Error e = ask(d.path, &skip)) return e;
    if (skip) return {};
    if (Error e = removeInTheWay(d.dirfd, d.name, d.path)) return e;
  }
  const mode_t type = st.st_mode & S_IFMT;
  const dev_t rdev = S_ISFIFO(st.st_mode) ? 0 : st.st_rdev;
  int r;
  do {
    r = ::mknodat(d.dirfd, d.name, type | (st.st_mode & 0777), rdev);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    return stepFailed(S_ISFIFO(st.st_mode) ? "cannot create fifo" : "cannot create special file",
                      d.path, Error::fromErrno("mknod", d.path));
  if (o_.preserve) {
    if (modes_.change(d.dirfd, d.name, st.st_mode & 0777) != 0)
      return stepFailed("cannot set mode on", d.path, Error::fromErrno("chmod", d.path));
    struct timespec times[2] = {atimeOf(st), st.st_mtim};
    if (::utimensat(d.dirfd, d.name, times, AT_SYMLINK_NOFOLLOW) != 0)
      return stepFailed("setting times of", d.path, Error::fromErrno("utimes", d.path));
  }
  if (o_.carried) o_.carried->note(s.path, st);
  return say(s.path, d.path);
}

Result<CopyPlan> planOperands(const std::vector<std::string>& operands) {
  if (operands.size() < 2) return Error::text("missing destination file operand");
  const std::string& target = operands.back();
  struct stat st;
  bool targetDir = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (operands.size() > 2 && !targetDir)
    return Error::text(strf("target '%s' is not a directory", target.c_str()));
  CopyPlan plan;
  for (size_t i = 0; i + 1 < operands.size(); ++i) {
    plan.sources.push_back(operands[i]);
    plan.destinations.push_back(targetDir ? joinPath(target, baseName(operands[i])) : target);
  }
  return plan;
}

}  // namespace kez
