// tr's byte sets and its three copying loops. Sets are ordered lists of
// bytes (repeats allowed) because translation pairs them by position.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

// The output side of the copying loops: a 4096-byte buffer over a descriptor
// with a sticky first error. Unlike a general writer it is never flushed
// behind the caller's back, so a failed copy leaves nothing half-sent.
class TrOutput {
 public:
  static constexpr size_t kSize = 4096;
  explicit TrOutput(int fd) : fd_(fd) {}
  void put(uint8_t c) {
    if (len_ == kSize) drain();
    buf_[len_++] = static_cast<char>(c);
  }
  // Appends map[p[i]] for each of the n bytes.
  void putMapped(const uint8_t* p, size_t n, const uint8_t* map) {
    while (n > 0) {
      if (len_ == kSize) drain();
      size_t k = std::min(n, kSize - len_);
      char* o = buf_ + len_;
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
      if (len_ == kSize) drain();
      size_t k = std::min(n, kSize - len_);
      char* o = buf_ + len_;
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
  const Error& err() const { return err_; }

 private:
  void drain();
  int fd_;
  size_t len_ = 0;
  Error err_;
  char buf_[kSize];
};

Error runDelete(Reader& in, TrOutput& out, const ByteList& del, bool squeeze, const ByteList& sq);
Error runTranslate(Reader& in, TrOutput& out, const ByteList& set1, const ByteList& set2,
                   bool squeeze);
Error runSqueezeOnly(Reader& in, TrOutput& out, const ByteList& sq);

}  // namespace kez
