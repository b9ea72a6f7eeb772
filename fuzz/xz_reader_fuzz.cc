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

// The subset decoded with the whole input at hand: the data, and the error
// text ("" for success).
std::string reference(std::string_view in, std::string* out) {
  if (in.empty()) return "EOF";
  if (in.size() < 12) return "unexpected EOF";
  if (in.substr(0, 6) != std::string_view("\xFD"
                                          "7zXZ\0",
                                          6) ||
      in[6] != 0 || in[7] != 0)
    return "unsupported XZ stream";
  if (le32(in, 8) != crcOf(in.substr(6, 2))) return "invalid XZ stream header";
  if (in.size() == 12) return "EOF";
  size_t size = (size_t{static_cast<unsigned char>(in[12])} + 1) * 4;
  if (in[12] == 0) return "empty XZ streams are unsupported";
  if (size < 12) return "invalid XZ block header";
  if (in.size() == 13) return "EOF";
  if (in.size() < 12 + size) return "unexpected EOF";
  std::string_view h = in.substr(12, size);
  if (le32(h, size - 4) != crcOf(h.substr(0, size - 4))) return "invalid XZ block header";
  if (h[1] != 0 || h[2] != 0x21 || h[3] != 1) return "unsupported XZ filter chain";
  for (size_t i = 5; i < size - 4; ++i)
    if (h[i] != 0) return "invalid XZ block header padding";
  size_t pos = 12 + size;
  bool reset = false;
  for (;;) {
    if (pos >= in.size()) return "unexpected EOF";
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    if (c == 0) return "";
    if (c > 2) return "compressed LZMA2 chunks are unsupported";
    if (c == 2 && !reset) return "XZ raw chunk lacks an initial dictionary reset";
    if (in.size() - pos < 2) return "unexpected EOF";
    size_t len = (size_t{static_cast<unsigned char>(in[pos])} << 8 |
                  static_cast<unsigned char>(in[pos + 1])) +
                 1;
    pos += 2;
    reset = true;
    size_t have = std::min(len, in.size() - pos);
    out->append(in.substr(pos, have));
    pos += have;
    if (have < len) return "unexpected EOF";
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
