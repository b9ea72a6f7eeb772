// Fuzz target for the gzip stream reader and writer (archive/gzip_stream.h),
// which gunzip and tar -z put between a hostile file and everything else.
// Input handed out in odd-sized pieces must never make the reader crash,
// hang or read out of bounds, and:
//   - it accepts exactly the streams zlib's own gzip decoding accepts
//     (member after member to the end of the input, zero bytes after the
//     last member taken as padding), with the same bytes;
//   - when it refuses, what it handed over before is a beginning of zlib's
//     bytes and holds every byte of the members zlib found whole;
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

#include "archive/archive_fixture.h"
#include "archive/gzip_stream.h"
#include "fuzz/fuzz_fixture.h"

namespace {

// Decompressed output is cut here: a small input can expand a thousandfold.
constexpr size_t kOutLimit = 1 << 20;

// zlib's gzip decoding of every member in turn, up to zero bytes that end
// the input; false when it refuses. *cut is set when the output limit
// stopped it; *whole (when given) is the size of the output of the members
// that ended with a sound trailer.
bool reference(std::string_view in, std::string* out, bool* cut, size_t* whole = nullptr) {
  *cut = false;
  if (whole) *whole = 0;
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
      if (whole) *whole = out->size();
      std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (rest.find_first_not_of('\0') == std::string_view::npos) {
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

  kez::fuzz::Drained got;
  kez::fuzz::PieceReader in(stream, pieces);
  auto r = kez::GzipReader::open(in, 4096);
  if (!r.ok())
    got.err = r.err.str();
  else
    got = kez::fuzz::drain(*r.value, {.outLimit = kOutLimit, .errorRepeats = true});

  std::string want;
  bool cut;
  size_t whole;
  bool refOk = reference(stream, &want, &cut, &whole);
  if (!cut && !got.stopped) {
    KEZ_FUZZ_CHECK(got.ended == refOk);
    if (got.ended) KEZ_FUZZ_CHECK(got.data == want);
    if (!got.ended && r.ok())
      KEZ_FUZZ_CHECK(want.starts_with(got.data) && got.data.size() >= whole);
  }

  // The writer: the input's own bytes, under its name when that can be
  // stored.
  kez::test::StringSink sink;
  auto w = kez::GzipWriter::create(sink, name, static_cast<uint32_t>(size), 4096);
  if (!w.ok()) return 0;
  kez::fuzz::feedAndClose(*w.value, stream, {}, 1);
  kez::fuzz::PieceReader again(sink.data, pieces);
  auto back = kez::GzipReader::open(again, 4096);
  KEZ_FUZZ_CHECK(back.ok());
  kez::fuzz::Drained round = kez::fuzz::drain(*back.value, {});
  KEZ_FUZZ_CHECK(round.ended && round.data == stream);
  std::string ref;
  KEZ_FUZZ_CHECK(reference(sink.data, &ref, &cut) && ref == stream);
  return 0;
}
