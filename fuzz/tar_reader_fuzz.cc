// Fuzz target for the tar reader (archive/tar_format.h), the first thing a
// hostile archive meets in tar -t and tar -x. Input handed out in odd-sized
// pieces must never make it crash, hang or read out of bounds, and:
//   - every header it yields came from at least one block of the input, and
//     the member data it hands out never exceeds the input;
//   - after the end or an error it yields nothing more;
//   - every header it yields, written again by the tar writer (when the
//     writer can encode it), reads back with the same fields and data.
//
// Input: one byte of flags (bit 0: read each member's data, else skip it),
// the reader's piece sizes up to the first NUL byte, then the archive.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/tar_reader_fuzz && ./build-fuzz/tar_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/tar_reader_fuzz fuzz/corpus/tar_reader_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/tar_format.h"
#include "fuzz/fuzz_fixture.h"

namespace {

struct Member {
  kez::TarHeader h;
  std::string data;
};

bool readAll(kez::TarReader& r, std::string* out, size_t limit) {
  char buf[4096];
  kez::Error err;
  for (;;) {
    ssize_t n = r.read(buf, sizeof buf, &err);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    KEZ_FUZZ_CHECK(out->size() <= limit);
  }
}

int64_t rounded(const struct timespec& t) {
  int64_t s = t.tv_sec;
  return s + (t.tv_nsec >= 500000000 && s < INT64_MAX ? 1 : 0);
}

// The writer's copy of a member must read back as the member.
void checkRewrite(const Member& m) {
  kez::test::StringSink sink;
  kez::TarWriter w(sink, 4096);
  if (w.writeHeader(m.h)) return;  // not every header can be encoded
  bool headerOnly = kez::tarHeaderOnly(m.h.typeflag);
  KEZ_FUZZ_CHECK(!w.write(headerOnly ? std::string() : m.data));
  KEZ_FUZZ_CHECK(!w.close());
  kez::fuzz::PieceReader in(sink.data, {});
  kez::TarReader r(in, 4096);
  kez::TarHeader h;
  kez::Error err;
  KEZ_FUZZ_CHECK(r.next(&h, &err));
  std::string data;
  KEZ_FUZZ_CHECK(readAll(r, &data, sink.data.size()));
  KEZ_FUZZ_CHECK(h.typeflag == m.h.typeflag);
  KEZ_FUZZ_CHECK(h.name == m.h.name && h.linkname == m.h.linkname);
  KEZ_FUZZ_CHECK(h.uname == m.h.uname && h.gname == m.h.gname);
  KEZ_FUZZ_CHECK(h.mode == m.h.mode && h.uid == m.h.uid && h.gid == m.h.gid);
  KEZ_FUZZ_CHECK(h.mtime.tv_sec == rounded(m.h.mtime) && h.mtime.tv_nsec == 0);
  if (m.h.typeflag == '3' || m.h.typeflag == '4')
    KEZ_FUZZ_CHECK(h.devmajor == m.h.devmajor && h.devminor == m.h.devminor);
  if (!headerOnly) KEZ_FUZZ_CHECK(h.size == m.h.size && data == m.data);
  KEZ_FUZZ_CHECK(!r.next(&h, &err) && !err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  kez::fuzz::Cursor cur(data, size);
  bool readData = cur.byte() & 1;
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(cur.part());
  std::string archive(cur.rest());
  kez::fuzz::PieceReader in(archive, pieces);
  // A small buffer: reads of member data then also go straight through.
  kez::TarReader r(in, 2048);

  std::vector<Member> members;
  kez::TarHeader h;
  kez::Error err;
  size_t dataBytes = 0;
  bool dataFailed = false;
  while (r.next(&h, &err)) {
    KEZ_FUZZ_CHECK(members.size() < archive.size() / kez::kTarBlock);
    KEZ_FUZZ_CHECK(h.name.find('\0') == std::string::npos);
    KEZ_FUZZ_CHECK(h.linkname.find('\0') == std::string::npos);
    KEZ_FUZZ_CHECK(h.size >= 0);
    Member m{h, {}};
    if (readData && !readAll(r, &m.data, archive.size())) {
      dataFailed = true;
      break;
    }
    dataBytes += m.data.size();
    KEZ_FUZZ_CHECK(dataBytes <= archive.size());
    members.push_back(std::move(m));
  }
  // Finished or failed, it stays so.
  kez::Error again;
  KEZ_FUZZ_CHECK(!r.next(&h, &again));
  if (!dataFailed) KEZ_FUZZ_CHECK(again.str() == err.str());
  if (readData) {
    for (const Member& m : members) checkRewrite(m);
  }
  return 0;
}
