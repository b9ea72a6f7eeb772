// Reading bzip2 streams through libbz2's decoder (the library is used for
// decoding only). Streams that follow one another are read as one; anything
// after a stream that is not another stream is an error.
#pragma once

#include <bzlib.h>

#include <memory>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

inline constexpr size_t kBzip2ReadBlock = 128 * 1024;

class Bzip2Reader : public Reader {
 public:
  // Reads nothing yet: every error comes from read(). bufferSize is the
  // size of the pieces read from in.
  explicit Bzip2Reader(Reader& in, size_t bufferSize = kBzip2ReadBlock);
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;
  ~Bzip2Reader() override;

  // Decompressed bytes; 0 after the last stream. Errors, sticky: "EOF" (an
  // empty input), "unexpected EOF" (the input ends inside a stream),
  // "bzip2 data invalid: bad magic value" (a stream, or what follows one,
  // does not start like a stream), "bzip2 data invalid: corrupt data or
  // checksum mismatch", and the input's own errors.
  ssize_t read(char* buf, size_t n, Error* err) override;

 private:
  bool fill(Error* err);
  bool start();

  Reader& in_;
  bz_stream z_{};
  bool ready_ = false;  // z_ holds a decoder
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  bool eof_ = false;
  bool anyInput_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace kez
