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
}  // namespace

Result<TempFile> createTempFile(int dirfd, std::string_view dirPath, std::string_view prefix) {
  Error last;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    uint64_t r = 0;
    if (Error e = randomBytes(&r, sizeof r)) return e;
    char digits[16];
    snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(r % kTenDigits));
    TempFile t;
    t.name = std::string(prefix) + digits;
    t.path = joinPath(dirPath, t.name);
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

Error removeAt(int dirfd, const std::string& name, std::string_view path) {
  int r;
  do {
    r = ::unlinkat(dirfd, name.c_str(), 0);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("remove", path);
}

}  // namespace kez
