// The buffers between the stored-data codecs (xz, Zstandard) and their
// files. Both formats cut data into small framed pieces, so reads and writes
// of the file itself go through one large buffer each: the system calls stay
// few however small the pieces are.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "archive/archive_io.h"
#include "frame/error.h"
#include "frame/input.h"

namespace kez {

// Large enough that a raw data block passes in one piece.
inline constexpr size_t kStreamBuffer = 128 * 1024;

// Reads from in through a buffer of cap bytes. read() does at most one read
// of in per call: it serves what the buffer holds, and fills an empty buffer
// first (a request of cap bytes or more on an empty buffer goes straight
// into the caller's memory).
class BufferedSource : public Reader {
 public:
  explicit BufferedSource(Reader& in, size_t cap = kStreamBuffer);
  ssize_t read(char* buf, size_t n, Error* err) override;
  // Exactly n bytes: the end of the input first gives "unexpected EOF", or
  // "EOF" when nothing at all was read and emptyIsEof is set.
  Error readExact(char* buf, size_t n, bool emptyIsEof = false);
  // Drops up to n bytes. *ended is set when the input ended first.
  Error skip(size_t n, bool* ended);

 private:
  Reader& in_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Writes to out through a buffer of cap bytes; a piece of cap bytes or more
// goes straight to out after what is buffered. The first error sticks.
// out is never closed here.
class BufferedSink {
 public:
  explicit BufferedSink(WriteCloser& out, size_t cap = kStreamBuffer);
  Error write(std::string_view data);
  Error flush();

 private:
  WriteCloser& out_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  Error err_;
};

}  // namespace kez
