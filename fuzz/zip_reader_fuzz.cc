// Fuzz target for the ZIP reader (archive/zip_format.h) and unzip's
// extraction over it: the end records and zip64 records, the central
// directory, extra fields, local headers and entry data of a hostile
// archive must never make it crash, hang, read out of bounds or allocate
// from a declared size, and:
//   - an entry's data stream yields at most its declared size, and exactly
//     that when it ends without error;
//   - a Deflate entry's stream, read in pieces, gives what one inflate over
//     its whole compressed data gives: every byte of the declared size when
//     that inflate made them all without fault and with the recorded
//     CRC-32, and never anything else;
//   - the entries read, written again by the writer, read back with the
//     same names, modes and data;
//   - extraction creates nothing outside its destination;
//   - the directories kept from one member to the next change nothing: with
//     a look-up per member forced, the same tree and the same error.
//
// Input: one byte of flags (bit 0: extract, for archives up to 16 KiB; bits
// 1 and 2: the size of the pieces the entries are read in), then the
// archive.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/zip_reader_fuzz && ./build-fuzz/zip_reader_fuzz \
//     -max_total_time=300 build-fuzz/corpus/zip_reader_fuzz fuzz/corpus/zip_reader_fuzz
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/archive_safety.h"
#include "archive/zip.h"
#include "archive/zip_format.h"
#include "fuzz/fuzz_fixture.h"

namespace {

// Data read per input at most, so that a small Deflate stream that claims
// gigabytes costs no more than this.
constexpr size_t kReadBudget = 4 << 20;

constexpr size_t kPieces[] = {8192, 13, 4099, 65536};

struct Item {
  kez::ZipEntry entry;
  std::string data;
  bool complete = false;
};

uint32_t le(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// One inflate over an entry's whole compressed data (found through its
// local header) with room for exactly its declared size; *clean says it
// ended without a fault in the data.
std::string oneShotInflate(std::string_view archive, const kez::ZipEntry& e, bool* clean) {
  *clean = false;
  if (e.localOffset > archive.size() || archive.size() - e.localOffset < 30) return {};
  uint64_t start =
      e.localOffset + 30 + le(archive, e.localOffset + 26, 2) + le(archive, e.localOffset + 28, 2);
  if (start > archive.size() || e.compressedSize > archive.size() - start) return {};
  std::string out(e.size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + start));
  z.avail_in = static_cast<uInt>(e.compressedSize);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = inflate(&z, Z_FINISH);
  *clean = r == Z_STREAM_END || r == Z_BUF_ERROR;
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::vector<Item> readEntries(std::string_view archive, size_t piece = 8192) {
  std::vector<Item> items;
  kez::ZipMemorySource src(archive);
  kez::Result<std::unique_ptr<kez::ZipReader>> zr = kez::ZipReader::open(src);
  if (!zr.ok()) return items;
  // Small pieces cost a call each: they read less.
  size_t budget = std::min(kReadBudget, piece * 8192);
  for (;;) {
    Item it;
    kez::Result<bool> more = zr.value->next(&it.entry);
    if (!more.ok() || !more.value) break;
    KEZ_FUZZ_CHECK(!it.entry.name.empty() && it.entry.name.find('\0') == std::string::npos);
    kez::Result<std::unique_ptr<kez::ZipEntryReader>> r = zr.value->openEntry(it.entry);
    if (r.ok()) {
      const bool inBudget = it.entry.size < budget;
      static char buf[65536];
      for (;;) {
        kez::Error err;
        ssize_t n = r.value->read(buf, std::min(piece, budget), &err);
        if (n < 0 || budget == 0) break;
        if (n == 0) {
          it.complete = true;
          break;
        }
        budget -= static_cast<size_t>(n);
        it.data.append(buf, static_cast<size_t>(n));
        KEZ_FUZZ_CHECK(it.data.size() <= it.entry.size);
      }
      if (it.complete) KEZ_FUZZ_CHECK(it.data.size() == it.entry.size);
      if (it.entry.method == kez::kZipDeflate && inBudget) {
        bool clean;
        std::string whole = oneShotInflate(archive, it.entry, &clean);
        KEZ_FUZZ_CHECK(whole.compare(0, it.data.size(), it.data) == 0);
        if (clean && whole.size() == it.entry.size &&
            crc32(0, reinterpret_cast<const Bytef*>(whole.data()),
                  static_cast<uInt>(whole.size())) == it.entry.crc)
          KEZ_FUZZ_CHECK(it.complete);
      }
    }
    items.push_back(std::move(it));
  }
  return items;
}

// What was read completely, written and read again, is the same.
void checkRewrite(const std::vector<Item>& items) {
  kez::test::StringSink sink;
  std::vector<const Item*> kept;
  {
    kez::ZipWriter zw(sink);
    for (const Item& it : items) {
      if (!it.complete || it.entry.name.size() > 0xffff) continue;
      bool dir = S_ISDIR(it.entry.mode);
      if (dir && !it.data.empty()) continue;
      kez::ZipFileHeader h;
      h.name = it.entry.name;
      h.mode = it.entry.mode;
      h.modified = it.entry.modified.tv_sec;
      KEZ_FUZZ_CHECK(!zw.create(h));
      if (!dir) KEZ_FUZZ_CHECK(!zw.write(it.data));
      kept.push_back(&it);
    }
    KEZ_FUZZ_CHECK(!zw.close());
  }
  std::vector<Item> back = readEntries(sink.data);
  KEZ_FUZZ_CHECK(back.size() == kept.size());
  for (size_t i = 0; i < back.size(); ++i) {
    KEZ_FUZZ_CHECK(back[i].complete);
    KEZ_FUZZ_CHECK(back[i].entry.name == kept[i]->entry.name);
    KEZ_FUZZ_CHECK(back[i].entry.mode == (kept[i]->entry.mode & 0xffff));
    KEZ_FUZZ_CHECK(back[i].data == kept[i]->data);
  }
}

// A private directory for the destinations under TMPDIR (the seed run's
// own), removed again at exit (every run removes what it extracted).
char rootDir[4096];

const std::string& root() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    const int n = snprintf(rootDir, sizeof rootDir, "%s/kez-zip-fuzz-XXXXXX",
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
  const uint8_t flags = c.byte();
  bool extract = flags & 1;
  std::string_view archive = c.rest();
  checkRewrite(readEntries(archive, kPieces[flags >> 1 & 3]));
  // Extraction writes what Deflate makes of the input, up to about a
  // thousand times its size: small inputs keep that small.
  if (!extract || archive.size() > 16 * 1024) return 0;

  kez::fuzz::MemFile listing;
  kez::Writer out(listing.fd());
  kez::UnzipOptions o;
  o.directory = root() + "/d";
  kez::ZipMemorySource src(archive);
  kez::Error err = kez::runUnzipFrom(src, o, out);
  KEZ_FUZZ_CHECK(!out.flush());
  // The destination is made only once the archive has opened.
  std::string made = kez::test::dirListing(root());
  KEZ_FUZZ_CHECK(made == "d" || made.empty());
  // The directories kept from one member to the next change nothing: a
  // look-up per member, into the same destination made anew, makes the
  // same tree and the same error.
  const std::string tree = kez::test::treeSnapshot(o.directory, false);
  std::error_code ec;
  std::filesystem::remove_all(o.directory, ec);
  KEZ_FUZZ_CHECK(!ec);
  kez::ZipMemorySource again(archive);
  kez::forceMemberDirectoryLookups(true);
  kez::Error plainErr = kez::runUnzipFrom(again, o, out);
  kez::forceMemberDirectoryLookups(false);
  KEZ_FUZZ_CHECK(plainErr.str() == err.str());
  KEZ_FUZZ_CHECK(kez::test::treeSnapshot(o.directory, false) == tree);
  std::filesystem::remove_all(o.directory, ec);
  KEZ_FUZZ_CHECK(!ec);
  return 0;
}
