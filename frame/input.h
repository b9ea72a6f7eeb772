// Inputs that may be standard input, and the line reader.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// A source of bytes. read() returns the count read, 0 at the end of the input,
// or -1 with *err set.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ssize_t read(char* buf, size_t n, Error* err) = 0;
};

// An open file read through its descriptor. Standard input ("-") is not
// closed by close() or the destructor.
class Input : public Reader {
 public:
  Input() = default;
  Input(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  Input(Input&& o) noexcept;
  Input& operator=(Input&& o) noexcept;
  ~Input() override;

  ssize_t read(char* buf, size_t n, Error* err) override;
  Error close();
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
  bool owned_ = false;
};

// A text the caller holds, read as an input would be.
class TextReader : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  ssize_t read(char* buf, size_t n, Error* err) override;

 private:
  std::string_view text_;
};

// "-" is standard input; any other name is opened read-only, and the open
// error ("open NAME: ...") is returned as it is.
Result<Input> openInput(const std::string& name);

// A named file that must be a regular one, opened without waiting
// (openRegularFile of frame/files.h: "not a regular file" for a pipe, a
// directory, a device or a socket); the open error as openInput's.
Result<Input> openRegularInput(const std::string& name);

// Reads lines ending at "\n"; one "\r" before the newline (or at the end of a
// last line without newline) is dropped. A last line without newline is still
// returned when it is not empty. The buffer starts at 64 KiB and doubles up to
// 64 MiB; a line of 64 MiB or more stops the reading with an error.
class LineScanner {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxLine = 64 * 1024 * 1024;

  explicit LineScanner(Reader& r, size_t maxLine = kMaxLine);
  // The next line, valid until the following call; false at the end or on error.
  bool next(std::string_view* line);
  // The error that stopped the reading; empty at the end of the input.
  const Error& err() const { return err_; }

 private:
  bool fill();
  Reader& r_;
  size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

inline LineScanner newLineScanner(Reader& r) { return LineScanner(r); }

// Reads an input as runs of whole lines, for scans that search many lines at
// once: each run ends with a newline, or is the last line of the input
// without one. The byte before every run is a newline (the buffer keeps one
// in front of the first), so a search for "\n" + TEXT over [run - 1, end)
// finds TEXT at the start of every line of the run, the first included.
// Reads go into one buffer of 64 KiB, which grows only while one line does
// not fit, up to maxLine; a line of maxLine bytes or more (its newline not
// counted) ends the reading with the error "line too long", as it ends
// LineScanner's, after the runs before it.
class LineRuns {
 public:
  explicit LineRuns(Reader& r, size_t maxLine = LineScanner::kMaxLine) : r_(r), max_(maxLine) {}
  // The next run, valid until the following call; false at the end of the
  // input, on a read error or at an overlong line.
  bool next(std::string_view* run);
  // The error that stopped the reading; empty at the end of the input.
  const Error& err() const { return err_; }

 private:
  Reader& r_;
  size_t max_;
  std::unique_ptr<char[]> buf_;            // a newline, then the data
  size_t cap_ = 0, end_ = 0, handed_ = 0;  // counted from buf_ + 1
  bool eof_ = false;
  Error err_;
};

// The line reader for small system files (/proc counters, fstab, partition
// scripts): a line of 64 KiB or more stops the reading with an error, so a
// runaway file costs no more than one such buffer.
inline constexpr size_t kShortLineLimit = 64 * 1024;
inline LineScanner newShortLineScanner(Reader& r) { return LineScanner(r, kShortLineLimit); }

// After a scanner stopped: reports its error, if any, on standard error and
// returns true. The name "-" or "" shows as "standard input". The line reads
// "APPLET: NAME: TEXT", for sort "sort: read failed: NAME: TEXT" and for uniq
// "uniq: error reading 'NAME': TEXT".
bool scanErr(std::string_view applet, std::string_view name, const LineScanner& s);

}  // namespace kez
