/*
 * Checks the tar writer and reader in three ways: against each other, against header blocks built
 * by hand, and against the machine's tar and Python's tarfile. In the round trips, members pass
 * through writeArchive() into a string and back through readArchive(), and describe() turns a
 * header into one line of text, so a mismatch shows the whole header. The hand-built archives
 * start with block(), may have single fields altered, and then pass through sealed(), because the
 * checksum has to cover the final bytes. The interop tests work on files in the test's own
 * directory and are skipped when tar or python3 is not found.
 */
#include "archive/tar_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "archive/archive_fixture.h"
#include "archive/tar_layout.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// One archive entry, used both as input to writeArchive() and as output of readArchive(). When
// writing, data should be exactly h.size bytes long: more is refused by write(), and less is
// reported when the next header or the close ends the member.
struct Member {
  TarHeader h;
  std::string data;
};

// Returns the finished archive bytes or the first error met. A member left short shows up one step
// later, in the writeHeader() or close() that finishes it.
Result<std::string> writeArchive(const std::vector<Member>& members) {
  // The sink is declared before the writer because the writer keeps a reference to it.
  test::StringSink sink;
  TarWriter w(sink);
  for (const Member& m : members) {
    if (Error e = w.writeHeader(m.h)) return e;
    if (Error e = w.write(m.data)) return e;
  }
  // The writer buffers its output and adds the two zero blocks here, so the sink's bytes are a
  // complete archive only after this call.
  if (Error e = w.close()) return e;
  return sink.data;
}

// Reads an archive handed out in pieces of the given size.
Result<std::vector<Member>> readArchive(const std::string& archive, size_t piece = 1000) {
  // Small pieces make the reader join short reads, so a header or a data block may arrive in many
  // parts.
  test::PieceReader in(archive, piece);
  TarReader r(in);
  std::vector<Member> out;
  Member m;
  Error err;
  while (r.next(&m.h, &err)) {
    // m is reused for the next member, so the bytes of the previous one must be dropped before
    // appending.
    m.data.clear();
    char buf[1000];
    for (;;) {
      ssize_t n = r.read(buf, sizeof buf, &err);
      // An error in the data discards the members collected so far; the caller gets either the
      // whole list or an error.
      if (n < 0) return err;
      if (n == 0) break;
      m.data.append(buf, static_cast<size_t>(n));
    }
    out.push_back(m);
  }
  // next() returns false both at the end of the archive and on failure, so err has to tell the two
  // apart.
  if (err) return err;
  return out;
}

// Compares headers as text. Nanoseconds are printed without leading zeros, so half a second reads
// ".500000000" but 5 ns would read ".5". Of an access time only the seconds appear, and only when
// the header has one.
std::string describe(const TarHeader& h) {
  std::ostringstream os;
  os << h.typeflag << " " << h.name << " -> " << h.linkname << " size=" << h.size << " mode=0"
     << std::oct << h.mode << std::dec << " " << h.uid << "/" << h.gid << " " << h.uname << "/"
     << h.gname << " mtime=" << h.mtime.tv_sec << "." << h.mtime.tv_nsec << " dev=" << h.devmajor
     << "," << h.devminor;
  if (h.hasAtime) os << " atime=" << h.atime.tv_sec;
  if (h.sparse) os << " sparse";
  return os.str();
}

// A header whose numbers and owner names all fit the plain USTAR fields. Tests change one or two
// fields from here, so the form the writer then picks can be traced to that change.
TarHeader file(std::string name, int64_t size = 0) {
  TarHeader h;
  h.name = std::move(name);
  h.size = size;
  h.mode = 0644;
  h.uid = 1000;
  h.gid = 100;
  h.uname = "user";
  h.gname = "users";
  h.mtime = {1600000000, 0};
  return h;
}

// Which form the writer chose for an archive of one member.
std::string formOf(const std::string& a) {
  // Looks at the first block alone, which is enough for an archive of one member: an extended
  // header or long-name record comes before the member's own header. The magic is compared last,
  // for a GNU header that needs base-256 numbers but no long name.
  if (a[tar::kTypeflag] == 'x') return "pax";
  if (a[tar::kTypeflag] == 'L' || a[tar::kTypeflag] == 'K') return "gnu";
  if (memcmp(a.data() + tar::kMagic, tar::kMagicGnu, 8) == 0) return "gnu";
  return "ustar";
}

// Pairs headers with the form the writer must choose, then reads the archive back and expects the
// same header and data.
TEST(TarFormat, WriterFormsRoundTrip) {
  // The name field holds 100 bytes, so d100 just fits. d101 is 50 + 1 + 50 = 101 bytes and fits
  // only when cut at its slash.
  const std::string d100(100, 'n'), d101 = std::string(50, 'a') + "/" + std::string(50, 'b');
  // 120 + 1 + 120 + 1 + 58 = 300 bytes. Cutting at the first slash leaves 179 bytes for the
  // 100-byte name field, and cutting at the second leaves 241 for the 155-byte prefix, so neither
  // cut works and a PAX record is needed.
  const std::string long300 =
      std::string(120, 'p') + "/" + std::string(120, 'q') + "/" + std::string(58, 'r');
  struct Row {
    std::string form;
    TarHeader h;
  };
  std::vector<Row> rows;
  rows.push_back({"ustar", file("plain", 5)});
  rows.push_back({"ustar", file(d100, 1)});
  rows.push_back({"ustar", file(d101, 2)});  // split into prefix and name
  rows.push_back({"pax", file(std::string(101, 'x'))});
  rows.push_back({"pax", file(long300, 700)});
  // Bytes outside ASCII send a name to a PAX record although it is short. The first name is valid
  // UTF-8 and the second is not; both must come back byte for byte.
  rows.push_back({"pax", file("caf\xc3\xa9")});
  rows.push_back({"pax", file("bad\xff")});
  {
    TarHeader h = file("link");
    h.typeflag = '2';
    h.linkname = std::string(150, 't');
    rows.push_back({"pax", h});
  }
  {
    TarHeader h = file("bigid");
    // Seven octal digits reach 2097151, so this uid is the first value that does not fit. The
    // 40-byte user name is also longer than its 32-byte field.
    h.uid = 2097152;
    h.gid = 4000000000;
    h.uname = std::string(40, 'u');
    rows.push_back({"pax", h});
  }
  {
    TarHeader h = file("old");
    // A time before 1970 is negative, which the octal field cannot express.
    h.mtime = {-100, 0};
    rows.push_back({"pax", h});
  }
  {
    TarHeader h = file("dev");
    h.typeflag = '3';
    // 1 << 21 is 2097152, one past seven octal digits. Device numbers have no PAX record, so the
    // writer must fall back to base-256.
    h.devmajor = 1 << 21;
    h.devminor = 7;
    rows.push_back({"gnu", h});
    // The same device with a name over 100 bytes: the archive now begins with a long-name record,
    // which formOf() also counts as GNU.
    h.name = std::string(150, 'D');
    rows.push_back({"gnu", h});
  }
  {
    TarHeader h = file("dir/");
    h.typeflag = '5';
    // Sets all three special bits along with the permissions, to show that none is lost.
    h.mode = 07755;
    rows.push_back({"ustar", h});
    h.typeflag = '6';
    h.name = "fifo";
    rows.push_back({"ustar", h});
  }
  for (Row& r : rows) {
    std::string data(static_cast<size_t>(r.h.size), 'z');
    // A repeating alphabet makes lost or shifted bytes visible. The 700-byte member also crosses a
    // block boundary and needs 324 bytes of padding to reach 1024.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Result<std::string> a = writeArchive({{r.h, data}});
    ASSERT_TRUE(a.ok()) << describe(r.h) << ": " << a.err.str();
    EXPECT_EQ(formOf(a.value), r.form) << describe(r.h);
    EXPECT_EQ(a.value.size() % kTarBlock, 0u);
    Result<std::vector<Member>> back = readArchive(a.value);
    ASSERT_TRUE(back.ok()) << describe(r.h) << ": " << back.err.str();
    ASSERT_EQ(back.value.size(), 1u) << describe(r.h);
    // The text can match exactly because these rows use whole-second times, which the writer's
    // rounding leaves alone, and no access time.
    EXPECT_EQ(describe(back.value[0].h), describe(r.h));
    EXPECT_EQ(back.value[0].data, data) << describe(r.h);
  }
}

TEST(TarFormat, WriterTimesAndLimits) {
  // The nearest second; no sub-second part is written.
  TarHeader h = file("t");
  for (auto [nsec, want] :
       {std::pair<long, time_t>{499999999, 1600000000}, {500000000, 1600000001}}) {
    h.mtime = {1600000000, nsec};
    Result<std::vector<Member>> back = readArchive(writeArchive({{h, ""}}).value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value[0].h.mtime.tv_sec, want);
    EXPECT_EQ(back.value[0].h.mtime.tv_nsec, 0);
  }

  // A device number no PAX record holds, with a user name GNU cannot hold.
  h.typeflag = '4';
  // 1 << 22 is beyond seven octal digits, which rules out USTAR and PAX, and 33 bytes is one more
  // than the user name field holds, which rules out GNU. With no form left, the writer must return
  // an error.
  h.devmajor = 1 << 22;
  h.uname = std::string(33, 'u');
  EXPECT_FALSE(writeArchive({{h, ""}}).ok());

  // Data beyond the header's size is refused; data missing is filled with
  // zeros and reported, and the archive stays readable.
  test::StringSink sink;
  TarWriter w(sink);
  ASSERT_EQ(w.writeHeader(file("a", 3)).str(), "");
  // "abc" has been stored by the time the error comes back. The member is therefore complete, and
  // the next writeHeader() succeeds.
  EXPECT_EQ(w.write("abcd").str(), "write too long");
  ASSERT_EQ(w.writeHeader(file("b", 5)).str(), "");
  ASSERT_EQ(w.write("xy").str(), "");
  // Five bytes were announced and two written, so three zeros are added. The shortfall is reported
  // once, here, and close() then succeeds.
  EXPECT_EQ(w.finishEntry().str(), "missed writing 3 bytes");
  ASSERT_EQ(w.close().str(), "");
  Result<std::vector<Member>> back = readArchive(sink.data);
  ASSERT_TRUE(back.ok()) << back.err.str();
  ASSERT_EQ(back.value.size(), 2u);
  EXPECT_EQ(back.value[0].data, "abc");
  // The explicit length is needed because the literal contains NULs; without it the string would
  // end after "xy".
  EXPECT_EQ(back.value[1].data, std::string("xy\0\0\0", 5));
}

// A raw header block with the given fields and a correct checksum.
std::string block(const std::string& name, char type, int64_t size, const char* magic = nullptr) {
  std::string b(kTarBlock, '\0');
  memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  // Seven octal digits and the terminating NUL fill the 8-byte fields; the 12-byte ones below take
  // eleven digits and a NUL.
  snprintf(b.data() + tar::kMode, 8, "%07o", 0644);
  snprintf(b.data() + tar::kUid, 8, "%07o", 0);
  snprintf(b.data() + tar::kGid, 8, "%07o", 0);
  snprintf(b.data() + tar::kSize, 12, "%011llo", static_cast<unsigned long long>(size));
  snprintf(b.data() + tar::kMtime, 12, "%011o", 0);
  b[tar::kTypeflag] = type;
  if (magic) memcpy(b.data() + tar::kMagic, magic, 8);
  // The checksum field is still zero at this point, so a test can go on altering fields and call
  // sealed() last.
  return b;
}

// Takes the block by value, so the caller's copy stays unsealed and can be used again.
std::string sealed(std::string b) {
  // The format defines the sum with the checksum field read as eight spaces, so they must be in
  // place before adding up.
  memset(b.data() + tar::kChksum, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Writes six digits and a NUL; the eighth byte keeps the space set above, which gives the
  // customary ending of the field.
  snprintf(b.data() + tar::kChksum, 8, "%06o", sum);
  return b;
}

std::string padded(std::string data) {
  // Rounds up to whole blocks: 3 bytes become 512, 512 stay 512, and an empty string stays empty.
  data.resize((data.size() + kTarBlock - 1) / kTarBlock * kTarBlock, '\0');
  return data;
}

// One well-formed record.
std::string rec(const std::string& key, const std::string& value) {
  // The length at the front counts its own digits, so it is found by repetition. For path=ab, body
  // is 4 + 2 + 3 = 9 (the 3 are the space, "=" and newline) and len starts at 10; two digits make
  // 9 + 2 = 11, which then holds, giving "11 path=ab" and a newline.
  size_t body = key.size() + value.size() + 3, len = body + 1;
  while (body + std::to_string(len).size() != len) len = body + std::to_string(len).size();
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

std::string pax(const std::string& records, char type = 'x') {
  // The size field gives the unpadded length of the records, so the reader can tell them from the
  // zeros that fill the block.
  return sealed(block("pax", type, static_cast<int64_t>(records.size()), tar::kMagicUstar)) +
         padded(records);
}

const std::string kEnd(2 * kTarBlock, '\0');

// Feeds hand-built archives to the reader and compares either the headers it yields or its error
// message.
TEST(TarFormat, ReaderCases) {
  // One header block and one data block, 1024 bytes in all. Cutting it at 100 therefore ends
  // inside the header, and cutting at 600 ends inside the data.
  const std::string f = sealed(block("f", '0', 3, tar::kMagicUstar)) + padded("abc");
  std::string flipped = f;
  // Changes a byte of the name after sealing, so the stored checksum is off by one.
  flipped[3] ^= 1;
  std::string negative = block("neg", '0', 0, tar::kMagicGnu);
  // With the top bit of the first byte set, the field is read as a binary number, and all ones is
  // -1 in two's complement.
  memset(negative.data() + tar::kSize, 0xff, 12);
  std::string base256 = block("big", '0', 0, tar::kMagicGnu);
  // Clears the octal digits block() put there. The top bit of the first byte then marks the field
  // as base-256, with the value stored most significant byte first.
  memset(base256.data() + tar::kUid, 0, 8);
  base256[tar::kUid] = static_cast<char>(0x80);
  base256[tar::kUid + 5] = 0x2d;  // 3,000,000 = 0x2dc6c0
  base256[tar::kUid + 6] = static_cast<char>(0xc6);
  base256[tar::kUid + 7] = static_cast<char>(0xc0);
  std::string gnuAtime = block("at", '0', 0, tar::kMagicGnu);
  snprintf(gnuAtime.data() + tar::kGnuAtime, 12, "%011o", 1234);
  std::string star = block("s", '0', 0, tar::kMagicUstar);
  memcpy(star.data() + tar::kPrefix, "pre", 3);
  // The trailer, with its NUL, marks the star layout, where the end of the USTAR prefix area holds
  // times instead. Without that distinction the access time would be taken for part of the path.
  memcpy(star.data() + tar::kStarTrailer, "tar", 4);
  snprintf(star.data() + tar::kStarAtime, 12, "%011o", 99);
  std::string prefixed = block("name", '0', 0, tar::kMagicUstar);
  memcpy(prefixed.data() + tar::kPrefix, "dir/sub", 7);
  // Bytes with the top bit set, summed as signed by some writers: 256 less
  // for each of the 24.
  std::string high = block(std::string(24, '\xe9'), '0', 0, tar::kMagicUstar);
  // Sealed first so that the last checksum byte is the usual space; the digits are replaced below.
  std::string signedSum = sealed(high);
  unsigned sum = 0;
  // Both loops leave out the checksum field, which now holds digits; the 8 * ' ' below stands in
  // for it.
  for (unsigned char c : signedSum.substr(0, tar::kChksum)) sum += c;
  for (unsigned char c : signedSum.substr(tar::kChksum + 8)) sum += c;
  // Byte 0xe9 is 233 unsigned and -23 signed, a difference of 256, so 24 such bytes lower the sum
  // by 6144.
  snprintf(signedSum.data() + tar::kChksum, 8, "%06o", sum + 8 * ' ' - 24 * 256);
  std::string offByOne = signedSum;
  // Matches neither the signed nor the unsigned sum, which shows that accepting both does not mean
  // accepting near misses.
  snprintf(offByOne.data() + tar::kChksum, 8, "%06o", sum + 8 * ' ' - 24 * 256 + 1);

  struct Row {
    // Several bad PAX rows carry a correct length so that one rule fails at a time: "12 path=a",
    // NUL, "b" and a newline is exactly 12 bytes, and "11 path=abc" is 11 bytes but does not end
    // in a newline.
    std::string label, archive, want;  // want: the headers one per line, or "error: ..."
  };
  // In "pax times and ids" the size record 2 overrides the header's 3, so just "ab" is data, and
  // an access time of -1.25 is held as -2 seconds plus 0.75, hence atime=-2. In the rows on the
  // bound, 600000 + 500000 bytes exceed 1048576 although each record alone is below it.
  const std::string plainF = "0 f ->  size=3 mode=0644 0/0 / mtime=0.0 dev=0,0\n";
  const Row rows[] = {
      {"empty input", "", ""},
      {"only the end", kEnd, ""},
      {"one member", f + kEnd, plainF},
      {"no end marker", f, plainF},
      {"one zero block", f + std::string(kTarBlock, '\0'), plainF},
      {"flipped byte", flipped + kEnd, "error: invalid tar header checksum"},
      {"unsigned sum, high bytes", sealed(high) + kEnd,
       "0 " + std::string(24, '\xe9') + " ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"},
      {"signed sum", signedSum + kEnd,
       "0 " + std::string(24, '\xe9') + " ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"},
      {"signed sum off by one", offByOne + kEnd, "error: invalid tar header checksum"},
      {"cut in data", f.substr(0, 600), "error: unexpected EOF"},
      {"cut in header", f.substr(0, 100), "error: unexpected EOF"},
      {"zero then data", std::string(kTarBlock, '\0') + f, "error: invalid tar header"},
      {"old NUL type", sealed(block("d/", '\0', 0)) + sealed(block("g", '\0', 0)) + kEnd,
       "5 d/ ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"
       "0 g ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"},
      {"ustar prefix", sealed(prefixed) + kEnd,
       "0 dir/sub/name ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"},
      {"star prefix and atime", sealed(star) + kEnd,
       "0 pre/s ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0 atime=99\n"},
      {"negative size", sealed(negative) + kEnd, "error: invalid tar header: negative size"},
      {"base-256 uid", sealed(base256) + kEnd,
       "0 big ->  size=0 mode=0644 3000000/0 / mtime=0.0 dev=0,0\n"},
      {"gnu atime", sealed(gnuAtime) + kEnd,
       "0 at ->  size=0 mode=0644 0/0 / mtime=0.0 dev=0,0 atime=1234\n"},
      {"gnu long names",
       sealed(block("././@LongLink", 'L', 6, tar::kMagicGnu)) + padded(std::string("long1\0", 6)) +
           sealed(block("././@LongLink", 'K', 5, tar::kMagicGnu)) + padded("tgt2") +
           sealed(block("short", '1', 0, tar::kMagicGnu)) + kEnd,
       "1 long1 -> tgt2 size=0 mode=0644 0/0 / mtime=0.0 dev=0,0\n"},
      {"pax local and global",
       pax(rec("uname", "glob"), 'g') + f + pax(rec("path", "renamed/long") + rec("uname", "")) +
           f + f + kEnd,
       "0 f ->  size=3 mode=0644 0/0 glob/ mtime=0.0 dev=0,0\n"
       "0 renamed/long ->  size=3 mode=0644 0/0 / mtime=0.0 dev=0,0\n"
       "0 f ->  size=3 mode=0644 0/0 glob/ mtime=0.0 dev=0,0\n"},
      {"pax times and ids",
       pax(rec("mtime", "1.5") + rec("atime", "-1.25") + rec("uid", "4000") +
           rec("size", "0000002")) +
           f.substr(0, 512) + padded("ab") + kEnd,
       "0 f ->  size=2 mode=0644 4000/0 / mtime=1.500000000 dev=0,0 atime=-2\n"},
      {"pax sparse", pax(rec("GNU.sparse.major", "1") + rec("GNU.sparse.name", "s")) + f + kEnd,
       "0 s ->  size=3 mode=0644 0/0 / mtime=0.0 dev=0,0 sparse\n"},
      {"pax without newline", pax("11 path=abc") + f + kEnd,
       "error: invalid PAX record in tar archive"},
      {"pax length too long", pax("99 path=abc\n") + f + kEnd,
       "error: invalid PAX record in tar archive"},
      {"pax length zero", pax("0 path=abc\n") + f + kEnd,
       "error: invalid PAX record in tar archive"},
      {"pax no key", pax("7 =abc\n") + f + kEnd, "error: invalid PAX record in tar archive"},
      {"pax NUL in path", pax(std::string("12 path=a\0b\n", 12)) + f + kEnd,
       "error: invalid PAX record in tar archive"},
      {"pax bad number", pax(rec("uid", "12x")) + f + kEnd,
       "error: invalid PAX record in tar archive"},
      {"pax then end", pax(rec("path", "ab")) + kEnd, "error: unexpected EOF"},
      {"pax then nothing", pax(rec("path", "ab")), "error: unexpected EOF"},
      {"huge long name", sealed(block("././@LongLink", 'L', 2 << 20, tar::kMagicGnu)) + kEnd,
       "error: tar extended header is too large"},
      // The records held, global or local to one member, are bounded like
      // one record: a key given again replaces its bytes, an empty global
      // value drops them.
      {"global records past the bound",
       pax(rec("a", std::string(600000, 'x')), 'g') + pax(rec("b", std::string(500000, 'x')), 'g') +
           f + kEnd,
       "error: tar extended header is too large"},
      {"global records replaced",
       pax(rec("a", std::string(600000, 'x')), 'g') + pax(rec("a", std::string(600000, 'y')), 'g') +
           pax(rec("a", ""), 'g') + pax(rec("b", std::string(600000, 'x')), 'g') + f + kEnd,
       plainF},
      {"local records past the bound",
       pax(rec("a", std::string(600000, 'x'))) + pax(rec("b", std::string(500000, 'x'))) + f + kEnd,
       "error: tar extended header is too large"},
      {"global cancelled and hidden",
       pax(rec("uname", "glob") + rec("GNU.sparse.major", "1") + rec("gname", "g"), 'g') +
           pax(rec("uname", ""), 'g') + pax(rec("GNU.sparse.major", "") + rec("gname", "h")) + f +
           f + kEnd,
       "0 f ->  size=3 mode=0644 0/0 /h mtime=0.0 dev=0,0\n"
       "0 f ->  size=3 mode=0644 0/0 /g mtime=0.0 dev=0,0 sparse\n"},
  };
  for (const Row& r : rows) {
    // One byte at a time splits every field, 511 makes the pieces drift against the 512-byte
    // blocks, and 100000 hands the small archives over whole. The result must not depend on the
    // piece size.
    for (size_t piece : {1, 511, 100000}) {
      Result<std::vector<Member>> got = readArchive(r.archive, piece);
      std::string text;
      if (!got.ok()) {
        text = "error: " + got.err.str();
      } else {
        for (const Member& m : got.value) text += describe(m.h) + "\n";
      }
      EXPECT_EQ(text, r.want) << r.label;
    }
  }
}

class TarInterop : public CliTest {
 protected:
  // Runs a script in the test's directory, so archives can be named without a path. The fixed time
  // zone and locale matter because tar prints local times.
  RunResult sh(const std::string& script) {
    RunOptions o;
    o.cwd = dir();
    o.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    return test::runProgram("/bin/sh", {"sh", "-c", script}, withDefaults(o));
  }
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
  void save(const std::string& rel, const std::string& data) { writeFile(rel, data); }
};

// Prints one line per member, with fields separated by single spaces and the mode as "0o644". The
// expected text in the test below follows the same order.
const char kPyList[] =
    "import sys, tarfile\n"
    "for m in tarfile.open(sys.argv[1]):\n"
    "    print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.size,\n"
    "          m.mtime, m.linkname, m.devmajor, m.devminor)\n";

// Writes one archive with files, a directory, links, a FIFO and devices, then has Python and tar
// list it, and tar extract one file.
CLI_TEST_F(TarInterop, KezArchivesReadByOthers) {
  if (!have("tar") || !have("python3")) GTEST_SKIP() << "needs tar and python3";
  // n100 fills the name field, n101 must be split at its slash, and n300 has no usable split, so
  // the three names cover the ways a path is stored.
  const std::string n100(100, 'a'), n101 = std::string(60, 'b') + "/" + std::string(40, 'c');
  const std::string n300 =
      std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(98, 'f');
  std::vector<Member> ms;
  TarHeader d = file("dir/");
  d.typeflag = '5';
  d.mode = 0755;
  ms.push_back({d, ""});
  ms.push_back({file("dir/f", 5), "hello"});
  for (const std::string& n : {n100, n101, n300}) ms.push_back({file(n, 1), "x"});
  TarHeader l = file("sym");
  l.typeflag = '2';
  // 150 bytes exceed the 100-byte link field, so other tools have to find the target in a PAX
  // record.
  l.linkname = std::string(150, 'L');
  l.mode = 0777;
  ms.push_back({l, ""});
  TarHeader big = file("bigid", 2);
  big.uid = 3000000;
  big.gid = 3000001;
  ms.push_back({big, "ok"});
  TarHeader hl = file("hard");
  hl.typeflag = '1';
  // Names the member stored earlier; the link itself has size 0 and carries no data.
  hl.linkname = "dir/f";
  ms.push_back({hl, ""});
  TarHeader p = file("fifo");
  p.typeflag = '6';
  ms.push_back({p, ""});
  TarHeader c = file("null");
  c.typeflag = '3';
  c.mode = 0666;
  c.devmajor = 1;
  c.devminor = 3;
  ms.push_back({c, ""});
  TarHeader b = file("blk");
  b.typeflag = '4';
  b.mode = 0660;
  b.devmajor = 8;
  b.devminor = 1;
  ms.push_back({b, ""});
  Result<std::string> a = writeArchive(ms);
  ASSERT_TRUE(a.ok()) << a.err.str();
  save("k.tar", a.value);
  writeFile("list.py", kPyList);

  std::string want;
  for (const Member& m : ms) {
    const TarHeader& h = m.h;
    std::ostringstream os;
    // Python's tarfile drops the trailing slash of a directory name, so it is removed here as
    // well.
    os << (h.typeflag == '5' ? h.name.substr(0, h.name.size() - 1) : h.name) << " " << h.typeflag
       << " 0o" << std::oct << h.mode << std::dec << " " << h.uid << " " << h.gid << " " << h.uname
       << " " << h.gname << " " << m.data.size() << " " << h.mtime.tv_sec << " " << h.linkname
       << " " << h.devmajor << " " << h.devminor << "\n";
    want += os.str();
  }
  RunResult py = sh("python3 list.py k.tar");
  EXPECT_EQ(py.err, "");
  EXPECT_EQ(py.out, want);

  // The machine's tar: names, modes, owners, sizes and times as it shows them.
  RunResult t = sh("tar -tvf k.tar | awk '{print $1, $2, $3, $4, $5, $6, $7, $8}'");
  EXPECT_EQ(t.status, 0) << t.err;
  // 1600000000 is 12:26:40 UTC on that day; tar's listing leaves out the seconds.
  const std::string when = "2020-09-13 12:26";
  EXPECT_EQ(t.out, "drwxr-xr-x user/users 0 " + when +
                       " dir/  \n"
                       "-rw-r--r-- user/users 5 " +
                       when +
                       " dir/f  \n"
                       "-rw-r--r-- user/users 1 " +
                       when + " " + n100 +
                       "  \n"
                       "-rw-r--r-- user/users 1 " +
                       when + " " + n101 +
                       "  \n"
                       "-rw-r--r-- user/users 1 " +
                       when + " " + n300 +
                       "  \n"
                       "lrwxrwxrwx user/users 0 " +
                       when + " sym -> " + std::string(150, 'L') +
                       "\n"
                       "-rw-r--r-- user/users 2 " +
                       when +
                       " bigid  \n"
                       "hrw-r--r-- user/users 0 " +
                       when +
                       " hard link to\n"
                       "prw-r--r-- user/users 0 " +
                       when +
                       " fifo  \n"
                       "crw-rw-rw- user/users 1,3 " +
                       when +
                       " null  \n"
                       "brw-rw---- user/users 8,1 " +
                       when + " blk  \n");
  // The listing above shows owner names, so the large ids need a listing of their own.
  RunResult numeric = sh("tar --numeric-owner -tvf k.tar bigid | awk '{print $2}'");
  EXPECT_EQ(numeric.out, "3000000/3000001\n");
  RunResult content = sh("tar -xOf k.tar dir/f");
  EXPECT_EQ(content.out, "hello");
}

CLI_TEST_F(TarInterop, OtherArchivesReadByKez) {
  if (!have("tar") || !have("python3")) GTEST_SKIP() << "needs tar and python3";
  makeDir("src/sub");
  writeFile("src/sub/f", "data\n");
  // 4 + 120 = 124 bytes, too long for the name field, so GNU tar writes a long-name record.
  const std::string longName = "src/" + std::string(120, 'n');
  writeFile(longName, "long\n");
  // GNU form with ids beyond octal (base-256) and long names.
  RunResult g =
      sh("tar --format=gnu --owner=3000000 --group=3000001 --mtime=@1600000000 "
         "-cf g.tar src/sub/f " +
         longName);
  ASSERT_EQ(g.status, 0) << g.err;
  Result<Input> in = openInput(path("g.tar"));
  ASSERT_TRUE(in.ok());
  // The reader keeps a reference to the input, so in must outlive it.
  TarReader r(in.value);
  TarHeader h;
  Error err;
  std::vector<std::string> seen;
  // The data is never read here; next() has to skip it to reach the following header.
  while (r.next(&h, &err))
    seen.push_back(h.name + " " + std::to_string(h.uid) + " " + std::to_string(h.gid) + " " +
                   std::to_string(h.mtime.tv_sec));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"src/sub/f 3000000 3000001 1600000000",
                                            longName + " 3000000 3000001 1600000000"}));

  // PAX from python: a global header, ids in records, a FIFO and devices.
  writeFile("mk.py",
            "import io, tarfile\n"
            "t = tarfile.open('p.tar', 'w', format=tarfile.PAX_FORMAT,\n"
            "                 pax_headers={'uname': 'globaluser'})\n"
            "for name, typ, data, uid in [('f', tarfile.REGTYPE, b'abc', 3000000),\n"
            "                             ('p', tarfile.FIFOTYPE, b'', 0),\n"
            "                             ('c', tarfile.CHRTYPE, b'', 0),\n"
            "                             ('d/', tarfile.DIRTYPE, b'', 0)]:\n"
            "    i = tarfile.TarInfo(name); i.type = typ; i.size = len(data); i.uid = uid\n"
            "    i.mtime = 1600000000.25; i.mode = 0o640\n"
            "    if typ == tarfile.CHRTYPE: i.devmajor, i.devminor = 5, 1\n"
            "    t.addfile(i, io.BytesIO(data))\n"
            "t.close()\n");
  RunResult py = sh("python3 mk.py");
  ASSERT_EQ(py.status, 0) << py.err;
  // The uname given in the global header applies to all four members, whose own user name is
  // empty, and the fractional mtime arrives through a PAX record as 250000000 ns.
  Result<std::vector<Member>> back = readArchive(readFile("p.tar"));
  ASSERT_TRUE(back.ok()) << back.err.str();
  std::string got;
  for (const Member& m : back.value) got += describe(m.h) + " [" + m.data + "]\n";
  EXPECT_EQ(
      got,
      "0 f ->  size=3 mode=0640 3000000/0 globaluser/ mtime=1600000000.250000000 dev=0,0 [abc]\n"
      "6 p ->  size=0 mode=0640 0/0 globaluser/ mtime=1600000000.250000000 dev=0,0 []\n"
      "3 c ->  size=0 mode=0640 0/0 globaluser/ mtime=1600000000.250000000 dev=5,1 []\n"
      "5 d/ ->  size=0 mode=0640 0/0 globaluser/ mtime=1600000000.250000000 dev=0,0 []\n");
}

}  // namespace
}  // namespace kez
