#include "frame/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "frame/paths.h"

namespace kez {

namespace {
constexpr int kAttempts = 10000;
}  // namespace

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<UniqueFile> createUniqueFile(std::string_view dir, std::string_view prefix) {
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint32_t n;
    if (Error e = randomBytes(&n, sizeof n)) return e;
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(n));
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFile{fd, path};
    last = Error::fromErrno("open", path);
    if (last.code() != EEXIST) return last;
  }
  return last;
}

}  // namespace kez
