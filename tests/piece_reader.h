// Readers for engine tests. PieceReader hands out its text in pieces of a
// fixed size, so that lines and multi-byte sequences are cut at every place; then
// the end, or the error failWith (an errno value) of reading /dev/stdin.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/input.h"

namespace kez::test {

class PieceReader : public Reader {
 public:
  PieceReader(std::string s, size_t piece, int failWith = 0)
      : s_(std::move(s)), piece_(piece), fail_(failWith) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    if (pos_ == s_.size() && fail_ != 0) {
      *err = Error::sys(fail_, "read", "/dev/stdin");
      return -1;
    }
    size_t k = std::min({n, piece_, s_.size() - pos_});
    memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  std::string s_;
  size_t piece_, pos_ = 0;
  int fail_;
};

// A reader of a text held that counts what it handed out: how far a reader
// went before it stopped.
class CountingReader : public Reader {
 public:
  explicit CountingReader(std::string_view text) : text_(text) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    ssize_t got = text_.read(buf, n, err);
    if (got > 0) handed += static_cast<size_t>(got);
    return got;
  }
  size_t handed = 0;

 private:
  TextReader text_;
};

}  // namespace kez::test
