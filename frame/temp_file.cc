#include "frame/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "frame/paths.h"
#include "frame/random.h"

namespace kez {

namespace {
constexpr int kNameAttempts = 100;
constexpr uint64_t kTenDigits = 10000000000ull;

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

Result<TempFile> linkTempName(int fd, int dirfd, std::string_view dirPath,
                              std::string_view prefix) {
  Error last;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    TempFile t;
    if (Error e = drawName(dirPath, prefix, &t)) return e;
    if (linkUnnamedFile(fd, dirfd, t.name.c_str()) == 0) return t;
    last = Error::fromErrno("link", t.path);
    if (errno != EEXIST) break;
  }
  return last;
}

Error removeAt(int dirfd, const std::string& name, std::string_view path) {
  int r;
  do {
    r = ::unlinkat(dirfd, name.c_str(), 0);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("remove", path);
}

}  // namespace kez
