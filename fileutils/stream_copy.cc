#include "fileutils/stream_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "frame/output.h"

namespace kez {
namespace {

enum class KernelCopy { kNone, kCopyFileRange, kSendfile, kSplice };

std::atomic<bool> plainForced{false};

// How to copy, and for a regular input the size it had (*size; else 0).
KernelCopy chooseKernelCopy(int inFd, int outFd, uint64_t* size) {
  *size = 0;
  if (plainForced.load(std::memory_order_relaxed)) return KernelCopy::kNone;
  struct stat in, out;
  if (fstat(inFd, &in) != 0 || fstat(outFd, &out) != 0) return KernelCopy::kNone;
  if (S_ISREG(in.st_mode) && in.st_size > 0) *size = static_cast<uint64_t>(in.st_size);
  if (S_ISREG(in.st_mode))
    return S_ISREG(out.st_mode) ? KernelCopy::kCopyFileRange : KernelCopy::kSendfile;
  if (S_ISFIFO(in.st_mode)) return KernelCopy::kSplice;
  return KernelCopy::kNone;
}

// Moves data inside the kernel until it reports the end of the input, or
// until size bytes (the input's size, 0 when unknown) have moved, where the
// read that confirms the end asks the same question for one call.
// Returns true when it did; false hands the rest to the buffered loop, which
// starts where this one stopped since both descriptors' offsets were moved.
// Every failure goes that way too: the buffered loop then meets the same
// condition and reports it with the side it belongs to. A first call that
// moves nothing is not trusted as the end either, since some pseudo-files
// report a size of zero to the kernel copy yet have content to read.
bool copyInKernel(KernelCopy how, int inFd, int outFd, uint64_t size, uint64_t* bytes) {
  // Large requests let file systems share extents and keep the call count low;
  // the kernel caps each call itself.
  constexpr size_t kChunk = size_t{1} << 30;
  bool first = true;
  for (;;) {
    ssize_t n;
    switch (how) {
      case KernelCopy::kCopyFileRange:
        n = copy_file_range(inFd, nullptr, outFd, nullptr, kChunk, 0);
        break;
      case KernelCopy::kSendfile: n = sendfile(outFd, inFd, nullptr, kChunk); break;
      case KernelCopy::kSplice:
        n = splice(inFd, nullptr, outFd, nullptr, kChunk, SPLICE_F_MOVE);
        break;
      default: return false;
    }
    if (n > 0) {
      *bytes += static_cast<uint64_t>(n);
      first = false;
      if (size != 0 && *bytes >= size) return true;
      continue;
    }
    if (n == 0) return !first;
    if (errno == EINTR) continue;
    return false;
  }
}

// Reads once at the offset where the kernel's copy saw the end. The kernel
// copies up to the size it holds for the file, which is not always the
// file's: a file system may serve fewer bytes than asked (network and
// user-space file systems do), after which the kernel takes the short
// count as the new size, and a file another writer appends to has grown
// since. Whatever the read returns is written, and the buffered loop takes
// the copy on from there. True when the read confirmed the end (or failed,
// with r.err set).
bool confirmEnd(int inFd, int outFd, std::string_view inName, std::string_view outName,
                CopyResult* r) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(inFd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      r->err = Error::fromErrno("read", inName);
      return true;
    }
    if (Error e = writeAll(outFd, std::string_view(buf, static_cast<size_t>(n)), outName)) {
      r->err = e;
      r->writeFailed = true;
      return true;
    }
    r->bytes += static_cast<uint64_t>(n);
    return false;
  }
}

}  // namespace

void forceStreamCopyPlain(bool plain) { plainForced.store(plain, std::memory_order_relaxed); }

CopyResult streamCopy(int inFd, int outFd, std::string_view inName, std::string_view outName,
                      std::unique_ptr<char[]>* scratch) {
  CopyResult r;
  uint64_t size;
  KernelCopy how = chooseKernelCopy(inFd, outFd, &size);
  // Between file systems that cannot copy ranges to each other, page-cache
  // transfer still avoids the round trip through this process.
  if (copyInKernel(how, inFd, outFd, size, &r.bytes) ||
      (how == KernelCopy::kCopyFileRange &&
       copyInKernel(KernelCopy::kSendfile, inFd, outFd, size, &r.bytes))) {
    if (confirmEnd(inFd, outFd, inName, outName, &r)) return r;
  }

  std::unique_ptr<char[]> own;
  std::unique_ptr<char[]>& buf = scratch ? *scratch : own;
  if (!buf) buf.reset(new char[kStreamCopyBlock]);
  for (;;) {
    ssize_t n = ::read(inFd, buf.get(), kStreamCopyBlock);
    if (n == 0) return r;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Error::fromErrno("read", inName);
      return r;
    }
    if (Error e = writeAll(outFd, std::string_view(buf.get(), static_cast<size_t>(n)), outName)) {
      r.err = e;
      r.writeFailed = true;
      return r;
    }
    r.bytes += static_cast<uint64_t>(n);
  }
}

}  // namespace kez
