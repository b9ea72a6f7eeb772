#include "frame/temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "frame/paths.h"
#include "frame/random.h"

namespace kez {

namespace {
constexpr int kAttempts = 10000;
}  // namespace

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
