// A stored subset of the Zstandard frame format: one frame of raw blocks and
// RLE blocks (one byte repeated), without content size, dictionary or
// checksum. There is no entropy coder here: what is written is a valid frame
// any decoder takes, and only runs of one byte get smaller.
//
// Writing: the frame header at once, then blocks of 128 KiB filled across
// write() calls; close() writes what is pending as the last block (so the
// last may be full, and an empty input ends in an empty raw block).
//
// Reading: the frame header is checked when the reader is made, its optional
// fields it does not need skipped; then block after block up to the last
// one. A declared content size must be what the blocks hold, and when the
// frame declares a content checksum the data delivered is hashed and the
// checksum compared, so a damaged frame does not pass as good data. Frames may
// follow one another, skippable frames among them, and are read in turn;
// anything else after a frame is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/stream_buffers.h"
#include "frame/error.h"
#include "frame/input.h"

namespace kez {

inline constexpr size_t kZstdBlockMax = 128 * 1024;

// True when data holds at least one byte and every byte equals the first.
bool zstdUniform(std::string_view data);

// The 64-bit hash of the format's content checksum, fed piece by piece.
class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0);
  void update(std::string_view data);
  uint64_t digest() const;

 private:
  uint64_t v_[4];
  uint64_t seed_;
  uint64_t total_ = 0;
  unsigned char mem_[32];
  size_t memLen_ = 0;
};

class ZstdWriter : public WriteCloser {
 public:
  // Error writes to out are returned; out is never closed.
  static Result<std::unique_ptr<ZstdWriter>> create(WriteCloser& out);
  Error write(std::string_view data) override;
  // Writes the pending bytes as the last block and flushes into out; a
  // second call does nothing.
  Error close() override;
  // One block: RLE when the data is uniform, raw otherwise.
  Error writeBlock(std::string_view data, bool last);

 private:
  explicit ZstdWriter(WriteCloser& out);

  BufferedSink out_;
  // Three bytes of room for the block header, then the pending data, so a
  // raw block leaves in one piece.
  std::unique_ptr<char[]> block_;
  size_t pending_ = 0;
  bool closed_ = false;
};

class ZstdReader : public Reader {
 public:
  // Reads and checks the frame header.
  static Result<std::unique_ptr<ZstdReader>> open(Reader& in, size_t bufferSize = kStreamBuffer);
  // The data of every frame in turn; 0 at the end of the input after a
  // frame's last block (and its checksum).
  ssize_t read(char* buf, size_t n, Error* err) override;

 private:
  ZstdReader(Reader& in, size_t bufferSize) : in_(in, bufferSize) {}
  Error readFrameHeader();
  Error readBlockHeader();
  Error finishFrame();

  BufferedSource in_;
  uint32_t remaining_ = 0;  // bytes left in the current block
  unsigned char rle_ = 0;
  bool rleBlock_ = false;
  bool lastAfterBlock_ = false;  // the current block is the frame's last
  bool checksum_ = false;        // the frame declares a content checksum
  bool finished_ = false;
  bool started_ = false;  // a frame header was read
  // The frame's declared content size, and the data its blocks so far
  // announce (counted at each block header, so never past the size).
  bool hasContentSize_ = false;
  uint64_t contentSize_ = 0;
  uint64_t frameBytes_ = 0;
  Xxh64 hash_;
};

Result<std::unique_ptr<WriteCloser>> newZstdWriter(WriteCloser& out);
Result<std::unique_ptr<Reader>> newZstdReader(Reader& in);

}  // namespace kez
