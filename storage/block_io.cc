#include "storage/block_io.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace kez {

namespace {

// Whether [offset, offset + n) lies within what off_t can address.
bool rangeFits(uint64_t offset, size_t n) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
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
    if (r == 0) return Error::text("EOF");
    done += static_cast<size_t>(r);
  }
  return {};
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

namespace {

constexpr size_t kSparseBlock = 4096;
constexpr size_t kMinZeroRun =
    16;  // blocks: shorter runs are cheaper written with their neighbours

bool zeroBlock(const uint8_t* p) {
  static const uint8_t kZeros[kSparseBlock] = {};
  return std::memcmp(p, kZeros, kSparseBlock) == 0;
}

// Asks the file system or the device to make [offset, offset + n) read as
// zeros; false when it cannot, so the caller writes them.
bool zeroInPlace(int fd, bool blockDevice, uint64_t offset, size_t n) {
  if (blockDevice) {
    uint64_t range[2] = {offset, n};
    return ::ioctl(fd, BLKZEROOUT, range) == 0;
  }
  auto off = static_cast<off_t>(offset);
  auto len = static_cast<off_t>(n);
  return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, off, len) == 0 ||
         ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0;
}

}  // namespace

Error writeSparseAt(int fd, const void* data, size_t n, uint64_t offset, std::string_view name) {
  if (!rangeFits(offset, n) || offset % kSparseBlock != 0 || n % kSparseBlock != 0)
    return Error::sys(EINVAL, "write", name);
  struct stat st;
  bool blockDevice = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t blocks = n / kSparseBlock;
  size_t pending = 0;  // the first block not yet written or zeroed
  for (size_t b = 0; b < blocks;) {
    if (!zeroBlock(p + b * kSparseBlock)) {
      ++b;
      continue;
    }
    size_t end = b + 1;
    while (end < blocks && zeroBlock(p + end * kSparseBlock)) ++end;
    if (end - b >= kMinZeroRun) {
      if (Error e = writeFullAt(fd, p + pending * kSparseBlock, (b - pending) * kSparseBlock,
                                offset + pending * kSparseBlock, name))
        return e;
      uint64_t at = offset + b * kSparseBlock;
      size_t len = (end - b) * kSparseBlock;
      if (!zeroInPlace(fd, blockDevice, at, len)) {
        if (Error e = writeFullAt(fd, p + b * kSparseBlock, len, at, name)) return e;
      }
      pending = end;
    }
    b = end;
  }
  return writeFullAt(fd, p + pending * kSparseBlock, (blocks - pending) * kSparseBlock,
                     offset + pending * kSparseBlock, name);
}

Error syncFile(int fd, std::string_view name) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Error() : Error::fromErrno("sync", name);
}

}  // namespace kez
