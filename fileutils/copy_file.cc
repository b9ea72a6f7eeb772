#include "fileutils/copy_file.h"

#include <unistd.h>

#include <cerrno>

namespace kez {

namespace {

// Per call; the kernel caps a single transfer below 2 GiB anyway.
constexpr size_t kKernelChunk = size_t{1} << 30;

// Errors of copy_file_range that only mean "not between these two files":
// the bytes are then copied through the buffer.
bool kernelCopyUnsupported(int e) {
  return e == EXDEV || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS || e == EBADF ||
         e == EPERM || e == ETXTBSY;
}

}  // namespace

Error DataCopier::copy(int in, int out, bool inRegular, const std::string& inName,
                       const std::string& outName, uint64_t* copied) {
  uint64_t total = 0;
  Error err;
  if (inRegular) {
    for (;;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
      if (n > 0) {
        total += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) {
        // Files under /proc and /sys report no size and give nothing through
        // the kernel copy; an end met at once is checked by reading.
        if (total > 0) {
          if (copied) *copied = total;
          return {};
        }
        break;
      }
      if (errno == EINTR) continue;
      if (total == 0 && kernelCopyUnsupported(errno)) break;
      err = Error::fromErrno("copy_file_range", inName, outName);
      if (copied) *copied = total;
      return err;
    }
  }
  uint64_t more = 0;
  err = copyBlocks(in, out, inName, outName, &more);
  if (copied) *copied = total + more;
  return err;
}

Error DataCopier::copyBlocks(int in, int out, const std::string& inName,
                             const std::string& outName, uint64_t* copied) {
  if (!buf_) buf_ = std::make_unique<char[]>(kBlockSize);
  char* buf = buf_.get();
  for (;;) {
    ssize_t n = ::read(in, buf, kBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", inName);
    }
    if (n == 0) return {};
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write", outName);
      }
      if (w == 0) return Error::sys(EIO, "write", outName);
      done += static_cast<size_t>(w);
      *copied += static_cast<uint64_t>(w);
    }
  }
}

}  // namespace kez
