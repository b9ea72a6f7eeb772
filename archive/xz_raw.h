// A stored subset of the .xz container: one stream, one block, check type
// None, and one LZMA2 filter whose data is only uncompressed chunks. There is
// no LZMA coder here: what is written is a valid .xz file any decoder takes,
// slightly larger than its data, and the reader takes that subset from any
// writer and names what it refuses.
//
// Writing: the stream and block headers at once; every write() becomes
// chunks of at most 64 KiB (never two writes in one chunk, so the caller's
// piece sizes are the chunk sizes); close() writes the end byte, the block
// padding, the index and the footer.
//
// Reading: the stream and block headers are checked when the reader is made;
// then chunk after chunk up to the end byte and the block padding (zero
// bytes), block after block; the index and the footer must describe the
// blocks read.
// Streams may follow one another, with padding of zero bytes in groups of
// four between and after them; anything else after a stream is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_io.h"
#include "archive/stream_buffers.h"
#include "frame/error.h"
#include "frame/input.h"

namespace kez {

inline constexpr size_t kXzChunkMax = 65536;

// The multibyte integer of the format: seven bits a byte, low groups first,
// the top bit set on every byte but the last.
std::string xzVLI(uint64_t v);

// Writes the zero bytes that bring length up to a multiple of 4.
Error writeXZPadding(BufferedSink& out, uint64_t length);
// Reads the padding after length bytes. It is part of the data's integrity:
// a byte that is not zero is "invalid XZ block padding", and an input that
// ends inside it is cut short.
Error readXZPadding(BufferedSource& in, uint64_t length);

class XzWriter : public WriteCloser {
 public:
  // Error writes to out are returned; out is never closed.
  static Result<std::unique_ptr<XzWriter>> create(WriteCloser& out);
  Error write(std::string_view data) override;
  // Ends the stream and flushes it into out; a second call does nothing.
  Error close() override;

 private:
  explicit XzWriter(WriteCloser& out) : out_(out) {}
  Error writeHeaders();

  BufferedSink out_;
  uint64_t compressed_ = 0;    // LZMA2 bytes: chunk headers and the end byte included
  uint64_t uncompressed_ = 0;  // data bytes
  bool closed_ = false;
};

class XzReader : public Reader {
 public:
  // Reads and checks the stream and block headers.
  static Result<std::unique_ptr<XzReader>> open(Reader& in, size_t bufferSize = kStreamBuffer);
  // The data of the blocks of every stream in turn; 0 after the last
  // stream's footer and the padding after it.
  ssize_t read(char* buf, size_t n, Error* err) override;

 private:
  XzReader(Reader& in, size_t bufferSize) : in_(in, bufferSize) {}
  // first4, when set, holds the header's first four bytes, already read.
  Error readStreamHeader(const unsigned char* first4);
  Error readBlockHeader(unsigned char sizeByte, bool emptyIsEof);
  Error endBlock();
  Error readVLI(uint64_t* v, uint32_t* crc, uint64_t* length);
  Error readIndexAndFooter();
  Error nextStream();

  BufferedSource in_;
  uint64_t blockHeader_ = 0;
  uint64_t dataBytes_ = 0;  // LZMA2 bytes consumed: control and size bytes included
  uint64_t blockData_ = 0;  // data bytes of the current block
  uint64_t remaining_ = 0;  // data bytes left in the current chunk
  bool finished_ = false;
  bool initialChunk_ = false;  // a chunk with a dictionary reset was seen
  // The blocks of the current stream, as its index must describe them.
  uint64_t blocks_ = 0;
  uint32_t recordsCrc_ = 0;
  uint64_t unpaddedSum_ = 0, uncompressedSum_ = 0;
};

Result<std::unique_ptr<WriteCloser>> newXZWriter(WriteCloser& out);
Result<std::unique_ptr<Reader>> newXZReader(Reader& in);

}  // namespace kez
