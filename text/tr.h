// tr's byte sets and its three copying loops. Sets are ordered lists of
// bytes (repeats allowed) because translation pairs them by position.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

using ByteList = std::vector<uint8_t>;
using ByteTable = std::array<bool, 256>;

// Expands a set operand: classes "[:name:]", backslash escapes (octal up to
// three digits, values above 255 giving 255) and ranges "X-Y".
Result<ByteList> expandSet(std::string_view text);
// The bytes of a class name, or an error for a name not known.
Result<ByteList> expandClass(std::string_view name);
// Every byte value not in the list, ascending.
ByteList complementSet(const ByteList& list);
// The bytes 0 to 255 for which pred holds, ascending.
template <class Pred>
ByteList forEachByte(Pred pred) {
  ByteList out;
  for (int b = 0; b < 256; ++b)
    if (pred(static_cast<uint8_t>(b))) out.push_back(static_cast<uint8_t>(b));
  return out;
}
ByteTable inSet(const ByteList& list);

// The output side of the copying loops: a buffer of whole 4096-byte blocks
// over a descriptor with a sticky first error. It writes when full, and
// otherwise only when asked, so a failed copy leaves nothing half-sent:
// flushBlocks() writes the whole blocks made so far, which is what one block
// of buffer would have written by then. One block suits a terminal, where
// each block shows as soon as it is full; elsewhere many blocks go together.
class TrOutput {
 public:
  static constexpr size_t kSize = 4096;
  explicit TrOutput(int fd, size_t blocks = 1)
      : fd_(fd), cap_(kSize * std::max<size_t>(blocks, 1)), buf_(new char[cap_]) {}
  // The most a read should take: a batched buffer keeps room for a whole
  // read's bytes besides a partial block.
  size_t readSize() const { return batched() ? cap_ / 2 : cap_; }
  bool batched() const { return cap_ > kSize; }
  // Batched only: room for n bytes (at most readSize()) to fill directly, then
  // commit() with the end of what was filled.
  char* room(size_t n) {
    if (cap_ - len_ < n) flushBlocks();
    return buf_.get() + len_;
  }
  void commit(const char* end) { len_ = static_cast<size_t>(end - buf_.get()); }
  void put(uint8_t c) {
    if (len_ == cap_) drain();
    buf_[len_++] = static_cast<char>(c);
  }
  // Appends map[p[i]] for each of the n bytes.
  void putMapped(const uint8_t* p, size_t n, const uint8_t* map) {
    while (n > 0) {
      if (len_ == cap_) drain();
      size_t k = std::min(n, cap_ - len_);
      char* o = buf_.get() + len_;
      for (size_t i = 0; i < k; ++i) o[i] = static_cast<char>(map[p[i]]);
      len_ += k;
      p += k;
      n -= k;
    }
  }
  // Appends the bytes of p[0..n) whose keep entry is 1, without a branch per
  // byte: each byte is stored and the cursor moves only for kept ones.
  void putKept(const uint8_t* p, size_t n, const uint8_t* keep) {
    while (n > 0) {
      if (len_ == cap_) drain();
      size_t k = std::min(n, cap_ - len_);
      char* o = buf_.get() + len_;
      size_t w = 0;
      for (size_t i = 0; i < k; ++i) {
        o[w] = static_cast<char>(p[i]);
        w += keep[p[i]];
      }
      len_ += w;
      p += k;
      n -= k;
    }
  }
  Error flush();
  void flushBlocks();
  void flushBlocksWhenBatched() {
    if (batched()) flushBlocks();
  }
  const Error& err() const { return err_; }

 private:
  void drain() { write(len_); }
  void write(size_t n);
  int fd_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  uint64_t written_ = 0;
  Error err_;
};

Error runDelete(Reader& in, TrOutput& out, const ByteList& del, bool squeeze, const ByteList& sq);
Error runTranslate(Reader& in, TrOutput& out, const ByteList& set1, const ByteList& set2,
                   bool squeeze);
Error runSqueezeOnly(Reader& in, TrOutput& out, const ByteList& sq);

}  // namespace kez
