#include "archive/archive_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

FdWriter::FdWriter(int fd, std::string name, bool owned, size_t bufferSize)
    : fd_(fd), name_(std::move(name)), owned_(owned), cap_(bufferSize) {
  if (cap_ > 0) buf_.reset(new char[cap_]);
}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Error FdWriter::write(std::string_view data) {
  if (err_) return err_;
  if (cap_ == 0) return err_ = writeAll(fd_, data, name_);
  if (len_ + data.size() <= cap_) {
    memcpy(buf_.get() + len_, data.data(), data.size());
    len_ += data.size();
    return {};
  }
  if (Error e = flush()) return e;
  // A piece as large as the buffer gains nothing from the copy.
  if (data.size() >= cap_) return err_ = writeAll(fd_, data, name_);
  memcpy(buf_.get(), data.data(), data.size());
  len_ = data.size();
  return {};
}

Error FdWriter::flush() {
  if (err_ || len_ == 0) return err_;
  err_ = writeAll(fd_, std::string_view(buf_.get(), len_), name_);
  len_ = 0;
  return err_;
}

Error FdWriter::close() {
  Error e = flush();
  if (owned_ && fd_ >= 0) {
    if (::close(fd_) != 0 && !e) e = Error::fromErrno("close", name_);
    fd_ = -1;
    owned_ = false;
  }
  return e;
}

Error NopWriteCloser::write(std::string_view data) { return writeAll(fd_, data, stdName(fd_)); }

Error CombinedReadCloser::close() {
  Error first;
  for (auto& c : closers_) {
    Error e = c();
    if (e && !first) first = e;
  }
  closers_.clear();
  return first;
}

void writeListedName(Writer& out, std::string_view name, bool terminal) {
  if (terminal)
    out << terminalSafe(name);
  else
    out << name;
  out << "\n";
}

Error unexpectedEof() { return Error::text("unexpected EOF"); }
Error eofError() { return Error::text("EOF"); }

Error readFull(Reader& r, char* buf, size_t n, size_t* got, bool emptyIsEof) {
  size_t have = 0;
  Error err;
  while (have < n) {
    ssize_t k = r.read(buf + have, n - have, &err);
    if (k < 0) break;
    if (k == 0) {
      err = have == 0 && emptyIsEof ? eofError() : unexpectedEof();
      break;
    }
    have += static_cast<size_t>(k);
  }
  if (got) *got = have;
  return err;
}

}  // namespace kez
