#include "archive/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_fixture.h"
#include "archive/zip_format.h"
#include "frame/quote.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// The raw Deflate stream of data, as a one-shot compression makes it.
std::string rawDeflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION,
                       int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An entry of a hand-made archive, with the fields a hostile or foreign
// archive may set.
struct RawEntry {
  std::string name;
  std::string data;
  uint8_t creator = 3;
  uint32_t external = 0100644u << 16;
  int64_t crc = -1;  // -1: the data's own
  int at = -1;       // the central record points at this entry's local header, -1: its own
  const char* localName = nullptr;  // nullptr: the name
  uint32_t grow = 0;                // added to the central sizes
  uint32_t dos = 0x00210000;        // MS-DOS date and time, 1980-01-01 00:00
  uint16_t method = kZipStore;      // Deflate: the data compressed at level
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  // CRC-32 and sizes follow the data in a descriptor, the local header
  // holds zeros.
  bool descriptor = false;
  uint32_t cut = 0;  // compressed bytes left out at the end
};

// A plain archive without extra fields, as other systems write them.
std::string rawZip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    std::string localName = e.localName ? e.localName : e.name;
    uint32_t crc =
        e.crc >= 0 ? static_cast<uint32_t>(e.crc)
                   : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                 static_cast<uInt>(e.data.size())));
    std::string packed = e.method == kZipDeflate ? rawDeflate(e.data, e.level, e.strategy) : e.data;
    packed.resize(packed.size() - std::min<size_t>(packed.size(), e.cut));
    uint32_t packedSize = static_cast<uint32_t>(packed.size());
    uint32_t size = static_cast<uint32_t>(e.data.size());
    uint16_t flags = e.descriptor ? 0x0008 : 0;
    offsets.push_back(static_cast<uint32_t>(out.size()));
    uint32_t offset = e.at >= 0 ? offsets[static_cast<size_t>(e.at)] : offsets.back();
    const uint16_t needed = e.method == kZipDeflate ? 20 : 10;
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put32(out, e.dos);
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : packedSize);
    put32(out, e.descriptor ? 0 : size);
    put16(out, static_cast<uint16_t>(localName.size()));
    put16(out, 0);
    out += localName + packed;
    if (e.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, packedSize);
      put32(out, size);
    }
    put32(central, 0x02014b50);
    put16(central, static_cast<uint16_t>(e.creator << 8 | 20));
    put16(central, needed);
    put16(central, flags);
    put16(central, e.method);
    put32(central, e.dos);
    put32(central, crc);
    put32(central, packedSize + e.grow);
    put32(central, size + e.grow);
    put16(central, static_cast<uint16_t>(e.name.size()));
    put32(central, 0);  // extra and comment lengths
    put32(central, 0);  // disk and internal attributes
    put32(central, e.external);
    put32(central, offset);
    central += e.name;
  }
  uint32_t cdStart = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cdStart);
  put16(out, 0);
  return out;
}

// Names, modes and data of every entry, read in-process.
struct ReadBack {
  std::vector<ZipEntry> entries;
  std::vector<std::string> data;
  Error err;
};

ReadBack readAll(std::string_view archive) {
  ReadBack rb;
  ZipMemorySource src(archive);
  Result<std::unique_ptr<ZipReader>> zr = ZipReader::open(src);
  if (!zr.ok()) {
    rb.err = zr.err;
    return rb;
  }
  for (;;) {
    ZipEntry e;
    Result<bool> more = zr.value->next(&e);
    if (!more.ok()) rb.err = more.err;
    if (!more.ok() || !more.value) return rb;
    std::string data;
    if (!S_ISDIR(e.mode)) {
      Result<std::unique_ptr<ZipEntryReader>> r = zr.value->openEntry(e);
      if (!r.ok()) {
        rb.err = r.err;
        return rb;
      }
      char buf[7000];
      Error err;
      ssize_t n;
      while ((n = r.value->read(buf, sizeof buf, &err)) > 0) data.append(buf, n);
      if (n < 0) {
        rb.err = err;
        return rb;
      }
    }
    rb.entries.push_back(e);
    rb.data.push_back(data);
  }
}

class ZipTest : public CliTest {
 protected:
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
};

CLI_TEST_F(ZipTest, Options) {
  makeDir("d");
  writeFile("d/f", "hi");
  checkCases({
      {{"zip", "x.zip"}, "", "", "zip: expected ARCHIVE and at least one file\n", 1},
      {{"zip"}, "", "", "zip: expected ARCHIVE and at least one file\n", 1},
      {{"zip", "-r0", "x.zip", "d"}, "", "", "zip: unsupported option \"-r0\"\n", 1},
      {{"zip", "-", "x.zip", "d"}, "", "", "zip: unsupported option \"-\"\n", 1},
      {{"zip", "--store=1", "x.zip", "d"}, "", "", "zip: unsupported option \"--store=1\"\n", 1},
      {{"zip", "-q", "x.zip", "d"}, "", "", "zip: unsupported option \"-q\"\n", 1},
      {{"zip", "d/x.zip", "d"},
       "",
       "",
       "zip: archive output \"d/x.zip\" is inside input directory \"d\"\n",
       1},
      {{"zip", "x.zip", "missing"}, "", "", "zip: lstat missing: no such file or directory\n", 1},
      {{"unzip"}, "", "", "unzip: a regular archive file is required\n", 1},
      {{"unzip", "-"}, "", "", "unzip: unsupported option \"-\"\n", 1},
      {{"unzip", "-x", "a.zip"}, "", "", "unzip: unsupported option \"-x\"\n", 1},
      {{"unzip", "-ld", "a.zip"}, "", "", "unzip: unsupported option \"-ld\"\n", 1},
      {{"unzip", "--", "-"}, "", "", "unzip: a regular archive file is required\n", 1},
      {{"unzip", "--"}, "", "", "unzip: missing archive\n", 1},
      {{"unzip", "x.zip", "-d"}, "", "", "unzip: option -d requires an argument\n", 1},
      {{"unzip", "d"}, "", "", "unzip: a regular archive file is required\n", 1},
      {{"unzip", "d/f"}, "", "", "unzip: zip: not a valid zip file\n", 1},
  });
}

// A tree through kez zip and kez unzip: names in order, content, modes,
// times and links survive; the machine's unzip accepts the archive; the
// same tree gives the same bytes again.
CLI_TEST_F(ZipTest, RoundTrip) {
  std::mt19937 rng(7);
  std::string big(300 * 1024 + 17, '\0');
  for (char& c : big) c = static_cast<char>(rng() % 7);
  makeDir("t/sub");
  writeFile("t/sub/big", big);
  writeFile("t/b", "");
  writeFile("t/a", "text\n", 04755);
  writeFile("t/ro", "r", 0444);
  ASSERT_EQ(symlink("sub/big", path("t/l").c_str()), 0);
  writeFile("t/\xc3\xa9", "utf8");
  setMtime("t/a", 1600000001);  // odd: beyond the MS-DOS form
  for (const char* flag : {"-r", "--store"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args = {"zip", "-r", "x.zip", "t"};
    if (std::string(flag) != "-r") args.insert(args.begin() + 1, flag);
    ASSERT_EQ(kez(args).status, 0);
    std::string first = readFile("x.zip");
    ASSERT_EQ(sh("rm x.zip").status, 0);
    ASSERT_EQ(kez(args).status, 0);
    EXPECT_EQ(readFile("x.zip"), first) << "not deterministic";

    ReadBack rb = readAll(first);
    ASSERT_FALSE(rb.err) << rb.err.str();
    std::string names;
    for (const ZipEntry& e : rb.entries) names.append(e.name).append(" ");
    EXPECT_EQ(names, "t/ t/a t/b t/l t/ro t/sub/ t/sub/big t/\xc3\xa9 ");
    EXPECT_EQ(rb.entries[1].mode, 0104755u);
    EXPECT_EQ(rb.entries[1].creator, kZipUnix);
    EXPECT_EQ(rb.entries[1].modified.tv_sec, 1600000001);
    EXPECT_EQ(rb.entries[3].mode & S_IFMT, unsigned{S_IFLNK});
    EXPECT_EQ(rb.entries[3].method, kZipStore);
    EXPECT_EQ(rb.entries[4].external & 0xff, 0x01u);  // MS-DOS read-only
    EXPECT_EQ(rb.entries[5].external & 0xff, 0x10u);  // MS-DOS directory

    if (have("unzip")) {
      RunResult t = sh("unzip -tq x.zip");
      EXPECT_EQ(t.status, 0) << t;
    }
    ASSERT_EQ(sh("rm -rf o").status, 0);
    RunResult r = kez({"unzip", "-d", "o", "x.zip"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(readFile("o/t/sub/big"), big);
    EXPECT_EQ(readFile("o/t/\xc3\xa9"), "utf8");
    EXPECT_EQ(modeOf("o/t/a"), 0755u);
    EXPECT_EQ(modeOf("o/t/ro"), 0444u);
    EXPECT_EQ(info("o/t/a").st_mtime, 1600000001);
    EXPECT_EQ(linkText("o/t/l"), "sub/big");
    EXPECT_EQ(readFile("o/t/b"), "");
  }
}

// The UTF-8 flag (0x800) in the local and the central header only for a
// name that is valid UTF-8 and not plain ASCII; the machine's unzip takes
// each archive.
CLI_TEST_F(ZipTest, Utf8FlagOnlyForNamesThatNeedIt) {
  struct Row {
    std::string name;
    bool flag;
  };
  const Row rows[] = {
      {"plain.txt", false},
      {"caf\xc3\xa9", true},                   // UTF-8
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true},  // three and four bytes
      {"\xef\xbf\xbd", true},                  // U+FFFD itself is valid
      {"caf\xe9", false},                      // ISO 8859-1
      {"a\xc3", false},                        // cut short
      {"\xc0\xaf", false},                     // overlong
      {"\xed\xa0\x80", false},                 // a surrogate
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(quote(r.name));
    const std::string sub = "r" + std::to_string(n++);
    makeDir(sub);
    writeFile(sub + "/" + r.name, "data\n");
    test::RunOptions o;
    o.cwd = path(sub);
    ASSERT_EQ(kez({"zip", "x.zip", r.name}, o), (RunResult{"", "", 0}));
    std::string zip = readFile(sub + "/x.zip");
    ASSERT_GE(zip.size(), 30u);
    ASSERT_EQ(zip.substr(0, 4), "PK\x03\x04");
    const uint16_t local = static_cast<uint16_t>(static_cast<unsigned char>(zip[6]) |
                                                 static_cast<unsigned char>(zip[7]) << 8);
    EXPECT_EQ((local & 0x800) != 0, r.flag);
    ReadBack rb = readAll(zip);
    ASSERT_FALSE(rb.err) << rb.err.str();
    ASSERT_EQ(rb.entries.size(), 1u);
    EXPECT_TRUE(rb.entries[0].name == r.name);
    EXPECT_EQ((rb.entries[0].flags & 0x800) != 0, r.flag);
    if (have("unzip")) {
      RunResult t = sh("cd " + sub + " && unzip -tq x.zip");
      EXPECT_EQ(t.status, 0) << t;
    }
  }
}

CLI_TEST_F(ZipTest, Selection) {
  makeDir("d");
  writeFile("d/f", "hi");
  ASSERT_EQ(kez({"zip", "-r", "../y.zip", "."}, {.cwd = path("d")}).status, 0);
  ASSERT_EQ(kez({"zip", "x.zip", "d"}).status, 0);
  checkCases({
      {{"unzip", "-l", "y.zip"}, "", "./\nf\n", "", 0},
      {{"unzip", "-l", "x.zip"}, "", "d/\n", "", 0},
      {{"unzip", "-l", "y.zip", "f", "nope"}, "", "f\n", "", 0},
      {{"unzip", "y.zip", "nope"}, "", "", "", 0},
  });
  EXPECT_FALSE(exists("f"));
  RunResult r = kez({"unzip", "-d", "o", "y.zip", "--"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(readFile("o/f"), "hi");
}

// Archives as other systems and hostile writers make them.
CLI_TEST_F(ZipTest, ForeignAndHostile) {
  struct Row {
    std::vector<RawEntry> entries;
    std::string err;
    std::string check;  // a path below o and its expected mode, "" for none
    unsigned mode;
  };
  std::vector<Row> rows = {
      {{{"../x", "x"}}, "unzip: archive path escapes destination: \"../x\"\n", "", 0},
      {{{"l", "/etc", 3, 0120777u << 16}}, "unzip: unsafe absolute symbolic link \"l\"\n", "", 0},
      {{{"f", "data", 3, 0100644u << 16, 0x12345678}},
       "unzip: checksum mismatch for \"f\"\n",
       "f",
       0xffffffff},
      {{{"f", "", 3, 0100644u << 16, 1}}, "unzip: checksum mismatch for \"f\"\n", "f", 0xffffffff},
      {{{"p", "", 3, 0010644u << 16}}, "unzip: unsupported archive member type for \"p\"\n", "", 0},
      {{{"l", std::string(4097, 'a'), 3, 0120777u << 16}},
       "unzip: symbolic link target is too long for \"l\"\n",
       "l",
       0xffffffff},
      {{{"f", "x", 0, 0}}, "", "f", 0644},
      {{{"f", "x", 0, 1}}, "", "f", 0444},
      {{{"d/", "", 0, 0x10}}, "", "d", 0755},
      // A directory by its name alone, where no Unix mode was stored.
      {{{"d/", "", 0, 0}}, "", "d", 0755},
      {{{"d/", "", 0, 1}}, "", "d", 0555},
      {{{"d/", "", 14, 0x20}}, "", "d", 0755},
      {{{"d/", "", 5, 0}}, "", "d", 0755},
      {{{"d/", "", 3, 040700u << 16}}, "", "d", 0700},
      {{{"f", "x", 11, 0x20}}, "", "f", 0644},
      {{{"f", "x", 5, 0}}, "", "f", 0},
      {{{"f", "x", 19, 0100600u << 16}}, "", "f", 0600},
      // Shared or overlapping local data is refused before anything is made.
      {{{"ok", "x"}, {"a", "abc"}, {"a", "abc", 3, 0100644u << 16, -1, 1}},
       "unzip: overlapping entries in zip archive\n",
       "",
       0},
      {{{"ok", "x"}, {"a", "abc", 3, 0100644u << 16, -1, -1, nullptr, 2}},
       "unzip: overlapping entries in zip archive\n",
       "",
       0},
      {{{"ok", "x"}, {"a", "abc"}, {"b", "abc", 3, 0100644u << 16, -1, 1}},
       "unzip: zip: invalid local header for \"b\"\n",
       "",
       0},
      {{{"ok", "x"}, {"a", "abc", 3, 0100644u << 16, -1, -1, "b"}},
       "unzip: zip: invalid local header for \"a\"\n",
       "",
       0},
      {{{"ok", "x"}, {"a", "abc", 3, 0100644u << 16, -1, -1, "ab"}},
       "unzip: zip: invalid local header for \"a\"\n",
       "",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    ASSERT_EQ(sh("rm -rf o x.zip").status, 0);
    writeFile("x.zip", rawZip(row.entries));
    RunResult r = sh("umask 022; \"$0\" unzip -d o x.zip");
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.err.empty() ? 0 : 1);
    std::string target = "o/";
    target.append(row.check);
    if (!row.check.empty()) {
      EXPECT_EQ(modeOf(target), row.mode);
    }
    std::string others = "ls -A o | grep -v '^";
    others.append(row.check).append("$' | grep .");
    EXPECT_EQ(sh(others).out, "");
  }
  // Listing does not judge names.
  writeFile("x.zip", rawZip({{"../x", "x"}, {"/abs", "y"}}));
  checkCases({{{"unzip", "-l", "x.zip"}, "", "../x\n/abs\n", "", 0}});
}

// A recorded time is set as it is, the epoch included; an entry without
// any keeps the time of extraction.
CLI_TEST_F(ZipTest, RecordedTimes) {
  test::StringSink sink;
  {
    ZipWriter zw(sink);
    for (const auto& [name, t] : {std::pair{"epoch", 0}, std::pair{"later", 1600000000}}) {
      ZipFileHeader h;
      h.name = name;
      h.mode = S_IFREG | 0644;
      h.modified = t;
      ASSERT_FALSE(zw.create(h));
      ASSERT_FALSE(zw.write("x"));
    }
    ASSERT_FALSE(zw.close());
  }
  writeFile("t.zip", sink.data);
  writeFile("raw.zip",
            rawZip({{"dos", "x"}, {"none", "x", 3, 0100644u << 16, -1, -1, nullptr, 0, 0}}));
  ASSERT_EQ(kez({"unzip", "-d", "o", "t.zip"}), (RunResult{"", "", 0}));
  ASSERT_EQ(kez({"unzip", "-d", "o", "raw.zip"}), (RunResult{"", "", 0}));
  EXPECT_EQ(info("o/epoch").st_mtime, 0);
  EXPECT_EQ(info("o/later").st_mtime, 1600000000);
  EXPECT_EQ(info("o/dos").st_mtime, 315532800);
  EXPECT_GT(info("o/none").st_mtime, 1600000000);
}

// The machine's zip output, Deflate and Store, read by kez.
CLI_TEST_F(ZipTest, ReadsMachineArchives) {
  if (!have("zip")) GTEST_SKIP() << "no zip on this machine";
  std::string text;
  for (int i = 0; i < 5000; ++i) text.append("line ").append(std::to_string(i)).append("\n");
  makeDir("d/e");
  writeFile("d/e/t", text);
  writeFile("d/s", "short");
  for (const char* level : {"-6", "-0"}) {
    SCOPED_TRACE(level);
    std::string script = "rm -rf o m.zip; zip -qr ";
    script.append(level).append(" m.zip d");
    ASSERT_EQ(sh(script).status, 0);
    RunResult r = kez({"unzip", "-d", "o", "m.zip"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(readFile("o/d/e/t"), text);
    EXPECT_EQ(readFile("o/d/s"), "short");
  }
}

// Counts, sizes and offsets beyond the 16- and 32-bit fields.
CLI_TEST_F(ZipTest, Zip64) {
  test::StringSink sink;
  {
    ZipWriter zw(sink);
    for (int i = 0; i < 70000; ++i) {
      ZipFileHeader h;
      h.name.assign("d").append(std::to_string(i)).append("/");
      h.mode = S_IFDIR | 0755;
      ASSERT_FALSE(zw.create(h));
    }
    ZipFileHeader h;
    h.name = "big";
    h.mode = S_IFREG | 0644;
    h.sizeHint = uint64_t{5} << 30;  // announced large, written small
    ASSERT_FALSE(zw.create(h));
    ASSERT_FALSE(zw.write("payload"));
    ASSERT_FALSE(zw.close());
  }
  ReadBack rb = readAll(sink.data);
  ASSERT_FALSE(rb.err) << rb.err.str();
  ASSERT_EQ(rb.entries.size(), 70001u);
  EXPECT_EQ(rb.data.back(), "payload");
  if (have("unzip")) {
    writeFile("z.zip", sink.data);
    RunResult t = sh("unzip -tq z.zip");
    EXPECT_EQ(t.status, 0) << t.out << t.err;
  }
}

// Every cut and every flipped byte of a good archive gives a message or the
// same data, never anything else.
CLI_TEST_F(ZipTest, DamagedArchives) {
  const std::string kPayload = std::string(3000, 'z').append("tail");
  test::StringSink sink;
  ZipWriter zw(sink);
  ZipFileHeader h;
  h.name = "f";
  h.mode = S_IFREG | 0644;
  ASSERT_FALSE(zw.create(h));
  ASSERT_FALSE(zw.write(kPayload));
  ASSERT_FALSE(zw.close());
  const std::string good = sink.data;
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_TRUE(readAll(std::string_view(good).substr(0, cut)).err) << cut;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    ReadBack rb = readAll(bad);
    if (!rb.err && !rb.data.empty() && rb.entries[0].name == "f") {
      EXPECT_EQ(rb.data[0], kPayload) << i;
    }
  }
}

// The contents of the size tables: runs Deflate turns into long matches,
// text and data it cannot shrink.
std::vector<std::pair<std::string, std::string>> edgeContents(size_t size) {
  std::mt19937 rng(54);
  std::string random(size, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text.append("line ").append(std::to_string(i % 977)).append(" of the table\n");
  text.resize(size);
  return {{"zeros", std::string(size, '\0')},
          {"ones", std::string(size, '\xff')},
          {"text", text},
          {"random", random}};
}

// Entries around multiples of 256 KiB, stored and deflated, with and
// without descriptors, come out byte for byte: a highly compressible entry
// there has every compressed byte taken while the decompressor still holds
// the rest of its output.
CLI_TEST_F(ZipTest, EntriesAtBufferEdges) {
  const size_t kSizes[] = {262143, 262144, 262145, 262200, 262300, 524300, 786500, 1048600};
  std::vector<std::pair<std::string, std::string>> contents = edgeContents(1048600);
  for (uint16_t method : {kZipStore, kZipDeflate}) {
    for (bool descriptor : {false, true}) {
      SCOPED_TRACE(std::to_string(method) + (descriptor ? " with descriptor" : ""));
      std::vector<RawEntry> entries;
      for (const auto& [kind, data] : contents) {
        for (size_t size : kSizes) {
          RawEntry e;
          e.name = kind + "-" + std::to_string(size);
          e.data = data.substr(0, size);
          e.method = method;
          e.descriptor = descriptor;
          entries.push_back(std::move(e));
        }
      }
      writeFile("x.zip", rawZip(entries));
      ASSERT_EQ(sh("rm -rf o").status, 0);
      RunResult r = kez({"unzip", "-d", "o", "x.zip"});
      ASSERT_EQ(r, (RunResult{"", "", 0}));
      for (const RawEntry& e : entries) EXPECT_TRUE(readFile("o/" + e.name) == e.data) << e.name;
    }
  }
}

// The same sizes from another writer: the machine's python3 zipfile, to a
// file (sizes in the local header) and to a pipe (descriptors).
CLI_TEST_F(ZipTest, ForeignDeflateAtBufferEdges) {
  if (!have("python3")) GTEST_SKIP() << "needs python3 to write the archives";
  RunResult gen =
      sh("gen='import sys, zipfile\n"
         "def fill(z):\n"
         "    for n in (262200, 262300, 524300, 786500, 1048600):\n"
         "        for b in (0, 255):\n"
         "            z.writestr(\"%02x-%d\" % (b, n), bytes([b]) * n)\n"
         "with zipfile.ZipFile(sys.argv[1] if len(sys.argv) > 1 else sys.stdout.buffer, \"w\",\n"
         "                     zipfile.ZIP_DEFLATED) as z:\n"
         "    fill(z)\n'\n"
         "python3 -c \"$gen\" file.zip && python3 -c \"$gen\" | cat > pipe.zip");
  ASSERT_EQ(gen.status, 0) << gen;
  for (const char* archive : {"file.zip", "pipe.zip"}) {
    SCOPED_TRACE(archive);
    ReadBack rb = readAll(readFile(archive));
    ASSERT_FALSE(rb.err) << rb.err.str();
    ASSERT_EQ(rb.entries.size(), 10u);
    // The fixture is what it claims: descriptors only through the pipe.
    EXPECT_EQ((rb.entries[0].flags & 0x0008) != 0, std::string(archive) == "pipe.zip");
    ASSERT_EQ(sh("rm -rf o").status, 0);
    RunResult r = kez({"unzip", "-d", "o", archive});
    ASSERT_EQ(r, (RunResult{"", "", 0}));
    for (const ZipEntry& e : rb.entries) {
      char b = e.name[0] == '0' ? '\0' : '\xff';
      EXPECT_TRUE(readFile("o/" + e.name) == std::string(e.size, b)) << e.name;
    }
  }
}

// The classic end record's fields at all ones send the reader to the zip64
// record, which alone decides the disk numbers, counts and offsets.
CLI_TEST_F(ZipTest, Zip64EndRecordWithClassicAllOnes) {
  struct Row {
    const char* name;
    uint16_t classicDisk;  // both classic disk fields
    uint32_t disk64;       // both zip64 disk fields
    bool zip64;            // the zip64 record and its locator are there
    std::string err;
  } rows[] = {
      {"all ones", 0xffff, 0, true, ""},
      {"zip64 on disk 1", 0xffff, 1, true, "unzip: zip: multi-disk archives are not supported\n"},
      {"classic on disk 1", 1, 0, true, "unzip: zip: multi-disk archives are not supported\n"},
      {"no zip64 record", 0xffff, 0, false, "unzip: zip: multi-disk archives are not supported\n"},
  };
  std::string plain = rawZip({{"a", "first"},
                              {"d/", "", 3, 040755u << 16},
                              {"d/b", std::string(5000, 'b'), 3, 0100600u << 16}});
  const std::string_view classic = std::string_view(plain).substr(plain.size() - 22);
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(classic[at + i]);
    return v;
  };
  const uint32_t cdSize = le32(12);
  const uint32_t cdStart = le32(16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string z = plain.substr(0, plain.size() - 22);
    const uint64_t end64 = z.size();
    if (row.zip64) {
      put32(z, 0x06064b50);
      put32(z, 44);  // the size of the rest, 64 bits
      put32(z, 0);
      put16(z, 3 << 8 | 45);
      put16(z, 45);
      put32(z, row.disk64);
      put32(z, row.disk64);
      for (uint32_t v : {3u, 0u, 3u, 0u, cdSize, 0u, cdStart, 0u}) put32(z, v);
      put32(z, 0x07064b50);
      put32(z, 0);
      put32(z, static_cast<uint32_t>(end64));
      put32(z, 0);
      put32(z, 1);  // disks in all
    }
    put32(z, 0x06054b50);
    put16(z, row.classicDisk);
    put16(z, row.classicDisk);
    put32(z, 0xffffffff);  // entries on this disk and in all
    put32(z, 0xffffffff);
    put32(z, 0xffffffff);
    put16(z, 0);
    writeFile("x.zip", z);
    ASSERT_EQ(sh("rm -rf o").status, 0);
    if (!row.err.empty()) {
      EXPECT_EQ(kez({"unzip", "-d", "o", "x.zip"}), (RunResult{"", row.err, 1}));
      EXPECT_EQ(kez({"unzip", "-l", "x.zip"}), (RunResult{"", row.err, 1}));
      EXPECT_FALSE(exists("o"));
      continue;
    }
    if (have("python3")) {
      RunResult t = sh(
          "python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' x.zip");
      EXPECT_EQ(t, (RunResult{"None\n", "", 0})) << "the fixture is not a valid archive";
    }
    EXPECT_EQ(kez({"unzip", "-l", "x.zip"}), (RunResult{"a\nd/\nd/b\n", "", 0}));
    EXPECT_EQ(kez({"unzip", "-d", "o", "x.zip"}), (RunResult{"", "", 0}));
    EXPECT_EQ(readFile("o/a"), "first");
    EXPECT_TRUE(readFile("o/d/b") == std::string(5000, 'b'));
    EXPECT_EQ(modeOf("o/d/b"), 0600u);
  }
}

// A jar as many are written: entries without Unix modes, directories
// without the directory attribute. An ordinary user extracts it under the
// umask 022 and reads the files below those directories.
CLI_TEST_F(ZipTest, DirectoriesWithoutModesForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run unzip as another user";
  makeDir("u", 0755);
  ASSERT_EQ(::chown(path("u").c_str(), 65534, 65534), 0);
  const std::string manifest = "Manifest-Version: 1.0\n";
  writeFile("u/x.jar", rawZip({{"META-INF/", "", 0, 0},
                               {"META-INF/MANIFEST.MF", manifest, 0, 0},
                               {"lib/", "", 11, 0},
                               {"lib/Main.class", "class", 11, 0},
                               {"old/", "", 0, 1},
                               {"old/r", "r", 0, 1},
                               {"misc/", "", 5, 0}}));
  test::RunOptions opts = withDefaults({.asNobody = true});
  opts.cwd = path("u");
  std::string script = "umask 022 && " + test::kezCommand() + " unzip x.jar && " +
                       test::kezCommand() + " cat META-INF/MANIFEST.MF lib/Main.class old/r";
  RunResult r = test::runProgram("/bin/sh", {"sh", "-c", script}, opts);
  ASSERT_EQ(r.refused, "");
  EXPECT_EQ(r, (RunResult{manifest + "classr", "", 0}));
  EXPECT_EQ(modeOf("u/META-INF"), 0755u);
  EXPECT_EQ(modeOf("u/lib"), 0755u);
  EXPECT_EQ(modeOf("u/old"), 0555u);
  EXPECT_EQ(modeOf("u/misc"), 0755u);
  EXPECT_EQ(modeOf("u/META-INF/MANIFEST.MF"), 0644u);
  EXPECT_EQ(modeOf("u/old/r"), 0444u);
}

// The entry reader, read in pieces of every size, gives what one inflate
// over the whole stream gives, up to the declared size; a stream cut short
// fails in both.
TEST(ZipFormat, EntryReaderMatchesOneShotInflate) {
  const size_t kSizes[] = {0, 1, 257, 4096, 4099, 8200, 32768, 65536 + 3, 131072 + 100, 262200};
  const size_t kPieces[] = {1, 7, 4096, 8192, 65536, 262144, 1 << 20};
  struct Mode {
    int level, strategy;
    uint32_t cut;  // compressed bytes left out at the end
  } modes[] = {{1, Z_DEFAULT_STRATEGY, 0},
               {6, Z_DEFAULT_STRATEGY, 0},
               {9, Z_DEFAULT_STRATEGY, 0},
               {6, Z_RLE, 0},
               {6, Z_FIXED, 0},
               {6, Z_DEFAULT_STRATEGY, 1},
               {9, Z_DEFAULT_STRATEGY, 3}};
  for (const Mode& m : modes) {
    std::vector<RawEntry> entries;
    std::vector<std::string> whole;
    for (size_t size : kSizes) {
      for (auto& [kind, data] : edgeContents(size)) {
        RawEntry e;
        e.name = kind + "-" + std::to_string(size);
        e.data = std::move(data);
        e.method = kZipDeflate;
        e.level = m.level;
        e.strategy = m.strategy;
        e.descriptor = size % 2 == 1;
        e.cut = m.cut;
        // One inflate with room for exactly the declared size.
        std::string packed = rawDeflate(e.data, m.level, m.strategy);
        packed.resize(packed.size() - std::min<size_t>(packed.size(), m.cut));
        std::string out(size, '\0');
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = reinterpret_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        out.resize(z.total_out);
        inflateEnd(&z);
        whole.push_back(out);
        entries.push_back(std::move(e));
      }
    }
    const std::string archive = rawZip(entries);
    for (size_t piece : kPieces) {
      ZipMemorySource src(archive);
      Result<std::unique_ptr<ZipReader>> zr = ZipReader::open(src);
      ASSERT_TRUE(zr.ok()) << zr.err.str();
      for (size_t i = 0; i < entries.size(); ++i) {
        ZipEntry e;
        ASSERT_TRUE(zr.value->next(&e).value);
        if (piece == 1 && e.size > 70000) continue;
        SCOPED_TRACE(e.name + " level " + std::to_string(m.level) + " in pieces of " +
                     std::to_string(piece));
        Result<std::unique_ptr<ZipEntryReader>> r = zr.value->openEntry(e);
        ASSERT_TRUE(r.ok()) << r.err.str();
        std::string got, buf(piece, '\0');
        Error err;
        ssize_t n;
        while ((n = r.value->read(buf.data(), piece, &err)) > 0) got.append(buf.data(), n);
        const bool wholeOk = whole[i].size() == e.size;
        EXPECT_EQ(n == 0, wholeOk) << err.str();
        EXPECT_TRUE(got == whole[i].substr(0, got.size()));
        if (wholeOk) {
          EXPECT_TRUE(got == entries[i].data);
        }
      }
    }
  }
}

TEST(ZipFormat, DosTime) {
  struct Row {
    time_t t;
    uint32_t dos;
  } rows[] = {
      {0, 0x00210000},                         // before 1980: the earliest
      {315532800, 0x00210000},                 // 1980-01-01 00:00:00
      {4354819200 + 86400 * 400, 0xff9fbf7d},  // after 2107: the latest
  };
  for (const Row& r : rows) EXPECT_EQ(zipDosTime(r.t), r.dos) << r.t;
  // Even seconds come back exactly from the MS-DOS form.
  for (time_t t : {315532800L, 1600000000L, 951782400L, 4102444798L}) {
    uint32_t d = zipDosTime(t);
    EXPECT_EQ(zipTimeFromDos(static_cast<uint16_t>(d >> 16), static_cast<uint16_t>(d)), t) << t;
  }
}

}  // namespace
}  // namespace kez
