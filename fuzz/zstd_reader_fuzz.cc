// Fuzz target for the stored Zstandard reader and writer
// (archive/zstd_raw.h), which unzstd puts between a hostile file and the
// output. Input handed out in odd-sized pieces, through input buffers of odd
// sizes, must never make the reader crash, hang or read out of bounds, and:
//   - it delivers exactly the data, and fails with exactly the error, of a
//     plain decoder over the whole input held in memory;
//   - the writer's frame of the input itself reads back as that input.
//
// Input: one byte choosing the reader's input buffer and output buffer
// sizes, the reader's piece sizes up to the first NUL byte, then the frame.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/zstd_reader_fuzz && ./build-fuzz/zstd_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/zstd_reader_fuzz fuzz/corpus/zstd_reader_fuzz
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/zstd_raw.h"
#include "fuzz/fuzz_fixture.h"

namespace {

// Decompressed output is cut here: an RLE block of four bytes expands to
// 2 MiB, and the output buffer may be one byte.
constexpr size_t kOutLimit = 1 << 16;
// So are the reads: the output buffer may be one byte long.
constexpr size_t kMaxReads = 4096;

uint32_t le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The subset decoded with the whole input at hand: the data of every frame
// in turn (cut after kOutLimit bytes, *cut then set), and the error text
// ("" for success).
std::string reference(std::string_view in, std::string* out, bool* cut) {
  *cut = false;
  size_t pos = 0;
  // Only the first frame may meet the end of the input as "EOF"; skippable
  // frames before it leave that so.
  for (bool first = true;; first = false) {
    uint32_t magic;
    for (;;) {
      size_t left = in.size() - pos;
      if (left < 4) {
        if (first) return left == 0 ? "EOF" : "unexpected EOF";
        return left == 0 ? "" : "trailing data after Zstandard frame";
      }
      magic = le32(in, pos);
      if ((magic & 0xFFFFFFF0u) != 0x184D2A50u) break;
      pos += 4;
      if (in.size() - pos < 4) return "unexpected EOF";
      size_t skip = le32(in, pos);
      pos += 4;
      if (in.size() - pos < skip) return "unexpected EOF";
      pos += skip;
    }
    if (magic != 0xFD2FB528u)
      return first ? "not a Zstandard frame" : "trailing data after Zstandard frame";
    pos += 4;
    if (pos == in.size()) return first ? "EOF" : "unexpected EOF";
    unsigned d = static_cast<unsigned char>(in[pos++]);
    if (d & 8) return "invalid Zstandard frame header";
    bool single = d & 0x20;
    static constexpr size_t kDict[4] = {0, 1, 2, 4}, kSize[4] = {0, 2, 4, 8};
    size_t skip = (single ? 0 : 1) + kDict[d & 3] + kSize[d >> 6] + (single && d >> 6 == 0);
    if (skip > 0 && in.size() == pos) return first ? "EOF" : "unexpected EOF";
    if (in.size() - pos < skip) return "unexpected EOF";
    // The content size, when declared, ends the header.
    size_t sizeWidth = single && d >> 6 == 0 ? 1 : kSize[d >> 6];
    uint64_t declared = 0;
    for (size_t i = 0; i < sizeWidth; ++i)
      declared |= uint64_t{static_cast<unsigned char>(in[pos + skip - sizeWidth + i])} << (8 * i);
    if (sizeWidth == 2) declared += 256;
    uint64_t frameBytes = 0;
    const char* const mismatch = "Zstandard frame content size mismatch";
    pos += skip;
    kez::Xxh64 hash;
    for (;;) {
      if (in.size() - pos < 3) return "unexpected EOF";
      uint32_t v = static_cast<unsigned char>(in[pos]) |
                   static_cast<unsigned char>(in[pos + 1]) << 8 |
                   static_cast<unsigned char>(in[pos + 2]) << 16;
      pos += 3;
      size_t n = v >> 3;
      unsigned type = v >> 1 & 3;
      if (type == 1 && pos == in.size()) return "unexpected EOF";
      if (type < 2) {
        if (sizeWidth > 0 && n > declared - frameBytes) return mismatch;
        frameBytes += n;
      }
      switch (type) {
        case 0: {
          size_t have = std::min(n, in.size() - pos);
          out->append(in.substr(pos, have));
          hash.update(in.substr(pos, have));
          pos += have;
          if (have < n) return "unexpected EOF";
          break;
        }
        case 1: {
          if (pos == in.size()) return "unexpected EOF";
          // Past the limit the result is cut anyway.
          std::string run(std::min(n, kOutLimit + 1 - out->size()), in[pos++]);
          out->append(run);
          hash.update(run);
          break;
        }
        case 2: return "compressed Zstandard blocks are unsupported";
        default: return "invalid Zstandard block type";
      }
      if (out->size() >= kOutLimit) {
        *cut = true;
        return "";
      }
      if (v & 1) break;
    }
    if (sizeWidth > 0 && frameBytes != declared) return mismatch;
    if (d & 4) {
      if (in.size() - pos < 4) return "unexpected EOF";
      uint32_t want = static_cast<uint32_t>(hash.digest());
      if (le32(in, pos) != want) return "Zstandard content checksum mismatch";
      pos += 4;
    }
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
  auto r = kez::ZstdReader::open(in, bufferSize);
  if (!r.ok())
    got.err = r.err.str();
  else
    got = kez::fuzz::drain(*r.value,
                           {.buffer = outSize, .outLimit = kOutLimit, .maxReads = kMaxReads});
  std::string want;
  bool cut;
  std::string wantErr = reference(stream, &want, &cut);
  size_t common = std::min(got.data.size(), want.size());
  KEZ_FUZZ_CHECK(got.data.compare(0, common, want, 0, common) == 0);
  if (!cut && !got.stopped) {
    KEZ_FUZZ_CHECK(got.err == wantErr);
    KEZ_FUZZ_CHECK(got.data == want);
  }

  // The writer: the input's own bytes, in writes of the piece sizes.
  kez::test::StringSink sink;
  auto w = kez::ZstdWriter::create(sink);
  KEZ_FUZZ_CHECK(w.ok());
  kez::fuzz::feedAndClose(*w.value, stream, pieces, 300);
  std::string back;
  KEZ_FUZZ_CHECK(reference(sink.data, &back, &cut).empty() && back == stream);
  return 0;
}
