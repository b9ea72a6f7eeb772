// gzip streams over zlib's raw Deflate: the header and trailer are kez's own,
// so that the fields written are exactly the ones chosen here and every
// failure of a hostile stream has its own message.
//
// Writing: one member at zlib's default level; the header holds method
// Deflate, the name (ISO 8859-1, optional), the modification time, extra
// flags 0 and operating system 255; the trailer the CRC-32 and length.
// Compressed output leaves in large blocks.
//
// Reading: the first member's header is checked when the reader is made;
// members follow one another as one stream, each checked against its CRC-32
// and length. Zero bytes after a member up to the end of the input are
// padding (writers pad to a block size); anything else after a member that
// is not another member is an error, reported only after every byte of the
// members before it was handed over. Input is read in large blocks and
// inflated straight into the caller's buffer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_io.h"
#include "frame/error.h"
#include "frame/input.h"

namespace kez {

// Compressed data moves in blocks this large: few system calls, and zlib's
// inner loops run long.
inline constexpr size_t kGzipBlock = 256 * 1024;

class GzipWriter : public WriteCloser {
 public:
  // A writer over out (never closed by it). name is UTF-8 text stored in ISO
  // 8859-1, or empty for no name; a name that is not valid UTF-8 or holds a
  // character beyond U+00FF fails here. mtime 0 means none. Compressed
  // output leaves in pieces of bufferSize bytes.
  static Result<std::unique_ptr<GzipWriter>> create(WriteCloser& out, std::string_view name,
                                                    uint32_t mtime, size_t bufferSize = kGzipBlock);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override;

  Error write(std::string_view data) override;
  // Ends the member (the rest of the Deflate stream and the trailer) and
  // hands everything to out, which stays open.
  Error close() override;

 private:
  GzipWriter(WriteCloser& out, size_t bufferSize);
  Error deflateSome(int flush);
  Error emit();

  WriteCloser& out_;
  z_stream z_{};
  bool ready_ = false, closed_ = false;
  size_t cap_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t len_ = 0;  // output waiting in buf_
  uint32_t crc_ = 0, size_ = 0;
  Error err_;
};

class GzipReader : public Reader {
 public:
  // Reads and checks the first member's header. An empty input gives "EOF",
  // a cut header "unexpected EOF", anything else "gzip: invalid header".
  // The input is read in pieces of bufferSize bytes.
  static Result<std::unique_ptr<GzipReader>> open(Reader& in, size_t bufferSize = kGzipBlock);
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  ~GzipReader() override;

  // Decompressed bytes; 0 after the last member (and its zero padding).
  // Errors: "gzip: invalid header", "gzip: invalid checksum", "corrupt
  // deflate data at offset N" (N: bytes of the compressed input consumed),
  // "unexpected EOF". An error about what follows a sound member comes
  // with the read after the one that handed over that member's last bytes.
  ssize_t read(char* buf, size_t n, Error* err) override;
  Error close();

 private:
  GzipReader(Reader& in, size_t bufferSize);
  // The next input byte into *c: 1, 0 at the end of the input, -1 on error.
  int byte(unsigned char* c, Error* err);
  bool fill(Error* err);
  Error header(bool first, bool* none);
  // Reads to the end of the input, which must hold only zero bytes.
  Error zeroPadding();
  Error trailer();

  Reader& in_;
  z_stream z_{};
  bool ready_ = false;
  size_t cap_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  uint64_t consumed_ = 0;  // input bytes taken from buf_ before pos_ 0 of the current fill
  uint32_t crc_ = 0, size_ = 0;
  bool done_ = false;  // every member read
  Error err_;          // sticky
};

}  // namespace kez
