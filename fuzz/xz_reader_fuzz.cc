// Fuzz target for the stored xz reader and writer (archive/xz_raw.h), which
// unxz puts between a hostile file and the output. Input handed out in
// odd-sized pieces, through input buffers of odd sizes, must never make the
// reader crash, hang or read out of bounds, and:
//   - it delivers exactly the data, and fails with exactly the error, of a
//     plain decoder over the whole input held in memory;
//   - the writer's stream of the input itself reads back as that input.
//
// Input: one byte choosing the reader's input buffer and output buffer
// sizes, the reader's piece sizes up to the first NUL byte, then the stream.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/xz_reader_fuzz && ./build-fuzz/xz_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/xz_reader_fuzz fuzz/corpus/xz_reader_fuzz
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/xz_raw.h"
#include "fuzz/fuzz_fixture.h"

namespace {

constexpr size_t kOutLimit = 1 << 16;
// So are the reads: the output buffer may be one byte long.
constexpr size_t kMaxReads = 4096;

uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A multibyte integer at *pos: false when it is cut, longer than nine bytes
// or not in its shortest form (*cut tells the first apart).
bool readVli(std::string_view in, size_t* pos, uint64_t* v, bool* cut) {
  *v = 0;
  *cut = false;
  for (int i = 0; i < 9; ++i) {
    if (*pos == in.size()) {
      *cut = true;
      return false;
    }
    unsigned char b = static_cast<unsigned char>(in[(*pos)++]);
    *v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return !(b == 0 && i > 0);
  }
  return false;
}

// The subset decoded with the whole input at hand, stream after stream: the
// data, and the error text ("" for success).
std::string reference(std::string_view in, std::string* out) {
  const std::string_view magic(
      "\xFD"
      "7zXZ\0",
      6);
  size_t pos = 0;
  for (bool first = true;; first = false) {
    if (!first) {
      for (;;) {
        size_t left = in.size() - pos;
        if (left == 0) return "";
        if (left < 4) {
          for (size_t i = pos; i < in.size(); ++i)
            if (in[i] != 0) return "trailing data after XZ stream";
          return "invalid XZ stream padding";
        }
        if (le32(in, pos) != 0) break;
        pos += 4;
      }
      if (in.substr(pos, 4) != magic.substr(0, 4)) return "trailing data after XZ stream";
    }
    if (first && pos == in.size()) return "EOF";
    if (in.size() - pos < 12) return "unexpected EOF";
    std::string_view sh = in.substr(pos, 12);
    if (sh.substr(0, 6) != magic || sh[6] != 0 || sh[7] != 0) return "unsupported XZ stream";
    if (le32(sh, 8) != crcOf(sh.substr(6, 2))) return "invalid XZ stream header";
    pos += 12;
    if (pos == in.size()) return first ? "EOF" : "unexpected EOF";
    if (in[pos] == 0) return "empty XZ streams are unsupported";
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (;;) {
      size_t size = (size_t{static_cast<unsigned char>(in[pos])} + 1) * 4;
      if (size < 12) return "invalid XZ block header";
      if (pos + 1 == in.size()) return first && blocks.empty() ? "EOF" : "unexpected EOF";
      if (in.size() - pos < size) return "unexpected EOF";
      std::string_view h = in.substr(pos, size);
      if (le32(h, size - 4) != crcOf(h.substr(0, size - 4))) return "invalid XZ block header";
      if (h[1] != 0 || h[2] != 0x21 || h[3] != 1) return "unsupported XZ filter chain";
      for (size_t i = 5; i < size - 4; ++i)
        if (h[i] != 0) return "invalid XZ block header padding";
      pos += size;
      bool reset = false;
      uint64_t lzma2 = 0, data = 0;
      for (;;) {
        if (pos >= in.size()) return "unexpected EOF";
        unsigned char c = static_cast<unsigned char>(in[pos++]);
        ++lzma2;
        if (c == 0) break;
        if (c > 2) return "compressed LZMA2 chunks are unsupported";
        if (c == 2 && !reset) return "XZ raw chunk lacks an initial dictionary reset";
        if (in.size() - pos < 2) return "unexpected EOF";
        size_t len = (size_t{static_cast<unsigned char>(in[pos])} << 8 |
                      static_cast<unsigned char>(in[pos + 1])) +
                     1;
        pos += 2;
        lzma2 += 2;
        reset = true;
        size_t have = std::min(len, in.size() - pos);
        out->append(in.substr(pos, have));
        pos += have;
        lzma2 += have;
        data += have;
        if (have < len) return "unexpected EOF";
      }
      uint64_t unpadded = size + lzma2;
      size_t pad = static_cast<size_t>((4 - unpadded % 4) % 4);
      if (in.size() - pos < pad) return "unexpected EOF";
      for (size_t i = 0; i < pad; ++i, ++pos)
        if (in[pos] != 0) return "invalid XZ block padding";
      blocks.emplace_back(unpadded, data);
      if (pos == in.size()) return "unexpected EOF";
      if (in[pos] == 0) break;
    }
    size_t indexStart = pos++;
    uint64_t count;
    bool cut;
    if (!readVli(in, &pos, &count, &cut)) return cut ? "unexpected EOF" : "invalid XZ index";
    if (count != blocks.size()) return "invalid XZ index";
    std::vector<std::pair<uint64_t, uint64_t>> records;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t a, b;
      if (!readVli(in, &pos, &a, &cut)) return cut ? "unexpected EOF" : "invalid XZ index";
      if (!readVli(in, &pos, &b, &cut)) return cut ? "unexpected EOF" : "invalid XZ index";
      records.emplace_back(a, b);
    }
    if (records != blocks) return "invalid XZ index";
    size_t pad = (4 - (pos - indexStart) % 4) % 4;
    if (in.size() - pos < pad + 4) return "unexpected EOF";
    for (size_t i = 0; i < pad; ++i)
      if (in[pos + i] != 0) return "invalid XZ index";
    if (le32(in, pos + pad) != crcOf(in.substr(indexStart, pos + pad - indexStart)))
      return "invalid XZ index";
    pos += pad + 4;
    uint64_t indexSize = pos - indexStart;
    if (in.size() - pos < 12) return "unexpected EOF";
    std::string_view f = in.substr(pos, 12);
    if (le32(f, 0) != crcOf(f.substr(4, 6)) || uint64_t{le32(f, 4)} + 1 != indexSize / 4 ||
        f[8] != 0 || f[9] != 0 || f[10] != 'Y' || f[11] != 'Z')
      return "invalid XZ stream footer";
    pos += 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kez::fuzz::Cursor cur(data, size);
  uint8_t sizes = cur.byte();
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(cur.part());
  std::string stream(cur.rest());
  size_t bufferSize = 1 + (sizes & 15) * 97;
  size_t outSize = 1 + (sizes >> 4) * 601;  // from 1 byte up

  kez::fuzz::Drained got;
  kez::fuzz::PieceReader in(stream, pieces);
  auto r = kez::XzReader::open(in, bufferSize);
  if (!r.ok())
    got.err = r.err.str();
  else
    got = kez::fuzz::drain(*r.value,
                           {.buffer = outSize, .outLimit = kOutLimit, .maxReads = kMaxReads});
  std::string want;
  std::string wantErr = reference(stream, &want);
  KEZ_FUZZ_CHECK(got.stopped || got.err == wantErr);
  KEZ_FUZZ_CHECK(want.compare(0, got.data.size(), got.data) == 0);
  if (!got.stopped) KEZ_FUZZ_CHECK(got.data == want);

  // The writer: the input's own bytes, one write per piece.
  kez::test::StringSink sink;
  auto w = kez::XzWriter::create(sink);
  KEZ_FUZZ_CHECK(w.ok());
  kez::fuzz::feedAndClose(*w.value, stream, pieces, 300);
  std::string back;
  KEZ_FUZZ_CHECK(reference(sink.data, &back).empty() && back == stream);
  return 0;
}
