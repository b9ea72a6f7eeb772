// kez's own bzip2 encoder. Every stream it writes is a standard "BZh1"
// stream that any bzip2 decoder reads; within the format it makes a few
// fixed choices so that its output depends on the input alone:
//   - blocks of exactly 80,000 input bytes (the last one 1 to 80,000), no
//     block at all for an empty input;
//   - Huffman code lengths that depend only on how many symbols are in use,
//     not on their frequencies; the two tables the format requires are the
//     same, and every selector picks the first.
// Compression therefore comes from the run-length, block-sorting and
// move-to-front stages alone.
//
// The stages are separate functions so that each can be checked on its own;
// the writer strings them together one block at a time and keeps the first
// error of its destination.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_io.h"
#include "frame/error.h"

namespace kez {

// The most-significant-bit-first CRC-32 of polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> makeBzip2CRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
inline constexpr std::array<uint32_t, 256> bzip2CRCTable = makeBzip2CRCTable();

// The block CRC of the format: "123456789" gives 0xFC891918.
uint32_t bzip2CRC(std::string_view data);

inline constexpr size_t kBzip2BlockInput = 80000;   // input bytes per block
inline constexpr size_t kBzip2BlockLimit = 100000;  // the "1" of "BZh1"
inline constexpr uint16_t kBzip2RunA = 0, kBzip2RunB = 1;

// The first run-length stage: runs of 4 to 259 equal bytes become the byte
// four times and the run length minus 4; shorter runs stay as they are.
std::string bzip2RLE1(std::string_view data);

// The block sort of s (1 to kBzip2BlockLimit bytes): the last column of the
// sorted cyclic rotations, equal rotations ordered by starting position, and
// the row of the rotation that starts at 0.
struct Bzip2Sorted {
  std::string last;
  uint32_t origin = 0;
};
Bzip2Sorted bzip2BWT(std::string_view s);

// The sorted rotations themselves: order[row] is the rotation's start.
std::vector<uint32_t> bzip2SortRotations(std::string_view s);

// Move-to-front over the last column with zero runs coded as RUNA/RUNB and
// EOB (= used.size() + 1) at the end. used holds the byte values that occur,
// ascending.
struct Bzip2Symbols {
  std::vector<uint16_t> symbols;
  std::vector<uint8_t> used;
};
Bzip2Symbols bzip2MTF(std::string_view last);

// Appends the RUNA/RUNB digits of a run of z >= 1 zeros.
void bzip2ZeroRun(uint64_t z, std::vector<uint16_t>* out);

// Lengths of a complete prefix code over alphabetSize (>= 2) symbols: the
// first 2^(k+1) - A symbols get k bits, the rest k + 1, for the largest k
// with 2^k <= A.
std::vector<uint8_t> bzip2FixedCodeLengths(size_t alphabetSize);

// The canonical codes of the lengths: shorter first, then by symbol.
std::vector<uint32_t> bzip2CanonicalCodes(const std::vector<uint8_t>& lengths);

// Most-significant-bit-first bits into a byte buffer that is handed to out
// whenever it fills. The first failure of out is kept; every bit after it is
// dropped.
class Bzip2BitWriter {
 public:
  static constexpr size_t kBuffer = 4096;
  explicit Bzip2BitWriter(WriteCloser& out);

  // Appends the low n (0 to 32) bits of value.
  void writeBits(unsigned n, uint32_t value) {
    if (n == 0 || err_) return;
    value_ = (value_ << n) | (value & (n == 32 ? 0xffffffffu : (1u << n) - 1));
    bits_ += n;
    while (bits_ >= 8) {
      bits_ -= 8;
      buf_[len_++] = static_cast<char>(value_ >> bits_);
      if (len_ == kBuffer) spill();
    }
  }
  // Pads the last partial byte with zero bits and writes it to the buffer.
  void padByte();
  // Pads and hands everything buffered to out; returns the kept error.
  Error flush();
  const Error& err() const { return err_; }

 private:
  void spill();
  WriteCloser& out_;
  uint64_t value_ = 0;
  unsigned bits_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  Error err_;
};

// 16 range bits, then 16 value bits for each range in use.
void bzip2WriteInUse(Bzip2BitWriter& bw, const std::vector<uint8_t>& used);

// The delta-coded length list of one table.
void bzip2WriteCodeLengths(Bzip2BitWriter& bw, const std::vector<uint8_t>& lengths);

// The encoder. Write takes everything (or fails with the destination's
// error, or "write after close"); close() writes the last block and the
// stream's end and flushes to the destination, which it never closes. A
// second close() reports nothing.
class Bzip2Writer : public WriteCloser {
 public:
  Error write(std::string_view data) override;
  Error close() override;

 private:
  friend Result<std::unique_ptr<Bzip2Writer>> newBzip2Writer(WriteCloser& out);
  explicit Bzip2Writer(WriteCloser& out);
  Error writeBlock();

  Bzip2BitWriter bits_;
  std::string block_;
  uint32_t combinedCRC_ = 0;
  bool closed_ = false;
};

// A writer over out with "BZh1" already written.
Result<std::unique_ptr<Bzip2Writer>> newBzip2Writer(WriteCloser& out);

}  // namespace kez
