// The streams that archives and compressed data pass through: a destination
// that is finished by close() (WriteCloser), one over a descriptor, standard
// output that is never closed, and an input that closes several layers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

class Writer;

// A member name and a newline as a listing shows it: on a terminal through
// terminalSafe, so that a name cannot drive the terminal; to anything else
// byte for byte. terminal comes from isTerminal on out's descriptor, asked
// once per listing.
void writeListedName(Writer& out, std::string_view name, bool terminal);

// Where bytes go. write() takes all of data or says why not; close() ends
// the stream (a format's trailer, buffered bytes) and is called once.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  [[nodiscard]] virtual Error write(std::string_view data) = 0;
  [[nodiscard]] virtual Error close() = 0;
};

// Writes to a descriptor through a buffer of bufferSize bytes (0: every
// write goes straight out). The first failure sticks. close() flushes and
// then closes the descriptor when it is owned; the destructor only closes.
class FdWriter : public WriteCloser {
 public:
  FdWriter(int fd, std::string name, bool owned, size_t bufferSize = 0);
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override;

  Error write(std::string_view data) override;
  Error flush();
  Error close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  Error err_;
};

// Standard output (or another descriptor the caller keeps): every write goes
// straight to it, and close() does nothing and reports nothing.
class NopWriteCloser : public WriteCloser {
 public:
  explicit NopWriteCloser(int fd = 1) : fd_(fd) {}
  Error write(std::string_view data) override;
  Error close() override { return {}; }

 private:
  int fd_;
};

// An input read through one reader and closed through several: reads go to
// reader; close() runs the closers in order, all of them, and returns the
// first error.
class CombinedReadCloser : public Reader {
 public:
  CombinedReadCloser(Reader* reader, std::vector<std::function<Error()>> closers)
      : reader_(reader), closers_(std::move(closers)) {}
  ssize_t read(char* buf, size_t n, Error* err) override { return reader_->read(buf, n, err); }
  Error close();

 private:
  Reader* reader_;
  std::vector<std::function<Error()>> closers_;
};

// The error of an input that ends where more was due ("unexpected EOF"), and
// of one that holds no byte at all ("EOF").
Error unexpectedEof();
Error eofError();

// How a file read whole differed from the status it was announced with
// (the size and times of an archive member's header, say).
enum class FileChange { kNone, kGrew, kShrank, kChanged };

// "grew", "shrank" or "changed"; "" for none.
std::string_view fileChangeWord(FileChange c);

// What became of the open file fd since its status before: a size now
// above or below before's, else another modification or status-change
// time. The error names path ("stat PATH: ...").
Error fileChangeSince(int fd, std::string_view path, const struct stat& before, FileChange* change);

// Hands exactly before.st_size bytes of the regular file fd (path names it)
// to put, in pieces, so that a header made from before stays true: what
// the file holds beyond that size is left out, and a file that ends early
// is made up with zero bytes. *change says what happened to the file
// meanwhile (fileChangeSince, after the last read). The last read asks for
// one byte beyond the size, which shows growth without a read of its own;
// a read that returns less than asked (a network or FUSE file system may)
// is followed by another. A failed read or put is returned as it is.
Error copyAnnouncedFile(int fd, std::string_view path, const struct stat& before,
                        const std::function<Error(std::string_view)>& put, FileChange* change);

// On, the runs of tar -c and cpio -o begun from then on open and read an
// empty regular file as they do one with data, where they otherwise take
// its member as whole with its header: the switch that forces that way for
// tests. Off at the start.
void forceEmptyFileReads(bool on);
bool emptyFileReadsForced();

// Reads exactly n bytes. *got receives the count read; an input that ends
// first gives unexpectedEof() (or, when nothing at all was read and
// emptyIsEof is set, eofError()).
Error readFull(Reader& r, char* buf, size_t n, size_t* got = nullptr, bool emptyIsEof = false);

}  // namespace kez
