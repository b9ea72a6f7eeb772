#include "frame/temp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "frame/paths.h"
#include "frame/random.h"
#include "frame/signal_end.h"

namespace kez {

namespace {
constexpr int kNameAttempts = 100;
constexpr uint64_t kTenDigits = 10000000000ull;
static_assert(kTempNameDigits == 10, "drawName draws ten digits");

// Random numbers come from the kernel in batches: an archive of many small
// members then makes one getrandom call per 32 names, not one each.
Error nextRandom(uint64_t* out) {
  static uint64_t pool[32];
  static size_t next = 32;
  if (next == 32) {
    if (Error e = randomBytes(pool, sizeof pool)) return e;
    next = 0;
  }
  *out = pool[next];
  pool[next++] = 0;
  return {};
}

// The next name to try: prefix and 10 random digits.
Error drawName(std::string_view dirPath, std::string_view prefix, TempFile* t) {
  uint64_t r = 0;
  if (Error e = nextRandom(&r)) return e;
  char digits[16];
  snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(r % kTenDigits));
  t->name = std::string(prefix) + digits;
  t->path = joinPath(dirPath, t->name);
  return {};
}

}  // namespace

bool isTempNameOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > kTempNameDigits) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isTempName(std::string_view name) {
  for (std::string_view prefix : kTempPrefixes)
    if (isTempNameOf(name, prefix)) return true;
  return name.ends_with(kTempLinkSuffix) &&
         isTempNameOf(name.substr(0, name.size() - kTempLinkSuffix.size()), kTarTempPrefix);
}

Result<TempFile> createTempFile(int dirfd, std::string_view dirPath, std::string_view prefix) {
  Error last;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    TempFile t;
    if (Error e = drawName(dirPath, prefix, &t)) return e;
    int fd;
    do {
      fd =
          ::openat(dirfd, t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      t.fd.reset(fd);
      return t;
    }
    last = Error::fromErrno("open", t.path);
    if (errno != EEXIST) break;
  }
  return last;
}

int openUnnamedFile(int dirfd, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int linkUnnamedFile(int fd, int dirfd, const char* name) {
  int r;
  do {
    r = ::linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
  } while (r != 0 && errno == EINTR);
  if (r == 0 || (errno != ENOENT && errno != EPERM)) return r;
  // Older kernels name a descriptor this way only for a privileged caller;
  // its entry under /proc leads to the same file for anyone.
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  do {
    r = ::linkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW);
  } while (r != 0 && errno == EINTR);
  return r;
}

Result<TempFile> linkTempName(int fd, int dirfd, std::string_view dirPath, std::string_view prefix,
                              int (*namer)(int fd, int dirfd, const char* name)) {
  Error last;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    TempFile t;
    if (Error e = drawName(dirPath, prefix, &t)) return e;
    if (namer(fd, dirfd, t.name.c_str()) == 0) return t;
    last = Error::fromErrno("link", t.path);
    if (errno != EEXIST) break;
  }
  return last;
}

namespace {

// The answers of a file system that has no such way at all.
bool refusedHere(int code) {
  return code == EPERM || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
}

}  // namespace

int renameNoReplace(int dirfd, const char* from, const char* to) {
  int r = ::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE);
  if (r == 0 || !refusedHere(errno)) return r;
  // No such rename here: a second name that cannot replace anything, and
  // the first one taken away.
  do {
    r = ::linkat(dirfd, from, dirfd, to, 0);
  } while (r != 0 && errno == EINTR);
  if (r == 0) (void)::unlinkat(dirfd, from, 0);
  return r;
}

Error removeAt(int dirfd, const std::string& name, std::string_view path) {
  int r;
  do {
    r = ::unlinkat(dirfd, name.c_str(), 0);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("remove", path);
}

namespace {

// The temporary names that exist at this moment, for the handler. They
// change only under an EndingSignalsHeld, so the handler never sees one half
// written.
struct GuardSlot {
  bool armed = false;
  int dirfd = -1;
  char name[NAME_MAX + 1] = {};
};
GuardSlot guardSlots[4];
bool handlersInstalled = false;

// Only async-signal-safe calls: the process ends here, as the signal's
// default action would have ended it, less the temporary names.
void removeTempNamesOnSignal(int sig) {
  for (const GuardSlot& s : guardSlots)
    if (s.armed) (void)::unlinkat(s.dirfd, s.name, 0);
  endAsSignalWould(sig);
}

// The handler goes only where the signal would end the process: an ignored
// signal (a job in the background, a run under a hang-up shield) stays
// ignored, and a handler someone else installed stays theirs.
void installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  struct sigaction sa {};
  sa.sa_handler = removeTempNamesOnSignal;
  sa.sa_mask = endingSignalSet();
  for (int sig : endingSignals()) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    (void)sigaction(sig, &sa, nullptr);
  }
}

// A free slot holding name in dirfd; -1 when all are taken. Call under an
// EndingSignalsHeld.
int armSlot(int dirfd, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (size_t i = 0; i < std::size(guardSlots); ++i) {
    GuardSlot& s = guardSlots[i];
    if (s.armed) continue;
    s.dirfd = dirfd;
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.armed = true;
    return static_cast<int>(i);
  }
  return -1;
}

void disarmSlot(int slot) {
  if (slot >= 0) guardSlots[slot].armed = false;
}

bool temporaryNamesForced = false;
bool noReplaceRefused = false;

// A file system that refuses links and the rename flag, for the switch.
int refuseToName(int, int, const char*) {
  errno = EPERM;
  return -1;
}
int refuseNoReplace(int, const char*, const char*) {
  errno = EINVAL;
  return -1;
}

// Copies the whole of from (from its start) to the end of to.
Error copyWhole(int from, int to, std::string_view fromPath, std::string_view toPath) {
  constexpr size_t kBuf = 128 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(from, buf.get(), kBuf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", fromPath);
    }
    if (n == 0) return {};
    off += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write", toPath);
      }
      done += w;
    }
  }
}

}  // namespace

void forceTemporaryNames(bool on) { temporaryNamesForced = on; }
void refuseNoReplaceRenames(bool on) { noReplaceRefused = on; }

PendingFiles::PendingFiles(Namer namer, NoReplace noReplace)
    : namer_(noReplaceRefused ? refuseToName : namer),
      noReplace_(noReplaceRefused ? refuseNoReplace : noReplace),
      unnamed_(!temporaryNamesForced) {}

bool PendingFiles::renamesPlainly(int dirfd) const {
  // Nothing to ask while no file system has refused: the common case
  // costs no call.
  if (plainRenameDevices_.empty()) return false;
  struct stat st;
  if (::fstat(dirfd, &st) != 0) return false;
  return std::find(plainRenameDevices_.begin(), plainRenameDevices_.end(), st.st_dev) !=
         plainRenameDevices_.end();
}

void PendingFiles::learnPlainRenames(int dirfd) {
  struct stat st;
  if (::fstat(dirfd, &st) == 0) plainRenameDevices_.push_back(st.st_dev);
}

Result<PendingFile> PendingFiles::create(int dirfd, std::string_view dirPath,
                                         std::string_view prefix, mode_t mode,
                                         std::string_view shown) {
  PendingFile f;
  f.run_ = this;
  f.dirfd_ = dirfd;
  f.dirPath_ = dirPath;
  f.prefix_ = prefix;
  f.shown_ = shown;
  if (unnamed_) {
    int fd = openUnnamedFile(dirfd, mode);
    if (fd >= 0) {
      f.fd_.reset(fd);
      f.unnamed_ = true;
      return f;
    }
    // The file system cannot make them; any other failure is met again,
    // and named, on the way below.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) unnamed_ = false;
  }
  installHandlers();
  EndingSignalsHeld hold;
  Result<TempFile> t = createTempFile(dirfd, dirPath, prefix);
  if (!t.ok())
    return t.err.code() != 0 && !shown.empty() ? Error::sys(t.err.code(), "open", shown) : t.err;
  f.slot_ = armSlot(dirfd, t.value.name);
  if (f.slot_ < 0) {
    (void)removeAt(dirfd, t.value.name, t.value.path);
    return Error::text("too many temporary files at once");
  }
  f.fd_ = std::move(t.value.fd);
  f.name_ = std::move(t.value.name);
  f.path_ = std::move(t.value.path);
  return f;
}

PendingFile::PendingFile(PendingFile&& o) noexcept { *this = std::move(o); }

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this == &o) return *this;
  discard();
  run_ = o.run_;
  fd_ = std::move(o.fd_);
  dirfd_ = o.dirfd_;
  unnamed_ = o.unnamed_;
  published_ = o.published_;
  slot_ = std::exchange(o.slot_, -1);
  dirPath_ = std::move(o.dirPath_);
  prefix_ = std::move(o.prefix_);
  shown_ = std::move(o.shown_);
  name_ = std::move(o.name_);
  path_ = std::move(o.path_);
  o.name_.clear();
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  fd_.reset();
  if (published_ || name_.empty()) return;
  EndingSignalsHeld hold;
  (void)removeAt(dirfd_, name_, path_);
  disarmSlot(std::exchange(slot_, -1));
  name_.clear();
}

Error PendingFile::close(std::string_view path) {
  return fd_.close() == 0 ? Error() : Error::fromErrno("close", path);
}

Error PendingFile::failed(int code, std::string_view op, std::string_view path,
                          std::string_view path2) const {
  if (!shown_.empty()) return Error::sys(code, op, shown_);
  return Error::sys(code, op, path, path2);
}

Error PendingFile::publish(const std::string& name, std::string_view path, bool replace) {
  if (!unnamed_) return publishNamed(name, path, replace);
  if (!replace) {
    if (run_->namer_(fd_.get(), dirfd_, name.c_str()) == 0) {
      published_ = true;
      // A close that fails may have lost data: the name goes again, and
      // nothing was replaced.
      if (fd_.close() != 0) {
        Error e = failed(errno, "close", path);
        (void)::unlinkat(dirfd_, name.c_str(), 0);
        return e;
      }
      return {};
    }
    if (errno == EEXIST) return failed(errno, "link", path);
  } else {
    // The temporary name lives from the link to the rename, with the
    // signals that would end the process in between held back.
    EndingSignalsHeld hold;
    Result<TempFile> t = linkTempName(fd_.get(), dirfd_, dirPath_, prefix_, run_->namer_);
    if (t.ok()) {
      // Closed before the rename: some network shares refuse to rename a
      // file that is open.
      if (fd_.close() != 0) {
        Error e = failed(errno, "close", path);
        (void)removeAt(dirfd_, t.value.name, t.value.path);
        return e;
      }
      if (::renameat(dirfd_, t.value.name.c_str(), dirfd_, name.c_str()) != 0) {
        Error e = failed(errno, "rename", t.value.path, path);
        (void)removeAt(dirfd_, t.value.name, t.value.path);
        return e;
      }
      published_ = true;
      return {};
    }
  }
  // The kernel would not name it (an older one, for an unprivileged caller
  // without /proc): its content goes under a name the old way, and the
  // run's later files take that way at once.
  run_->unnamed_ = false;
  if (Error e = nameCopy(path)) return e;
  return publishNamed(name, path, replace);
}

Error PendingFile::nameCopy(std::string_view path) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return failed(errno, "stat", path);
  Result<PendingFile> named = run_->create(dirfd_, dirPath_, prefix_, 0600, shown_);
  if (!named.ok()) return named.err;
  PendingFile& n = named.value;
  if (Error e = copyWhole(fd_.get(), n.fd(), shown_.empty() ? path : shown_,
                          shown_.empty() ? n.path_ : shown_))
    return e;
  if (::geteuid() == 0) (void)::fchown(n.fd(), st.st_uid, st.st_gid);
  if (::fchmod(n.fd(), st.st_mode & 07777) != 0) return failed(errno, "chmod", n.path_);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(n.fd(), times) != 0) return failed(errno, "utimes", n.path_);
  *this = std::move(n);
  return {};
}

Error PendingFile::publishNamed(const std::string& name, std::string_view path, bool replace) {
  // The temporary name stays guarded until the final one is given: a
  // signal in between still removes it.
  EndingSignalsHeld hold;
  // Closed before the rename: some network shares refuse to rename a file
  // that is open. A close that fails leaves the file pending, to be
  // removed.
  if (fd_.close() != 0) return failed(errno, "close", path);
  int r;
  if (replace) {
    r = ::renameat(dirfd_, name_.c_str(), dirfd_, name.c_str());
    if (r != 0) return failed(errno, "rename", path_, path);
  } else {
    bool plain = run_->renamesPlainly(dirfd_);
    if (!plain) {
      r = run_->noReplace_(dirfd_, name_.c_str(), name.c_str());
      if (r != 0 && !refusedHere(errno)) return failed(errno, "link", path_, path);
      if (r != 0) {
        plain = true;
        run_->learnPlainRenames(dirfd_);
      }
    }
    if (plain) {
      // Neither way here: a look that the name is free, then a rename,
      // which would replace what someone made there in between.
      struct stat st;
      if (::fstatat(dirfd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(EEXIST, "rename", path_, path);
      if (errno != ENOENT) return failed(errno, "lstat", path);
      if (::renameat(dirfd_, name_.c_str(), dirfd_, name.c_str()) != 0)
        return failed(errno, "rename", path_, path);
    }
  }
  published_ = true;
  disarmSlot(std::exchange(slot_, -1));
  name_.clear();
  return {};
}

}  // namespace kez
