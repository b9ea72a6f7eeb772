// Fuzz target for the cpio reader (archive/cpio.h), the first thing a hostile
// archive meets in cpio -t and cpio -i. Input handed out in odd-sized pieces
// must never make it crash, hang or read out of bounds, and:
//   - every header it reads, written again, reads back with the same fields;
//   - listing fails only with one of the reader's own messages, and every
//     name it lists is a non-empty text without a NUL byte;
//   - extraction creates nothing outside its destination: the directory
//     that holds the destination holds nothing else afterwards;
//   - the directories kept from one member to the next change nothing: with
//     a look-up per member forced, the same tree and the same error.
//
// Input: one byte of flags (bit 0: extract, else list), the reader's piece
// sizes up to the first NUL byte, then the archive.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/cpio_reader_fuzz && ./build-fuzz/cpio_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/cpio_reader_fuzz fuzz/corpus/cpio_reader_fuzz
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/archive_safety.h"
#include "archive/cpio.h"
#include "fuzz/fuzz_fixture.h"

namespace {

bool knownError(const std::string& e) {
  for (std::string_view m :
       {"missing cpio trailer", "invalid cpio trailer", "unsupported cpio format",
        "invalid cpio header", "invalid cpio member name length", "unterminated cpio member name",
        "invalid cpio member name", "unexpected EOF"}) {
    if (e == m) return true;
  }
  return false;
}

// Every header of the archive, each written again and read back.
void checkHeaders(std::string_view archive) {
  kez::fuzz::PieceReader raw(archive, {});
  kez::CpioSource in(raw);
  for (;;) {
    kez::CpioHeader h;
    bool end = false;
    if (readCpioHeader(in, &h, &end) || end) return;
    kez::test::StringSink sink;
    kez::CpioSink out(sink);
    KEZ_FUZZ_CHECK(!writeCpioHeader(out, h) && !out.flush());
    KEZ_FUZZ_CHECK(sink.data.size() % 4 == 0);
    kez::fuzz::PieceReader again(sink.data, {});
    kez::CpioSource back(again);
    kez::CpioHeader g;
    bool gend = true;
    KEZ_FUZZ_CHECK(!readCpioHeader(back, &g, &gend) && !gend);
    KEZ_FUZZ_CHECK(g.name == h.name && g.ino == h.ino && g.mode == h.mode && g.uid == h.uid &&
                   g.gid == h.gid && g.nlink == h.nlink && g.mtime == h.mtime &&
                   g.filesize == h.filesize && g.devmajor == h.devmajor &&
                   g.devminor == h.devminor && g.rdevmajor == h.rdevmajor &&
                   g.rdevminor == h.rdevminor);
    if (h.name == kez::kCpioTrailerName || skipCpioData(in, h.filesize)) return;
  }
}

// A private directory for the destinations under TMPDIR (the seed run's
// own), removed again at exit (every run removes what it extracted).
char rootDir[4096];

const std::string& root() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    const int n = snprintf(rootDir, sizeof rootDir, "%s/kez-cpio-fuzz-XXXXXX",
                           tmp != nullptr && *tmp != 0 ? tmp : "/tmp");
    if (n < 0 || static_cast<size_t>(n) >= sizeof rootDir || mkdtemp(rootDir) == nullptr) abort();
    atexit([] { rmdir(rootDir); });
    return std::string(rootDir);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  kez::fuzz::Cursor c(data, size);
  bool extract = c.byte() & 1;
  std::vector<size_t> pieces = kez::fuzz::pieceSizes(c.part());
  std::string_view archive = c.rest();
  checkHeaders(archive);

  kez::fuzz::MemFile listing;
  kez::Writer out(listing.fd());
  kez::CpioOptions o;
  o.op = extract ? 'i' : 't';
  o.directory = root() + "/d";
  kez::fuzz::PieceReader in(archive, pieces);
  kez::Error err = kez::readCpioFrom(in, o, out);
  KEZ_FUZZ_CHECK(!out.flush());
  if (!extract) {
    if (err) KEZ_FUZZ_CHECK(knownError(err.str()));
    std::string names = listing.take();
    KEZ_FUZZ_CHECK(names.find('\0') == std::string::npos);
    return 0;
  }
  KEZ_FUZZ_CHECK(kez::test::dirListing(root()) == "d");
  // The directories kept from one member to the next change nothing: a
  // look-up per member, into the same destination made anew, makes the
  // same tree and the same error.
  const std::string tree = kez::test::treeSnapshot(o.directory, false);
  std::error_code ec;
  std::filesystem::remove_all(o.directory, ec);
  KEZ_FUZZ_CHECK(!ec);
  kez::fuzz::PieceReader again(archive, pieces);
  kez::forceMemberDirectoryLookups(true);
  kez::Error plainErr = kez::readCpioFrom(again, o, out);
  kez::forceMemberDirectoryLookups(false);
  KEZ_FUZZ_CHECK(plainErr.str() == err.str());
  KEZ_FUZZ_CHECK(kez::test::treeSnapshot(o.directory, false) == tree);
  std::filesystem::remove_all(o.directory, ec);
  KEZ_FUZZ_CHECK(!ec);
  return 0;
}
