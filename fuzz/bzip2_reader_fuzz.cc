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

#include "archive/archive_test_support.h"
#include "archive/bzip2_reader.h"
#include "archive/bzip2_writer.h"
#include "fuzz/fuzz_support.h"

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

  std::string got;
  kez::Error err;
  bool ok = false;
  {
    kez::fuzz::PieceReader in(stream, pieces);
    kez::Bzip2Reader r(in, 4096);
    char buf[4096];
    for (;;) {
      ssize_t n = r.read(buf, sizeof buf, &err);
      if (n < 0) break;
      if (n == 0) {
        ok = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.size() >= kOutLimit) break;
    }
    if (err) {
      kez::Error again;
      KEZ_FUZZ_CHECK(r.read(buf, sizeof buf, &again) < 0 && again.str() == err.str());
    }
  }
  KEZ_FUZZ_CHECK(ok || err || got.size() >= kOutLimit);

  std::string want;
  bool cut;
  bool refOk = reference(stream, &want, &cut);
  if (!cut && got.size() < kOutLimit) {
    KEZ_FUZZ_CHECK(ok == refOk);
    if (ok) KEZ_FUZZ_CHECK(got == want);
  }

  // The encoder, over the input's own bytes in the reader's piece sizes.
  kez::test::StringSink sink;
  auto w = kez::newBzip2Writer(sink);
  KEZ_FUZZ_CHECK(w.ok());
  std::string_view rest = stream;
  for (size_t i = 0; !rest.empty(); ++i) {
    size_t k = pieces.empty() ? rest.size() : std::min(rest.size(), pieces[i % pieces.size()] * 97);
    KEZ_FUZZ_CHECK(!w.value->write(rest.substr(0, k)));
    rest.remove_prefix(k);
  }
  KEZ_FUZZ_CHECK(!w.value->close());
  kez::fuzz::PieceReader again(sink.data, pieces);
  kez::Bzip2Reader back(again, 4096);
  std::string round;
  char buf[4096];
  for (;;) {
    kez::Error e;
    ssize_t n = back.read(buf, sizeof buf, &e);
    KEZ_FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    round.append(buf, static_cast<size_t>(n));
  }
  KEZ_FUZZ_CHECK(round == stream);
  std::string ref;
  KEZ_FUZZ_CHECK(reference(sink.data, &ref, &cut) && ref == stream);
  return 0;
}
