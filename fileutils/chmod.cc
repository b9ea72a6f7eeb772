// chmod: permission bits from an octal mode. Symbolic links are never
// changed and never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fileutils/change_paths.h"
#include "fileutils/dir_stack.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/tree_walk.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"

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

// Kernels without fchmodat2 get the change through a descriptor that refers
// to the file itself.
int NoFollowChmod::change(int dirfd, const char* name, mode_t mode) {
  int rc;
  if (haveFchmodat2_) {
    do {
      rc = static_cast<int>(::syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != ENOSYS) return rc;
    haveFchmodat2_ = false;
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
// directory. A directory its owner cannot list is first given read, write and
// search for the owner.
class ChmodWalk : public TreeVisitor {
 public:
  explicit ChmodWalk(mode_t mode) : mode_(mode) {}
  bool failed() const { return failed_; }
  void run(const std::string& top) { (void)walk_.walk(top); }

  WalkAction visit(const WalkEntry& e) override {
    if (e.type == DT_LNK) return WalkAction::kContinue;
    if (e.type == DT_DIR) return WalkAction::kEnter;
    change(e.dirfd, e.name, e.path);
    return WalkAction::kContinue;
  }

  WalkAction left(const WalkEntry& e) override {
    // Lost: the walk cannot get back to the parent, which failed() reports
    // next; the rest of this operand stays as it is.
    if (!e.lost) change(e.dirfd, e.name, e.depth == 0 ? cleanPath(e.path) : e.path);
    return WalkAction::kContinue;
  }

  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    std::string path(e.path);
    if (step == WalkStep::kOpen && !e.retried && (err.code() == EACCES || err.code() == EPERM)) {
      if (modes_.change(e.dirfd, e.name, (e.st->st_mode & 07777) | 0700) == 0)
        return WalkAction::kRetry;
      cannotAccess(path, Error::fromErrno("chmod", path));
    } else {
      cannotAccess(path, err);
    }
    // A directory that cannot be walked still gets its mode.
    if (step == WalkStep::kOpen || step == WalkStep::kRead) change(e.dirfd, e.name, path);
    return WalkAction::kContinue;
  }

 private:
  void cannotAccess(const std::string& path, const Error& e) {
    fatalf("chmod", "cannot access '%s': %s", path.c_str(), e.str().c_str());
    failed_ = true;
  }

  void change(int dirfd, const char* name, std::string_view path) {
    if (modes_.change(dirfd, name, mode_) == 0 || errno == EOPNOTSUPP) return;
    Error err = Error::fromErrno("chmod", path);
    fatalf("chmod", "cannot change '%s': %s", std::string(path).c_str(), err.str().c_str());
    failed_ = true;
  }

  mode_t mode_;
  NoFollowChmod modes_;
  bool failed_ = false;
  TreeWalk walk_{*this,
                 {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull, WalkClosed::kReread}};
};

int chmodRecursive(const std::vector<std::string>& paths, mode_t mode) {
  ChmodWalk walk(mode);
  for (const std::string& p : paths) walk.run(p);
  return walk.failed() ? 1 : 0;
}

struct ChmodOptions {
  bool recursive = false;
  std::vector<std::string> operands;
};

constexpr LongOption kChmodLongs[] = {{"--recursive", 'R'}};
// Options are whole words: "-Rv" is no cluster but an unknown option.
const ArgSyntax kChmodSyntax{.letters = "R", .longs = kChmodLongs, .clusters = false};

Result<ChmodOptions> parseChmodOptions(const Args& args) {
  ChmodOptions o;
  ArgWalker w(args, kChmodSyntax);
  while (w.next()) o.recursive = true;  // -R is the only option
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdChmod(Args args) {
  Result<ChmodOptions> parsed = parseChmodOptions(args);
  if (!parsed.ok()) return reportError("chmod", parsed.err);
  bool recursive = parsed.value.recursive;
  std::vector<std::string>& operands = parsed.value.operands;
  if (operands.size() < 2) return reportError("chmod", Error::text("missing mode or file operand"));
  int64_t value = parseOctalMode(operands[0]);
  if (value < 0)
    return reportError("chmod",
                       Error::text(strf("invalid octal mode: %s", quote(operands[0]).c_str())));
  mode_t mode = fileModeFromOctal(static_cast<uint32_t>(value));
  std::vector<std::string> paths(operands.begin() + 1, operands.end());
  if (recursive) return chmodRecursive(paths, mode);
  NoFollowChmod modes;
  return changePaths(
      "chmod", paths, false,
      [mode, &modes](int dirfd, const char* name, std::string_view path, mode_t m) -> Error {
        if (S_ISLNK(m)) return {};
        if (modes.change(dirfd, name, mode) == 0 || errno == EOPNOTSUPP) return {};
        return Error::fromErrno("chmod", path);
      });
}

}  // namespace kez
