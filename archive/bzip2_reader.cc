#include "archive/bzip2_reader.h"

#include <algorithm>
#include <climits>

#include "archive/archive_io.h"

namespace kez {

Bzip2Reader::Bzip2Reader(Reader& in, size_t bufferSize)
    : in_(in), cap_(std::max<size_t>(bufferSize, 1)), buf_(new char[cap_]) {}

Bzip2Reader::~Bzip2Reader() {
  if (ready_) BZ2_bzDecompressEnd(&z_);
}

bool Bzip2Reader::start() {
  // Keep what is left of the input across the decoder's restart.
  char* next = z_.next_in;
  unsigned avail = z_.avail_in;
  if (ready_) {
    BZ2_bzDecompressEnd(&z_);
    ready_ = false;
  }
  z_ = bz_stream{};
  if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return false;
  ready_ = true;
  z_.next_in = next;
  z_.avail_in = avail;
  return true;
}

// Refills the input when it is used up; false (with *err set) on a read
// error. At the end of the input eof_ is set and nothing else changes.
bool Bzip2Reader::fill(Error* err) {
  if (z_.avail_in > 0 || eof_) return true;
  ssize_t n = in_.read(buf_.get(), cap_, err);
  if (n < 0) return false;
  if (n == 0) {
    eof_ = true;
    return true;
  }
  anyInput_ = true;
  z_.next_in = buf_.get();
  z_.avail_in = static_cast<unsigned>(n);
  return true;
}

ssize_t Bzip2Reader::read(char* buf, size_t n, Error* err) {
  if (err_) {
    *err = err_;
    return -1;
  }
  if (done_ || n == 0) return 0;
  n = std::min<size_t>(n, UINT_MAX);
  auto fail = [&](Error e) {
    err_ = std::move(e);
    *err = err_;
    return ssize_t{-1};
  };
  if (!ready_ && !start()) return fail(Error::text("bzip2: cannot start the decoder"));
  for (;;) {
    Error readErr;
    if (!fill(&readErr)) return fail(readErr);
    if (z_.avail_in == 0 && eof_ && !anyInput_) return fail(eofError());
    // At the end of the input the decoder is still called: it may hold
    // output of a block whose last bytes it has already taken.
    unsigned availIn = z_.avail_in;
    z_.next_out = buf;
    z_.avail_out = static_cast<unsigned>(n);
    int r = BZ2_bzDecompress(&z_);
    size_t got = n - z_.avail_out;
    if (r == BZ_OK && got == 0 && z_.avail_in == availIn) {
      if (availIn == 0 && eof_) return fail(unexpectedEof());
      if (availIn > 0) return fail(Error::text("bzip2: decoder made no progress"));
    }
    switch (r) {
      case BZ_OK: break;
      case BZ_STREAM_END: {
        // Another stream may follow; anything else there is refused by
        // the next decoder's magic check.
        Error readErr2;
        if (!fill(&readErr2)) {
          if (got > 0) {
            err_ = readErr2;
            return static_cast<ssize_t>(got);
          }
          return fail(readErr2);
        }
        if (z_.avail_in == 0 && eof_) {
          done_ = true;
        } else if (!start()) {
          return fail(Error::text("bzip2: cannot start the decoder"));
        }
        break;
      }
      case BZ_DATA_ERROR_MAGIC: return fail(Error::text("bzip2 data invalid: bad magic value"));
      case BZ_DATA_ERROR:
        return fail(Error::text("bzip2 data invalid: corrupt data or checksum mismatch"));
      case BZ_MEM_ERROR: return fail(Error::text("bzip2: out of memory"));
      default: return fail(Error::text("bzip2: decoder failure"));
    }
    if (got > 0) return static_cast<ssize_t>(got);
    if (done_) return 0;
  }
}

}  // namespace kez
