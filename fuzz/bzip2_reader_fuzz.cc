// Fuzz target for the bzip2 reader (archive/bzip2_reader.h), which bunzip2
// puts between a hostile file and everything else, and for kez's own
// encoder (archive/bzip2_writer.h). Input handed out in odd-sized pieces must
// never make the reader crash, hang or read out of bounds, and:
//   - it accepts exactly what the library's decoder accepts when given the
//     whole input at once (stream after stream to the end), with the same
//     bytes;
//   - after an error it reports the same error again;
//   - the encoder's stream of the input itself reads back as that input,
//     through the reader and through the library's one-shot decoder.
//
// Input: one byte of flags (unused bits reserved), the reader's piece sizes
// up to the first NUL byte, then the stream.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/bzip2_reader_fuzz && ./build-fuzz/bzip2_reader_fuzz
//   \
//     -max_total_time=300 build-fuzz/corpus/bzip2_reader_fuzz fuzz/corpus/bzip2_reader_fuzz
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/bzip2_reader.h"
#include "archive/bzip2_writer.h"
#include "fuzz/fuzz_fixture.h"

namespace {

// Decompressed output is cut here: a small input can expand enormously.
constexpr size_t kOutLimit = 1 << 20;

// The library's decoding of every stream in turn over the whole input;
// false when it refuses. *cut is set when the output limit stopped it.
bool reference(std::string_view in, std::string* out, bool* cut) {
  *cut = false;
  if (in.empty()) return false;
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) abort();
  z.next_in = const_cast<char*>(in.data());
  z.avail_in = static_cast<unsigned>(in.size());
  char buf[65536];
  bool ok = false;
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    unsigned availIn = z.avail_in;
    int r = BZ2_bzDecompress(&z);
    out->append(buf, sizeof buf - z.avail_out);
    if (out->size() >= kOutLimit) {
      *cut = true;
      break;
    }
    if (r == BZ_STREAM_END) {
      if (z.avail_in == 0) {
        ok = true;
        break;
      }
      char* next = z.next_in;
      unsigned avail = z.avail_in;
      BZ2_bzDecompressEnd(&z);
      z = bz_stream{};
      if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) abort();
      z.next_in = next;
      z.avail_in = avail;
      continue;
    }
    if (r != BZ_OK) break;
    // The input ended inside a stream: nothing left, nothing more made.
    if (z.avail_in == 0 && availIn == 0 && z.avail_out == sizeof buf) break;
    if (z.avail_in == availIn && z.avail_out == sizeof buf) break;
  }
  BZ2_bzDecompressEnd(&z);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kez::fuzz::Cursor cur(data, size);
  (void)cur.byte();
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(cur.part());
  std::string stream(cur.rest());

  kez::fuzz::Drained got;
  {
    kez::fuzz::PieceReader in(stream, pieces);
    kez::Bzip2Reader r(in, 4096);
    got = kez::fuzz::drain(r, {.outLimit = kOutLimit, .errorRepeats = true});
  }

  std::string want;
  bool cut;
  bool refOk = reference(stream, &want, &cut);
  if (!cut && !got.stopped) {
    KEZ_FUZZ_CHECK(got.ended == refOk);
    if (got.ended) KEZ_FUZZ_CHECK(got.data == want);
  }

  // The encoder, over the input's own bytes in the reader's piece sizes.
  kez::test::StringSink sink;
  auto w = kez::newBzip2Writer(sink);
  KEZ_FUZZ_CHECK(w.ok());
  kez::fuzz::feedAndClose(*w.value, stream, pieces, 97);
  kez::fuzz::PieceReader again(sink.data, pieces);
  kez::Bzip2Reader back(again, 4096);
  kez::fuzz::Drained round = kez::fuzz::drain(back, {});
  KEZ_FUZZ_CHECK(round.ended && round.data == stream);
  std::string ref;
  KEZ_FUZZ_CHECK(reference(sink.data, &ref, &cut) && ref == stream);
  return 0;
}
