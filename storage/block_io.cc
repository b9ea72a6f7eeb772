/*
 * Transfers byte ranges at explicit offsets with pread and pwrite, which leave the descriptor's
 * own file position alone, and flushes files to storage. The transfer loops go on after a short
 * count, and calls interrupted by a signal are repeated. The name argument serves only the error
 * messages.
 */
#include "storage/block_io.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kez {

namespace {

// Whether [offset, offset + n) lies within what off_t can address.
bool rangeFits(uint64_t offset, size_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  // The order matters: for an offset above kMax the subtraction would wrap around and let the
  // range through.
  return offset <= kMax && n <= kMax - offset;
}

}  // namespace

Error readFullAt(int fd, void* buf, size_t n, uint64_t offset, std::string_view name) {
  if (!rangeFits(offset, n)) return Error::sys(EINVAL, "read", name);
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", name);
    }
    // The end came before n bytes; those already read remain in buf.
    if (r == 0) return Error::text("EOF");
    done += static_cast<size_t>(r);
  }
  return {};
}

// Reaching the end is no failure here: the count is then less than n, without an error. After an
// error the count still tells how much of buf is filled.
Result<size_t> readUpTo(int fd, void* buf, size_t n, uint64_t offset, std::string_view name) {
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    // Tests offset + done > kMaxOffset without the sum overflowing.
    if (offset > kMaxOffset - done) return {done, Error::sys(EINVAL, "read", name)};
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {done, Error::fromErrno("read", name)};
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Error writeFullAt(int fd, const void* buf, size_t n, uint64_t offset, std::string_view name) {
  if (!rangeFits(offset, n)) return Error::sys(EINVAL, "write", name);
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", name);
    }
    // No progress and no error: the device takes no more (as at its end).
    if (r == 0) return Error::sys(ENOSPC, "write", name);
    done += static_cast<size_t>(r);
  }
  return {};
}

Error syncFile(int fd, std::string_view name) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("sync", name);
}

}  // namespace kez
