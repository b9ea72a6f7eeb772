#include "fileutils/stream_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "frame/output.h"

namespace kez {
namespace {

enum class KernelCopy { kNone, kCopyFileRange, kSendfile, kSplice };

std::atomic<bool> plainForced{false};
std::atomic<bool> wholeForced{false};

// Past one read-ahead window, a sequential reader gains from a larger one:
// a file system that serves each read-ahead request over a slow link (a
// user-space one over the network) then keeps twice the requests in flight,
// which halves the time such a file takes. The hint changes no byte read.
constexpr off_t kAdviseAbove = 128 * 1024;

void adviseSequential(int inFd, const struct stat& in) {
  if (S_ISREG(in.st_mode) && in.st_size > kAdviseAbove)
    (void)posix_fadvise(inFd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// How to copy, and for a regular input the size it had (*size; else 0).
KernelCopy chooseKernelCopy(int inFd, int outFd, uint64_t* size) {
  *size = 0;
  if (plainForced.load(std::memory_order_relaxed)) {
    struct stat in;
    if (fstat(inFd, &in) == 0) adviseSequential(inFd, in);
    return KernelCopy::kNone;
  }
  struct stat in, out;
  if (fstat(inFd, &in) != 0 || fstat(outFd, &out) != 0) return KernelCopy::kNone;
  adviseSequential(inFd, in);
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

namespace {

// Copies up to len bytes from the input's offset onto the output's, the
// kernel's way first (*way, for the rest of the copy once a call of it
// failed: the next way is tried, down to the buffered loop, which meets any
// lasting failure again and reports it with its side). Fewer than len bytes
// when the input ends first; r->err on a failure. A kernel copy that moves
// nothing is confirmed by a read, as streamCopy does.
uint64_t copySpan(int inFd, int outFd, uint64_t len, KernelCopy* way, std::string_view inName,
                  std::string_view outName, char* buf, CopyResult* r) {
  constexpr uint64_t kChunk = uint64_t{1} << 30;
  uint64_t moved = 0;
  bool readOnce = false;
  while (moved < len) {
    const uint64_t ask = std::min(len - moved, kChunk);
    const KernelCopy how = readOnce ? KernelCopy::kNone : *way;
    readOnce = false;
    ssize_t n;
    switch (how) {
      case KernelCopy::kCopyFileRange:
        n = copy_file_range(inFd, nullptr, outFd, nullptr, ask, 0);
        break;
      case KernelCopy::kSendfile: n = sendfile(outFd, inFd, nullptr, ask); break;
      default: n = ::read(inFd, buf, std::min<uint64_t>(ask, kStreamCopyBlock)); break;
    }
    if (n > 0) {
      if (how == KernelCopy::kNone) {
        if (Error e = writeAll(outFd, std::string_view(buf, static_cast<size_t>(n)), outName)) {
          r->err = e;
          r->writeFailed = true;
          return moved;
        }
      }
      moved += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      if (how == KernelCopy::kNone) return moved;
      readOnce = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (how == KernelCopy::kNone) {
      r->err = Error::fromErrno("read", inName);
      return moved;
    }
    *way = how == KernelCopy::kCopyFileRange ? KernelCopy::kSendfile : KernelCopy::kNone;
  }
  return moved;
}

}  // namespace

void forceCopyWholeFile(bool whole) { wholeForced.store(whole, std::memory_order_relaxed); }

CopyResult copyKeepingHoles(int inFd, int outFd, std::string_view inName, std::string_view outName,
                            std::unique_ptr<char[]>* scratch) {
  struct stat in, out;
  // A file whose blocks hold its whole size has no holes to keep: one look
  // at its record, and it is copied as ever.
  if (wholeForced.load(std::memory_order_relaxed) || fstat(inFd, &in) != 0 ||
      !S_ISREG(in.st_mode) || in.st_blocks * 512 >= in.st_size || fstat(outFd, &out) != 0 ||
      !S_ISREG(out.st_mode) || (fcntl(outFd, F_GETFL) & O_APPEND) != 0)
    return streamCopy(inFd, outFd, inName, outName, scratch);
  off_t pos = lseek(inFd, 0, SEEK_CUR), outPos = lseek(outFd, 0, SEEK_CUR);
  if (pos < 0 || outPos < 0) return streamCopy(inFd, outFd, inName, outName, scratch);
  adviseSequential(inFd, in);
  std::unique_ptr<char[]> own;
  std::unique_ptr<char[]>& buf = scratch ? *scratch : own;
  if (!buf) buf.reset(new char[kStreamCopyBlock]);
  KernelCopy way =
      plainForced.load(std::memory_order_relaxed) ? KernelCopy::kNone : KernelCopy::kCopyFileRange;
  CopyResult r;
  // A hole is passed over on both sides and counts as copied: the count is
  // what the copy stands for, held against the file's size afterwards.
  auto skipTo = [&](off_t to) {
    r.bytes += static_cast<uint64_t>(to - pos);
    outPos += to - pos;
    pos = to;
  };
  for (;;) {
    off_t data = lseek(inFd, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // No data from pos on: a hole up to the end. The end is taken first
      // and the question asked again, so that what a writer appended in
      // between is copied as data, never passed over as a hole.
      struct stat now;
      if (fstat(inFd, &now) != 0 || now.st_size <= pos) break;
      data = lseek(inFd, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) skipTo(now.st_size);
    }
    // Any other failure: the file system cannot tell, and the rest is read
    // whole.
    if (data < 0) break;
    off_t hole = lseek(inFd, data, SEEK_HOLE);
    if (hole <= data) break;
    skipTo(data);
    if (lseek(inFd, pos, SEEK_SET) != pos || lseek(outFd, outPos, SEEK_SET) != outPos) break;
    const uint64_t len = static_cast<uint64_t>(hole - data);
    const uint64_t moved = copySpan(inFd, outFd, len, &way, inName, outName, buf.get(), &r);
    r.bytes += moved;
    pos += static_cast<off_t>(moved);
    outPos += static_cast<off_t>(moved);
    if (r.err) return r;
    // Ended before the hole: the file was cut meanwhile.
    if (moved < len) break;
  }
  // From pos on, what is there (written since the look, or all of it where
  // the file system could not tell) is copied as any file is, to the end a
  // read confirms.
  if (lseek(inFd, pos, SEEK_SET) != pos || lseek(outFd, outPos, SEEK_SET) != outPos) {
    r.err = Error::fromErrno("read", inName);
    return r;
  }
  CopyResult rest = streamCopy(inFd, outFd, inName, outName, &buf);
  r.bytes += rest.bytes;
  if (rest.err) {
    r.err = rest.err;
    r.writeFailed = rest.writeFailed;
    return r;
  }
  // A hole at the end holds no data to write: the size says it.
  off_t end = lseek(outFd, 0, SEEK_CUR);
  if (end < 0 || fstat(outFd, &out) != 0 || (out.st_size < end && ftruncate(outFd, end) != 0)) {
    r.err = Error::fromErrno("truncate", outName);
    r.writeFailed = true;
  }
  return r;
}

}  // namespace kez
