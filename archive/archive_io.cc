/*
 * Moves archive bytes to and from descriptors, and tells whether a file being archived still
 * matches the status taken before it was read. FdWriter either gathers small pieces or passes each
 * straight to writeAll, and keeps its first write failure to answer later calls. Buffered bytes
 * reach the descriptor only through a flush, so a writer destroyed without close() loses them.
 * copyAnnouncedFile hands its callback pieces that add up to the announced size, and asks
 * fileChangeSince for the verdict when the reads themselves showed no difference.
 */
#include "archive/archive_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
  // A piece that fills the buffer exactly still stays in it. With cap_ 10 and len_ 8, 2 bytes are
  // kept, while 3 bytes first flush the 8 and then start the buffer anew.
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
  // Emptied on failure too: part of the bytes may already be out, and err_ keeps them from being
  // sent again.
  len_ = 0;
  return err_;
}

Error FdWriter::close() {
  Error e = flush();
  if (owned_ && fd_ >= 0) {
    if (::close(fd_) != 0 && !e) e = Error::fromErrno("close", name_);
    // Keeps the destructor from closing a number that may by then belong to another file.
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
  // A second close() finds no closers and returns no error.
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
  // With n 0 nothing is read and the result is success, even at the end of the input.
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

namespace {
bool emptyReadsForced = false;
}  // namespace

void forceEmptyFileReads(bool on) { emptyReadsForced = on; }
bool emptyFileReadsForced() { return emptyReadsForced; }

std::string_view fileChangeWord(FileChange c) {
  switch (c) {
    case FileChange::kGrew: return "grew";
    case FileChange::kShrank: return "shrank";
    case FileChange::kChanged: return "changed";
    case FileChange::kNone: break;
  }
  return "";
}

Error fileChangeSince(int fd, std::string_view path, const struct stat& before,
                      FileChange* change) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return Error::fromErrno("stat", path);
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // Size is compared first, so a file that grew is reported as grown although its times changed
  // too.
  if (now.st_size > before.st_size)
    *change = FileChange::kGrew;
  else if (now.st_size < before.st_size)
    *change = FileChange::kShrank;
  else if (!same(now.st_mtim, before.st_mtim) || !same(now.st_ctim, before.st_ctim))
    *change = FileChange::kChanged;
  else
    *change = FileChange::kNone;
  return {};
}

Error copyAnnouncedFile(int fd, std::string_view path, const struct stat& before,
                        const std::function<Error(std::string_view)>& put, FileChange* change) {
  constexpr size_t kBuf = 128 * 1024;
  // One byte more than a piece: the last read of a file may ask for one.
  static std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kBuf + 1]);
  *change = FileChange::kNone;
  uint64_t left = before.st_size > 0 ? static_cast<uint64_t>(before.st_size) : 0;
  for (;;) {
    // With 5 bytes left it asks for 6: getting 5 ends the loop without another read, getting 6
    // proves growth and only 5 are passed on.
    size_t want = left <= kBuf ? static_cast<size_t>(left) + 1 : kBuf;
    ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", path);
    }
    if (n == 0) break;
    size_t got = static_cast<size_t>(n);
    if (got > left) {
      // More than was announced: cut there.
      *change = FileChange::kGrew;
      got = static_cast<size_t>(left);
    }
    if (Error e = put(std::string_view(buf.get(), got))) return e;
    left -= got;
    if (*change == FileChange::kGrew) return {};
    // The end of the file, as a read that ends short where it is due says.
    if (left == 0 && static_cast<size_t>(n) < want) break;
  }
  if (left > 0) {
    *change = FileChange::kShrank;
    // The buffer still holds file data. One clearing serves every piece of padding: 10 bytes
    // announced and 4 read leave 6 zeros to put.
    memset(buf.get(), 0, kBuf);
    while (left > 0) {
      size_t n = left < kBuf ? static_cast<size_t>(left) : kBuf;
      if (Error e = put(std::string_view(buf.get(), n))) return e;
      left -= n;
    }
    return {};
  }
  return fileChangeSince(fd, path, before, change);
}

}  // namespace kez
