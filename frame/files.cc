#include "frame/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kez {

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::fromErrno("open", path);
  return UniqueFd(fd);
}

namespace {

RegularFileResult notRegular() {
  return {RegularFileFailure::kNotRegular, Error::text("not a regular file")};
}

}  // namespace

RegularFileResult openRegularFile(const std::string& path, LastLink last, struct stat* info,
                                  OpenFor purpose) {
  const int flags = last == LastLink::kRefuse ? O_NOFOLLOW : 0;
  const int at = last == LastLink::kRefuse ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat st;
  // A look first, so that nothing but a regular file is opened at all; a
  // symbolic link seen under kRefuse is left to the open to refuse. A
  // failed look says nothing yet: the open below says it as an open.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, at) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return notRegular();
  const int access = purpose == OpenFor::kWriting ? O_WRONLY : O_RDONLY;
  Result<UniqueFd> fd = openFile(path, access | O_NONBLOCK | O_NOCTTY | flags);
  if (!fd.ok()) {
    // A socket put there since the look cannot be opened (ENXIO): it is
    // refused for what it is, as every other kind of file that is not a
    // regular one.
    if (fd.err.code() == ENXIO && ::fstatat(AT_FDCWD, path.c_str(), &st, at) == 0 &&
        !S_ISREG(st.st_mode))
      return notRegular();
    return {RegularFileFailure::kOpen, fd.err};
  }
  if (::fstat(fd.value.get(), &st) != 0)
    return {RegularFileFailure::kStatus, Error::fromErrno("stat", path)};
  if (!S_ISREG(st.st_mode)) return notRegular();
  const int now = ::fcntl(fd.value.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.value.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
    return {RegularFileFailure::kStatus, Error::fromErrno("fcntl", path)};
  if (info) *info = st;
  return std::move(fd.value);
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

Result<std::string> readRegularFile(const std::string& path, size_t limit, Oversize oversize) {
  Result<UniqueFd> fd = openRegularFile(path);
  if (!fd.ok()) return fd.err;
  return readSmallFd(fd.value.get(), path, limit, oversize);
}

}  // namespace kez
