// Fuzz target for the copying loops of head and tail: any input, count and
// block size must never crash, hang or read out of bounds, and each loop
// writes exactly the part a plain reading of the whole text gives, whether the
// input comes through a reader that hands out odd-sized pieces or, for tail,
// through the descriptor of a regular file it may seek in (over 256 KiB). A
// read error leaves the last-part modes with nothing written and the
// first-part modes with a prefix of the answer; after a tail over a file the
// file's offset is at its end.
//
// Input: one byte of flags (bits 0-1: head -n, head -c, tail -n, tail -c;
// bit 2: "+COUNT" (from the start); bit 3: tail through a file descriptor;
// bit 4: a read error part-way), a byte of head's block size, four bytes of
// count, two bytes of repetitions (the text is repeated to reach tail's block
// sizes), the reader's piece sizes up to the first NUL byte, then the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/head_tail_fuzz && ./build-fuzz/head_tail_fuzz \
//     -max_total_time=300 build-fuzz/corpus/head_tail_fuzz fuzz/corpus/head_tail_fuzz
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/input.h"
#include "frame/output.h"
#include "fuzz/fuzz_fixture.h"
#include "text/head_tail.h"

namespace {

// The position just after the k-th newline (k >= 1), or npos.
size_t afterNewline(std::string_view s, int64_t k) {
  size_t pos = 0;
  for (int64_t i = 0; i < k; ++i) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    pos = nl + 1;
  }
  return pos;
}

std::string reference(int mode, bool fromStart, int64_t count, std::string_view s) {
  switch (mode) {
    case 0: {
      if (count <= 0) return "";
      size_t end = afterNewline(s, count);
      return std::string(s.substr(0, end));
    }
    case 1:
      return count <= 0 ? ""
                        : std::string(
                              s.substr(0, static_cast<size_t>(std::min<int64_t>(count, s.size()))));
    case 2: {
      if (fromStart) {
        if (count <= 1) return std::string(s);
        size_t start = afterNewline(s, count - 1);
        return start == std::string_view::npos ? "" : std::string(s.substr(start));
      }
      if (count == 0) return "";
      std::string_view body = s;
      if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      size_t start = 0, end = body.size();
      for (int64_t k = 0; k < count; ++k) {
        size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
        if (nl == std::string_view::npos) {
          start = 0;
          break;
        }
        start = nl + 1;
        end = nl;
      }
      return std::string(s.substr(start));
    }
    default: {
      if (fromStart) {
        if (count <= 1) return std::string(s);
        size_t skip = static_cast<size_t>(std::min<int64_t>(count - 1, s.size()));
        return std::string(s.substr(skip));
      }
      size_t keep = static_cast<size_t>(std::min<int64_t>(count, s.size()));
      return std::string(s.substr(s.size() - keep));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile source, sink;
  if (size < 8) return 0;
  uint8_t flags = data[0];
  size_t blockSize = data[1] == 0 ? 4096 : data[1];
  uint32_t rawCount;
  uint16_t repeat;
  memcpy(&rawCount, data + 2, 4);
  memcpy(&repeat, data + 6, 2);
  kez::fuzz::Cursor in(data + 8, size - 8);
  std::string_view pieces = in.part();
  std::string_view unit = in.rest();
  if (pieces.size() > 16 || unit.size() > 4096) return 0;
  std::vector<size_t> sizes = kez::fuzz::pieceSizes(pieces);
  // At most 320 KiB (past tail's seek threshold of 256 KiB), and at most about 4096 reads: tail -c
  // keeps a 32 KiB block for every read, however little it returned (lastBytesOfStream in
  // text/head_tail.cc), so many one-byte reads would take gigabytes.
  size_t limit = 320 * 1024;
  if (!sizes.empty()) {
    size_t sum = 0;
    for (size_t z : sizes) sum += z;
    limit = std::min(limit, 4096 * sum / sizes.size());
  }
  size_t copies = 1 + repeat % 512;
  if (unit.size() * copies > limit) copies = std::max<size_t>(1, limit / (unit.size() + 1));
  std::string text;
  text.reserve(unit.size() * copies);
  for (size_t i = 0; i < copies; ++i) text.append(unit);

  const int mode = flags & 3;
  const bool fromStart = flags & 4, viaFile = (flags & 8) && mode >= 2, failing = flags & 16;
  // Mostly small counts; the top bit asks for one near the end of the range.
  int64_t count = (rawCount & 0x80000000u) ? INT64_MAX - (rawCount & 0xff) : rawCount % 100000;
  size_t failAt = failing && !viaFile ? text.size() / 2 : SIZE_MAX;

  sink.reset();
  kez::Error err;
  {
    kez::Writer out(sink.fd(), 4096);
    kez::fuzz::PieceReader reader(text, sizes, failAt);
    kez::Input file;
    kez::Reader* r = &reader;
    int fd = -1;
    if (viaFile) {
      source.fill(text);
      file = kez::Input(source.fd(), "source", false);
      r = &file;
      fd = source.fd();
    }
    switch (mode) {
      case 0: err = kez::emitFirstLines(out, *r, count, blockSize); break;
      case 1: err = kez::emitFirstBytes(out, *r, count, blockSize); break;
      case 2: err = kez::emitLastLines(out, *r, count, fromStart, fd); break;
      default: err = kez::emitLastBytes(out, *r, count, fromStart, fd); break;
    }
    KEZ_FUZZ_CHECK(!out.flush());
  }
  std::string got = sink.take();
  std::string want = reference(mode, fromStart, count, text);
  if (!err) {
    KEZ_FUZZ_CHECK(got == want);
    if (viaFile) KEZ_FUZZ_CHECK(lseek(source.fd(), 0, SEEK_CUR) == static_cast<off_t>(text.size()));
    return 0;
  }
  // Only an injected read error may happen.
  KEZ_FUZZ_CHECK(failAt != SIZE_MAX);
  KEZ_FUZZ_CHECK(err.str() == "injected read error");
  if (mode >= 2 && !fromStart) {
    KEZ_FUZZ_CHECK(got.empty());
  } else {
    KEZ_FUZZ_CHECK(want.compare(0, got.size(), got) == 0);
  }
  return 0;
}
