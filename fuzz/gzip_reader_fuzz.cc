// Fuzz target for the gzip stream reader and writer (archive/gzip_stream.h),
// which gunzip and tar -z put between a hostile file and everything else.
// Input handed out in odd-sized pieces must never make the reader crash,
// hang or read out of bounds, and:
//   - it accepts exactly the streams zlib's own gzip decoding accepts
//     (member after member to the end of the input), with the same bytes;
//   - after an error it reports the same error again;
//   - the writer's stream of the input itself, under a name from the
//     input, reads back as that input.
//
// Input: one byte of flags (unused bits reserved), the reader's piece sizes
// up to the first NUL byte, a name up to the next NUL byte, then the stream.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/gzip_reader_fuzz && ./build-fuzz/gzip_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/gzip_reader_fuzz fuzz/corpus/gzip_reader_fuzz
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_test_support.h"
#include "archive/gzip_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

// Decompressed output is cut here: a small input can expand a thousandfold.
constexpr size_t kOutLimit = 1 << 20;

// zlib's gzip decoding of every member in turn; false when it refuses.
// *cut is set when the output limit stopped it.
bool reference(std::string_view in, std::string* out, bool* cut) {
  *cut = false;
  if (in.empty()) return false;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  bool ok = false;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (out->size() >= kOutLimit) {
      *cut = true;
      break;
    }
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) {
        ok = true;
        break;
      }
      inflateReset(&z);
      continue;
    }
    if (r != Z_OK) break;  // a refusal, or the input ended inside a member
  }
  inflateEnd(&z);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kez::fuzz::Cursor cur(data, size);
  (void)cur.byte();
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(cur.part());
  std::string name(cur.part());
  std::string stream(cur.rest());

  std::string got;
  kez::Error err;
  bool ok = false;
  kez::fuzz::PieceReader in(stream, pieces);
  auto r = kez::GzipReader::open(in, 4096);
  if (!r.ok()) {
    err = r.err;
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = r.value->read(buf, sizeof buf, &err);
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
      KEZ_FUZZ_CHECK(r.value->read(buf, sizeof buf, &again) < 0 && again.str() == err.str());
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

  // The writer: the input's own bytes, under its name when that can be
  // stored.
  kez::test::StringSink sink;
  auto w = kez::GzipWriter::create(sink, name, static_cast<uint32_t>(size), 4096);
  if (!w.ok()) return 0;
  KEZ_FUZZ_CHECK(!w.value->write(stream));
  KEZ_FUZZ_CHECK(!w.value->close());
  kez::fuzz::PieceReader again(sink.data, pieces);
  auto back = kez::GzipReader::open(again, 4096);
  KEZ_FUZZ_CHECK(back.ok());
  std::string round;
  char buf[4096];
  for (;;) {
    kez::Error e;
    ssize_t n = back.value->read(buf, sizeof buf, &e);
    KEZ_FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    round.append(buf, static_cast<size_t>(n));
  }
  KEZ_FUZZ_CHECK(round == stream);
  std::string ref;
  KEZ_FUZZ_CHECK(reference(sink.data, &ref, &cut) && ref == stream);
  return 0;
}
