/*
 * Turns many small reads or writes into few large ones on the underlying file. In the source,
 * readExact and skip both go through read, so they share one position and can be mixed. In the
 * sink, bytes stay in the buffer until it fills or flush is called, so the owner has to flush
 * last.
 */
#include "archive/stream_buffers.h"

#include <cstring>

namespace kez {

BufferedSource::BufferedSource(Reader& in, size_t cap) : in_(in), cap_(cap), buf_(new char[cap]) {}

ssize_t BufferedSource::read(char* buf, size_t n, Error* err) {
  if (n == 0) return 0;
  if (pos_ == len_) {
    bool direct = n >= cap_;
    size_t want = direct ? n : cap_;
    ssize_t got = in_.read(direct ? buf : buf_.get(), want, err);
    if (got <= 0) return got;
    // A larger count would put len_ past the end of buf_, or promise the caller bytes its memory
    // cannot hold.
    if (static_cast<size_t>(got) > want) {
      *err = Error::text("input returned an invalid byte count");
      return -1;
    }
    if (direct) return got;
    pos_ = 0;
    len_ = static_cast<size_t>(got);
  }
  size_t k = n < len_ - pos_ ? n : len_ - pos_;
  memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

Error BufferedSource::readExact(char* buf, size_t n, bool emptyIsEof) {
  return readFull(*this, buf, n, nullptr, emptyIsEof);
}

Error BufferedSource::skip(size_t n, bool* ended) {
  *ended = false;
  char scratch[64];
  while (n > 0) {
    Error err;
    ssize_t k = read(scratch, n < sizeof scratch ? n : sizeof scratch, &err);
    if (k < 0) return err;
    if (k == 0) {
      *ended = true;
      return {};
    }
    n -= static_cast<size_t>(k);
  }
  return {};
}

BufferedSink::BufferedSink(WriteCloser& out, size_t cap)
    : out_(out), cap_(cap), buf_(new char[cap]) {}

Error BufferedSink::write(std::string_view data) {
  if (err_) return err_;
  if (data.size() >= cap_) {
    if (Error e = flush()) return e;
    return err_ = out_.write(data);
  }
  // With a cap of 10, 7 bytes held and 5 coming, 3 top the buffer up, 10 are written and 2 stay
  // behind.
  if (len_ + data.size() > cap_) {
    // Top the buffer up so that every write of out is a full one.
    size_t k = cap_ - len_;
    memcpy(buf_.get() + len_, data.data(), k);
    len_ = cap_;
    data.remove_prefix(k);
    if (Error e = flush()) return e;
  }
  memcpy(buf_.get() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

Error BufferedSink::flush() {
  if (err_ || len_ == 0) return err_;
  err_ = out_.write(std::string_view(buf_.get(), len_));
  len_ = 0;
  return err_;
}

}  // namespace kez
