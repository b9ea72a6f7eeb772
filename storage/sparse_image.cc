/*
 * Keeps an image as a map from block number to a separate 4 KiB buffer, and writes it to a
 * descriptor in one ascending pass. The pass gathers neighbouring blocks into a run; a zero gap of
 * 16 blocks or more flushes the run and is cleared by zeroInPlace, with written zeros as the
 * fallback. A block's file position follows only from its place in the run, so the run and its
 * start must change together.
 */
#include "storage/sparse_image.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "storage/block_io.h"

namespace kez {

namespace {

constexpr size_t kBlock = SparseImage::kBlock;
// Shorter zero runs go out with their neighbours: one write is cheaper than
// a write, a zeroing call and another write.
constexpr uint64_t kMinZeroRun = 16;
constexpr size_t kMaxVector = 256;  // blocks per vectored write

const uint8_t kZeroBlock[kBlock] = {};

// Writes the blocks one after another from offset.
Error writeBlocksAt(int fd, std::span<const uint8_t* const> blocks, uint64_t offset,
                    std::string_view name) {
  size_t i = 0;
  while (i < blocks.size()) {
    size_t count = std::min(blocks.size() - i, kMaxVector);
    struct iovec v[kMaxVector];
    for (size_t k = 0; k < count; ++k) v[k] = {const_cast<uint8_t*>(blocks[i + k]), kBlock};
    ssize_t r = ::pwritev(fd, v, static_cast<int>(count), static_cast<off_t>(offset + i * kBlock));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write", name);
    }
    // A zero return would leave i where it is and repeat the same write, so it ends the loop as a
    // full device.
    if (r == 0) return Error::sys(ENOSPC, "write", name);
    auto done = static_cast<size_t>(r);
    // A vectored write may stop inside a block: 10000 bytes are two whole blocks and 1808 bytes of
    // a third, whose other 2288 go out by writeFullAt before vectoring resumes at the next block.
    i += done / kBlock;
    if (size_t part = done % kBlock; part != 0) {
      if (Error e =
              writeFullAt(fd, blocks[i] + part, kBlock - part, offset + i * kBlock + part, name))
        return e;
      ++i;
    }
  }
  return {};
}

}  // namespace

bool zeroInPlace(int fd, bool blockDevice, uint64_t offset, uint64_t n) {
  if (blockDevice) {
    uint64_t range[2] = {offset, n};
    return ::ioctl(fd, BLKZEROOUT, range) == 0;
  }
  auto off = static_cast<off_t>(offset);
  auto len = static_cast<off_t>(n);
  return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, off, len) == 0 ||
         ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0;
}

uint8_t* SparseImage::block(uint64_t b) {
  std::unique_ptr<uint8_t[]>& p = data_[b];
  if (!p) p = std::make_unique<uint8_t[]>(kBlock);  // zeroed
  return p.get();
}

std::vector<uint8_t> SparseImage::bytes() const {
  std::vector<uint8_t> out(blocks_ * kBlock);
  for (const auto& [b, p] : data_) std::memcpy(out.data() + b * kBlock, p.get(), kBlock);
  return out;
}

Error SparseImage::writeTo(int fd, uint64_t offset, std::string_view name) const {
  // Within these limits no later offset + b * kBlock exceeds off_t; dividing first keeps the test
  // itself from overflowing.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset % kBlock != 0 || blocks_ > kMax / kBlock || offset > kMax - blocks_ * kBlock)
    return Error::sys(EINVAL, "write", name);
  struct stat st;
  const bool blockDevice = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);

  std::vector<const uint8_t*> run;  // the blocks of the next write
  uint64_t runStart = 0;            // its first block
  auto flushRun = [&]() -> Error {
    Error e = writeBlocksAt(fd, run, offset + runStart * kBlock, name);
    run.clear();
    return e;
  };
  // The zero blocks [from, to): joined to the run when few, else zeroed apart.
  auto zeros = [&](uint64_t from, uint64_t to) -> Error {
    if (to - from < kMinZeroRun) {
      run.insert(run.end(), to - from, kZeroBlock);
      return {};
    }
    // The run ends at block from, so it must go out under its old runStart before that moves past
    // the gap.
    if (Error e = flushRun()) return e;
    runStart = to;
    if (zeroInPlace(fd, blockDevice, offset + from * kBlock, (to - from) * kBlock)) return {};
    std::vector<const uint8_t*> zeroRun(std::min<uint64_t>(to - from, kMaxVector), kZeroBlock);
    for (uint64_t b = from; b < to; b += zeroRun.size()) {
      size_t count = static_cast<size_t>(std::min<uint64_t>(to - b, zeroRun.size()));
      if (Error e = writeBlocksAt(fd, std::span(zeroRun).first(count), offset + b * kBlock, name))
        return e;
    }
    return {};
  };

  // The map iterates in ascending order, so each gap is [next, b). With data in blocks 0, 3 and 40
  // of 64, blocks 0 to 3 go out as one run, 4 to 39 are zeroed, 40 is written alone and 41 to 63
  // are zeroed.
  uint64_t next = 0;  // the first block not yet placed
  for (const auto& [b, p] : data_) {
    if (b >= blocks_) break;
    if (Error e = zeros(next, b)) return e;
    run.push_back(p.get());
    next = b + 1;
  }
  if (Error e = zeros(next, blocks_)) return e;
  return flushRun();
}

}  // namespace kez
