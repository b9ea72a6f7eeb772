#include "frame/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kez {

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path);
  return UniqueFd(fd);
}

Error closeFile(UniqueFd& fd, const std::string& path) {
  if (fd.close() != 0) return Error::fromErrno("close", path);
  return {};
}

Result<std::string> readSmallFd(int fd, const std::string& path, size_t limit, Oversize oversize) {
  Result<std::string> r;
  char buf[65536];
  for (;;) {
    // One byte beyond the limit tells a file that is too long from one that
    // ends exactly there; when cutting, nothing past the limit is asked for.
    size_t room = r.value.size() < limit ? limit - r.value.size() : 0;
    size_t want = oversize == Oversize::kTruncate ? std::min(sizeof buf, room) : sizeof buf;
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::fromErrno("read", path);
      break;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > room) {
      r.err = Error::text("file is too large");
      break;
    }
    r.value.append(buf, static_cast<size_t>(n));
  }
  return r;
}

Result<std::string> readSmallFile(const std::string& path, size_t limit, Oversize oversize) {
  Result<UniqueFd> fd = openFile(path, O_RDONLY);
  if (!fd.ok()) return fd.err;
  return readSmallFd(fd.value.get(), path, limit, oversize);
}

}  // namespace kez
