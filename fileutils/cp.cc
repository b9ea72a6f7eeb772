// cp and mv: copying files, links and trees, and moving them by rename or,
// across filesystems, by copy and removal.
//
// Both share one copier. Its options are fixed for a run; the copy of a tree
// is the shared tree walker's (every source is looked at with lstat and
// opened relative to its directory, so links met in the tree are copied as
// links and never followed). Inside a tree FIFOs and
// device nodes are made anew rather than opened: reading them as a stream
// would hang on a FIFO or, for a device such as a zero device, never end.
// Sockets cannot be made anew and are left out with a notice.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileutils/confirm.h"
#include "fileutils/copy_file.h"
#include "fileutils/dir_stack.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/make_all.h"
#include "fileutils/remove_tree.h"
#include "fileutils/resolve_path.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/file_mode.h"
#include "frame/output.h"
#include "frame/paths.h"

namespace kez {

extern const char kCpHelp[] =
    "Usage: cp [OPTION]... SOURCE... DEST\nCopy files or directories.\n\nOptions:\n"
    "  -r/-R     copy directories recursively\n"
    "  -a        recursive copy preserving modes and timestamps\n"
    "  -f        remove an unopenable destination and retry\n"
    "  -i        prompt before overwriting\n"
    "  -p        preserve modes and timestamps\n"
    "  -v        explain what is copied\n"
    "  --remove-destination\n"
    "            unlink a destination before copying a replacement\n"
    "  --help    show this help";

extern const char kMvHelp[] =
    "Usage: mv [OPTION]... SOURCE... DEST\nMove or rename files and directories.\n\nOptions:\n"
    "  -f        replace destinations when possible\n"
    "  -i        prompt before overwriting\n"
    "  -n        do not overwrite existing destinations\n"
    "  -v        explain what is moved\n"
    "  --help    show this help";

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

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error closeFd(int fd, const std::string& name) {
  if (::close(fd) != 0 && errno != EINTR) return Error::fromErrno("close", name);
  return {};
}

// Sets a copy's permission bits and then its access and modification times
// from the source's information.
Error preserveMeta(const std::string& dst, const struct stat& st) {
  if (::fchmodat(AT_FDCWD, dst.c_str(), st.st_mode & 0777, 0) != 0)
    return Error::fromErrno("chmod", dst);
  struct timespec times[2] = {atimeOf(st), st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) return Error::fromErrno("utimes", dst);
  return {};
}

// A source as the walk hands it over: a name in an open directory (the
// operand itself in the working directory at the top), its printed path and
// its lstat.
struct Source {
  int dirfd;
  const char* name;
  const std::string& path;
  const struct stat& st;
};

struct Copier {
  const char* applet = "cp";
  bool recursive = false;
  bool force = false;
  bool preserve = false;
  bool verbose = false;
  bool interactive = false;
  bool removeDestination = false;
  // FIFOs and device nodes are made anew also when named as the operand
  // itself (a move carries the node, never its stream).
  bool nodesAsNodes = false;
  AnswerReader* answers = nullptr;  // none: never asks
  DataCopier data;

  // Copies src (a whole tree when recursive) to dst; the first failure ends
  // the copy.
  Error copyPath(const std::string& src, const std::string& dst, bool operand);
  // One entry met by the walk; *enter when it is a directory to copy into.
  Error copyEntry(const Source& s, const std::string& dst, bool operand, bool* enter);
  Error copyFile(const Source& s, const std::string& dst);
  Error copySymlink(const Source& s, const std::string& dst);
  Error copyNode(const Source& s, const std::string& dst);

  Error say(const std::string& src, const std::string& dst) {
    if (!verbose) return {};
    return writeAll(1, "'" + src + "' -> '" + dst + "'\n", stdName(1));
  }

  // The question before an existing destination is replaced; *skip on a no.
  Error ask(const std::string& dst, bool* skip) {
    *skip = false;
    if (!interactive || answers == nullptr) return {};
    Result<bool> yes = confirm(*answers, std::string(applet) + ": overwrite '" + dst + "'? ");
    if (!yes.ok()) return yes.err;
    *skip = !yes.value;
    return {};
  }
};

Error sameFileError(const std::string& src, const std::string& dst) {
  return Error::text(strf("'%s' and '%s' are the same file", src.c_str(), dst.c_str()));
}

// Creates a directory with its missing parents; an existing directory (or
// link to one) is accepted as it is.
Error makeDirectory(const std::string& dst, mode_t mode) {
  int r;
  do {
    r = ::mkdirat(AT_FDCWD, dst.c_str(), mode);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  if (errno == ENOENT) return makeAll(dst, mode);
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::sys(ENOTDIR, "mkdir", dst);
  }
  return Error::fromErrno("mkdir", dst);
}

// The copy of one operand: entries in name order, a directory's own mode,
// times and notice after its entries.
class CopyWalk : public TreeVisitor {
 public:
  CopyWalk(Copier& c, const std::string& dst, bool operand) : c_(c), dst_(dst), operand_(operand) {}
  Error err;

  WalkAction visit(const WalkEntry& e) override {
    std::string src(e.path);
    std::string dst = e.depth == 0 ? dst_ : childPath(dirs_.back().clean, e.name);
    bool enter = false;
    err = c_.copyEntry({e.dirfd, e.name, src, *e.st}, dst, operand_ && e.depth == 0, &enter);
    if (err) return WalkAction::kStop;
    if (!enter) return WalkAction::kContinue;
    entering_ = {std::move(dst), {}, *e.st};
    return WalkAction::kEnter;
  }

  WalkAction entered(const WalkEntry&, std::vector<DirEntryInfo>*) override {
    entering_.clean = cleanPath(entering_.dst);
    dirs_.push_back(std::move(entering_));
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry& e) override {
    const Dir& d = dirs_.back();
    if (c_.preserve) err = preserveMeta(d.dst, d.st);
    if (!err) err = c_.say(std::string(e.path), d.dst);
    dirs_.pop_back();
    return err ? WalkAction::kStop : WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& failure, WalkStep step) override {
    err = failure;
    if (step == WalkStep::kStat) {
      std::string src(e.path);
      err = Error::text(strf("cannot stat '%s': %s", src.c_str(), errText(failure).c_str()));
    }
    return WalkAction::kStop;
  }

 private:
  struct Dir {
    std::string dst;    // as it is shown
    std::string clean;  // the prefix of its entries' destinations
    struct stat st;
  };

  Copier& c_;
  const std::string& dst_;
  bool operand_;
  std::vector<Dir> dirs_;
  Dir entering_;
};

Error Copier::copyPath(const std::string& src, const std::string& dst, bool operand) {
  CopyWalk visitor(*this, dst, operand);
  TreeWalk walk(visitor, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull});
  (void)walk.walk(src);
  return visitor.err;
}

Error Copier::copyEntry(const Source& s, const std::string& dst, bool operand, bool* enter) {
  *enter = false;
  if (S_ISLNK(s.st.st_mode)) return copySymlink(s, dst);
  if (S_ISDIR(s.st.st_mode)) {
    if (!recursive)
      return Error::text(strf("-r not specified; omitting directory '%s'", s.path.c_str()));
    if (Error e = rejectCopyIntoSelf(s.path, dst)) return e;
    if (Error e = makeDirectory(dst, s.st.st_mode & 0777)) return e;
    *enter = true;
    return {};
  }
  if (!S_ISREG(s.st.st_mode) && (!operand || nodesAsNodes)) return copyNode(s, dst);
  return copyFile(s, dst);
}

Error Copier::copyFile(const Source& s, const std::string& dst) {
  // The source was seen as no link; a link swapped in since is not followed.
  int in = openAt(s.dirfd, s.name, O_RDONLY | O_NOFOLLOW);
  if (in < 0) return Error::fromErrno("open", s.path);
  Error err = [&]() -> Error {
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0) {
      if (sameFile(s.st, dst_st)) return sameFileError(s.path, dst);
      bool skip;
      if (Error e = ask(dst, &skip)) return e;
      if (skip) return {};
    }
    if (removeDestination) {
      Error e = removeOne(dst);
      if (e && e.code() != ENOENT) return e;
    }
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const mode_t mode = s.st.st_mode & 0777;
    int out = openRetry(dst.c_str(), flags, mode);
    if (out < 0) {
      Error first = Error::fromErrno("open", dst);
      if (!force || removeOne(dst)) return first;
      out = openRetry(dst.c_str(), flags, mode);
      if (out < 0) return Error::fromErrno("open", dst);
    }
    if (Error e = data.copy(in, out, s.path, dst)) {
      ::close(out);
      return e;
    }
    if (Error e = closeFd(out, dst)) return e;
    if (preserve) {
      if (Error e = preserveMeta(dst, s.st)) return e;
    }
    return say(s.path, dst);
  }();
  Error closeErr = closeFd(in, s.path);
  return err ? err : closeErr;
}

Error Copier::copySymlink(const Source& s, const std::string& dst) {
  Result<std::string> target = readLinkTextAt(s.dirfd, s.name, s.path);
  if (!target.ok()) return target.err;
  struct stat dstSt;
  if (::lstat(dst.c_str(), &dstSt) == 0) {
    if (sameFile(s.st, dstSt)) return sameFileError(s.path, dst);
    bool skip;
    if (Error e = ask(dst, &skip)) return e;
    if (skip) return {};
  }
  Error e = removeOne(dst);
  if (e && e.code() != ENOENT) return e;
  int r;
  do {
    r = ::symlinkat(target.value.c_str(), AT_FDCWD, dst.c_str());
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno("symlink", target.value, dst);
  return say(s.path, dst);
}

Error Copier::copyNode(const Source& s, const std::string& dst) {
  const struct stat& st = s.st;
  if (S_ISSOCK(st.st_mode)) {
    fatalf(applet, "omitting socket '%s'", s.path.c_str());
    return {};
  }
  struct stat dstSt;
  if (::lstat(dst.c_str(), &dstSt) == 0) {
    if (sameFile(st, dstSt)) return sameFileError(s.path, dst);
    bool skip;
    if (Error e = ask(dst, &skip)) return e;
    if (skip) return {};
    Error e = removeOne(dst);
    if (e && e.code() != ENOENT) return e;
  }
  const mode_t type = st.st_mode & S_IFMT;
  const dev_t rdev = S_ISFIFO(st.st_mode) ? 0 : st.st_rdev;
  int r;
  do {
    r = ::mknodat(AT_FDCWD, dst.c_str(), type | (st.st_mode & 0777), rdev);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::fromErrno("mknod", dst);
  if (preserve) {
    if (Error e = preserveMeta(dst, st)) return e;
  }
  return say(s.path, dst);
}

// The operands after the options, with the destination of each source.
struct Plan {
  std::vector<std::string> sources, destinations;
};

// Checks the operands and finds each source's destination.
Result<Plan> planOperands(const std::vector<std::string>& operands) {
  if (operands.size() < 2) return Error::text("missing destination file operand");
  const std::string& target = operands.back();
  struct stat st;
  bool targetDir = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (operands.size() > 2 && !targetDir)
    return Error::text(strf("target '%s' is not a directory", target.c_str()));
  Plan plan;
  for (size_t i = 0; i + 1 < operands.size(); ++i) {
    plan.sources.push_back(operands[i]);
    plan.destinations.push_back(targetDir ? joinPath(target, baseName(operands[i])) : target);
  }
  return plan;
}

struct CpOptions {
  bool recursive = false, force = false, preserve = false, verbose = false, interactive = false,
       removeDestination = false;
  std::vector<std::string> operands;
};

// Ids of the long options that do not stand for a letter.
enum : int { kForceWord = 256, kRemoveDestination, kNoClobberWord };

const LongOption kCpLongs[] = {
    {"--recursive", 'r'},   {"--preserve", 'p'}, {"--force", kForceWord},
    {"--interactive", 'i'}, {"--verbose", 'v'},  {"--remove-destination", kRemoveDestination},
};
const ArgSyntax kCpSyntax{
    .letters = "rRapfiv", .longs = kCpLongs, .invalidWord = "invalid option -- '-'"};

Result<CpOptions> parseCpOptions(const Args& args) {
  CpOptions o;
  ArgWalker w(args, kCpSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'r':
      case 'R': o.recursive = true; break;
      case 'a': o.recursive = o.preserve = true; break;
      case 'p': o.preserve = true; break;
      // -f and -i undo each other; --force leaves -i alone.
      case 'f': o.force = true, o.interactive = false; break;
      case kForceWord: o.force = true; break;
      case 'i': o.interactive = true, o.force = false; break;
      case 'v': o.verbose = true; break;
      case kRemoveDestination: o.removeDestination = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

struct MvOptions {
  bool force = false, interactive = false, noClobber = false, verbose = false;
  std::vector<std::string> operands;
};

const LongOption kMvLongs[] = {
    {"--force", kForceWord},
    {"--interactive", 'i'},
    {"--no-clobber", kNoClobberWord},
    {"--verbose", 'v'},
};
const ArgSyntax kMvSyntax{
    .letters = "finv", .longs = kMvLongs, .invalidWord = "invalid option -- '-'"};

Result<MvOptions> parseMvOptions(const Args& args) {
  MvOptions o;
  ArgWalker w(args, kMvSyntax);
  while (w.next()) {
    switch (w.id()) {
      // The letters -f, -i and -n undo each other; --force and --no-clobber
      // leave the others alone.
      case 'f': o.force = true, o.interactive = o.noClobber = false; break;
      case kForceWord: o.force = true; break;
      case 'i': o.interactive = true, o.force = o.noClobber = false; break;
      case 'n': o.noClobber = true, o.interactive = o.force = false; break;
      case kNoClobberWord: o.noClobber = true; break;
      case 'v': o.verbose = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdCp(Args args) {
  Result<CpOptions> o = parseCpOptions(args);
  if (!o.ok()) {
    fatalf("cp", "%s", o.err.str().c_str());
    return 1;
  }
  Result<Plan> plan = planOperands(o.value.operands);
  if (!plan.ok()) {
    fatalf("cp", "%s", plan.err.str().c_str());
    return 1;
  }
  Copier c;
  c.recursive = o.value.recursive;
  c.force = o.value.force;
  c.preserve = o.value.preserve;
  c.verbose = o.value.verbose;
  c.interactive = o.value.interactive;
  c.removeDestination = o.value.removeDestination;
  AnswerReader answers;
  c.answers = &answers;
  int status = 0;
  for (size_t i = 0; i < plan.value.sources.size(); ++i) {
    if (Error e = c.copyPath(plan.value.sources[i], plan.value.destinations[i], true)) {
      fatalf("cp", "%s", errText(e).c_str());
      status = 1;
    }
  }
  return status;
}

namespace {

// One move. *moved stays false when nothing needed doing (the same file, or
// an existing destination under noClobber).
Error moveOne(const std::string& src, const std::string& dst, bool force, bool noClobber,
              bool* moved) {
  *moved = false;
  struct stat srcSt, dstSt;
  if (::lstat(src.c_str(), &srcSt) != 0) {
    Error e = Error::fromErrno("lstat", src);
    return Error::text(strf("cannot stat '%s': %s", src.c_str(), errText(e).c_str()));
  }
  bool existed = ::lstat(dst.c_str(), &dstSt) == 0;
  if (existed && (sameFile(srcSt, dstSt) || noClobber)) return {};
  Error err;
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    *moved = true;
    return {};
  }
  err = Error::fromErrno("rename", src, dst);
  if (force && existed && !isCrossDevice(err) && !removeOne(dst)) {
    if (::rename(src.c_str(), dst.c_str()) == 0) {
      *moved = true;
      return {};
    }
    err = Error::fromErrno("rename", src, dst);
  }
  if (!isCrossDevice(err))
    return Error::text(
        strf("cannot move '%s' to '%s': %s", src.c_str(), dst.c_str(), errText(err).c_str()));
  if (existed) {
    if (Error e = removeOne(dst)) return e;
  }
  Copier c;
  c.applet = "mv";
  c.recursive = c.force = c.preserve = true;
  c.nodesAsNodes = true;
  if (Error e = c.copyPath(src, dst, true)) return e;
  if (Error e = removeTree(src))
    return Error::text(strf("cannot remove '%s': %s", src.c_str(), errText(e).c_str()));
  *moved = true;
  return {};
}

}  // namespace

int cmdMv(Args args) {
  Result<MvOptions> o = parseMvOptions(args);
  if (!o.ok()) {
    fatalf("mv", "%s", o.err.str().c_str());
    return 1;
  }
  bool force = o.value.force, interactive = o.value.interactive, noClobber = o.value.noClobber,
       verbose = o.value.verbose;
  Result<Plan> planned = planOperands(o.value.operands);
  if (!planned.ok()) {
    fatalf("mv", "%s", planned.err.str().c_str());
    return 1;
  }
  const Plan& plan = planned.value;
  AnswerReader answers;
  int status = 0;
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const std::string& src = plan.sources[i];
    const std::string& dst = plan.destinations[i];
    struct stat st;
    if (interactive && ::lstat(dst.c_str(), &st) == 0) {
      Result<bool> yes = confirm(answers, "mv: overwrite '" + dst + "'? ");
      if (!yes.ok()) {
        fatalf("mv", "cannot read response: %s", errText(yes.err).c_str());
        status = 1;
        continue;
      }
      if (!yes.value) continue;
    }
    bool moved = false;
    if (Error e = moveOne(src, dst, force, noClobber, &moved)) {
      fatalf("mv", "%s", errText(e).c_str());
      status = 1;
      continue;
    }
    if (verbose && moved) {
      if (Error w = writeAll(1, "'" + src + "' -> '" + dst + "'\n", stdName(1))) {
        fatalf("mv", "write error: %s", errText(w).c_str());
        status = 1;
      }
    }
  }
  return status;
}

}  // namespace kez
