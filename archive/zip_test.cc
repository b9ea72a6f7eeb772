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

// A Stored entry of a hand-made archive, with the fields a hostile or
// foreign archive may set.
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
};

// A plain archive without descriptors or extra fields, as other systems
// write them.
std::string rawZip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    std::string localName = e.localName ? e.localName : e.name;
    uint32_t crc =
        e.crc >= 0 ? static_cast<uint32_t>(e.crc)
                   : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                 static_cast<uInt>(e.data.size())));
    offsets.push_back(static_cast<uint32_t>(out.size()));
    uint32_t offset = e.at >= 0 ? offsets[static_cast<size_t>(e.at)] : offsets.back();
    put32(out, 0x04034b50);
    put16(out, 10);
    put16(out, 0);
    put16(out, 0);
    put32(out, e.dos);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(e.data.size()));
    put32(out, static_cast<uint32_t>(e.data.size()));
    put16(out, static_cast<uint16_t>(localName.size()));
    put16(out, 0);
    out += localName + e.data;
    put32(central, 0x02014b50);
    put16(central, static_cast<uint16_t>(e.creator << 8 | 20));
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put32(central, e.dos);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(e.data.size()) + e.grow);
    put32(central, static_cast<uint32_t>(e.data.size()) + e.grow);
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
