// Helpers shared by the fuzz targets: cutting an input into parts, a reader
// over memory that hands out pieces of chosen sizes, an in-memory file
// that catches what a Writer or a descriptor-based output writes, and the
// drain that reads a decoder to its end and the feed that writes an encoder.
#pragma once

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/types.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez::fuzz {

// Reads an input front to back: single bytes, then parts ended by a NUL byte.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // The next byte, 0 when none is left.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // The text up to the next NUL byte (dropped), or all that is left.
  std::string_view part() {
    size_t nul = rest_.find('\0');
    std::string_view p = rest_.substr(0, nul);
    rest_ = nul == std::string_view::npos ? std::string_view() : rest_.substr(nul + 1);
    return p;
  }
  std::string_view rest() {
    std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A Reader over a text that returns at most the next of a cycle of piece
// sizes per call (1 to 255 bytes each; an empty cycle hands out everything).
// A fail position makes the read that would reach it fail instead.
class PieceReader : public Reader {
 public:
  PieceReader(std::string_view text, std::vector<size_t> pieces, size_t failAt = SIZE_MAX)
      : text_(text), pieces_(std::move(pieces)), failAt_(failAt) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    if (pos_ >= failAt_) {
      *err = Error::text("injected read error");
      return -1;
    }
    size_t k = std::min(n, text_.size() - pos_);
    if (!pieces_.empty()) {
      k = std::min(k, pieces_[next_ % pieces_.size()]);
      ++next_;
    }
    if (pos_ + k > failAt_) k = failAt_ - pos_;
    for (size_t i = 0; i < k; ++i) buf[i] = text_[pos_ + i];
    pos_ += k;
    return static_cast<ssize_t>(k);
  }
  size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::vector<size_t> pieces_;
  size_t failAt_;
  size_t pos_ = 0, next_ = 0;
};

// Piece sizes from the bytes of a text (a zero byte counts as 1).
inline std::vector<size_t> pieceSizes(std::string_view bytes) {
  std::vector<size_t> out;
  for (char c : bytes)
    out.push_back(static_cast<unsigned char>(c) == 0 ? 1 : static_cast<unsigned char>(c));
  return out;
}

// An anonymous in-memory regular file; take() returns what was written to
// it since the last take() and empties it.
class MemFile {
 public:
  MemFile() : fd_(memfd_create("kez-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) abort();
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string take() {
    off_t end = lseek(fd_, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(end), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) abort();
      got += static_cast<size_t>(n);
    }
    reset();
    return out;
  }
  // Empties the file and puts the offset back at its start.
  void reset() {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) abort();
  }
  // Replaces the content by text and puts the offset at its start.
  void fill(std::string_view text) {
    reset();
    size_t put = 0;
    while (put < text.size()) {
      ssize_t n = ::write(fd_, text.data() + put, text.size() - put);
      if (n <= 0) abort();
      put += static_cast<size_t>(n);
    }
    if (lseek(fd_, 0, SEEK_SET) != 0) abort();
  }

 private:
  int fd_;
};

// A mount-table field as the kernel writes it: blank, tab, newline and
// backslash as the octal escapes "\040", "\011", "\012" and "\134".
inline std::string escapeLikeTheKernel(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\n': out += "\\012"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

// Ends the run as a crash, naming the property, when one fails. The line
// goes through the sanitizer's report channel, which libFuzzer keeps open
// when -close_fd_mask closes standard error.
[[noreturn]] inline void failed(const char* what) {
  std::string line = std::string("kez fuzz property failed: ") + what;
  __sanitizer_report_error_summary(line.c_str());
  abort();
}
#define KEZ_FUZZ_CHECK(cond)                 \
  do {                                       \
    if (!(cond)) ::kez::fuzz::failed(#cond); \
  } while (0)

// What reading a decoder to its end gave.
struct Drained {
  std::string data;
  std::string err;       // the message of the error that stopped it ("" for none)
  bool ended = false;    // it reached its end
  bool stopped = false;  // a limit came before the end or an error
};

// How a drain reads: the buffer of each read, and the limits that stop it
// (a small input may expand enormously, and a one-byte buffer takes many
// reads). repeats: an error is reported again, with the same message, by
// the read after it, as readers with a sticky error promise.
struct DrainPlan {
  size_t buffer = 4096;
  size_t outLimit = SIZE_MAX;
  size_t maxReads = SIZE_MAX;
  bool errorRepeats = false;
};

// Reads r until its end, an error or a limit, checking what every reader
// promises: each count lies within the buffer, an error has a message, and
// the end stays the end.
template <class R>
Drained drain(R& r, const DrainPlan& plan) {
  Drained d;
  std::vector<char> buf(plan.buffer);
  for (size_t reads = 1;; ++reads) {
    Error e;
    ssize_t n = r.read(buf.data(), buf.size(), &e);
    KEZ_FUZZ_CHECK(n >= -1 && n <= static_cast<ssize_t>(buf.size()));
    if (n < 0) {
      d.err = e.str();
      KEZ_FUZZ_CHECK(!d.err.empty());
      if (plan.errorRepeats) {
        Error again;
        KEZ_FUZZ_CHECK(r.read(buf.data(), buf.size(), &again) < 0 && again.str() == d.err);
      }
      return d;
    }
    if (n == 0) {
      KEZ_FUZZ_CHECK(r.read(buf.data(), buf.size(), &e) == 0);
      d.ended = true;
      return d;
    }
    d.data.append(buf.data(), static_cast<size_t>(n));
    if (d.data.size() >= plan.outLimit || reads >= plan.maxReads) {
      d.stopped = true;
      return d;
    }
  }
}

// Writes text through w in pieces of the given sizes times scale, in turn
// (all at once without sizes), then closes it; every call must succeed.
template <class W>
void feedAndClose(W& w, std::string_view text, const std::vector<size_t>& pieces, size_t scale) {
  for (size_t i = 0; !text.empty(); ++i) {
    size_t k =
        pieces.empty() ? text.size() : std::min(text.size(), pieces[i % pieces.size()] * scale);
    KEZ_FUZZ_CHECK(!w.write(text.substr(0, k)));
    text.remove_prefix(k);
  }
  KEZ_FUZZ_CHECK(!w.close());
}

}  // namespace kez::fuzz
