/*
 * Checks the gzip writer and reader against fixed bytes, against zlib's own gzip code and against
 * damaged streams. gzip() and gunzip() push data through the two classes with chosen buffer and
 * piece sizes, zlibGunzip() serves as the independent decoder, and member() builds headers that
 * GzipWriter does not produce. gunzip() yields either the data or an error text, so the last test
 * calls read() itself to see both the bytes handed over and the error that follows them.
 */
#include "archive/gzip_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "archive/codec_fixture.h"
#include "tests/piece_reader.h"

namespace kez {
namespace {

// buffer sets the writer's output buffer, while piece sets how the plain data is cut before it is
// written; the two vary independently.
std::string gzip(std::string_view data, std::string_view name = "", uint32_t mtime = 0,
                 size_t buffer = kGzipBlock, size_t piece = SIZE_MAX) {
  return test::encodeWith(
      [&](WriteCloser& out) { return GzipWriter::create(out, name, mtime, buffer); },
      test::cutInto(data, piece));
}

// What the reader makes of a stream: the bytes, or "error: ...".
std::string gunzip(const std::string& stream, size_t piece = 1000, size_t buffer = kGzipBlock) {
  return test::decodeWith([&](Reader& in) { return GzipReader::open(in, buffer); }, stream, piece,
                          7919);
}

// zlib's own gzip decoding of every member of a stream.
std::string zlibGunzip(const std::string& stream) {
  z_stream z{};
  // Adding 16 makes zlib parse the gzip wrapper itself, so it also checks the header, CRC and
  // length that GzipWriter wrote.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_STREAM_END && z.avail_in == 0) break;
    if (r == Z_STREAM_END) {
      // Input is left after a member's end, so another member follows. The reset keeps next_in and
      // avail_in, and decoding goes on from there.
      inflateReset(&z);
      continue;
    }
    // A cut stream ends up here too: with no input left inflate returns Z_BUF_ERROR, which keeps
    // the loop from running forever.
    if (r != Z_OK) {
      out = "zlib refused";
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

std::string randomText(size_t n, unsigned seed, bool compressible) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "x"};
  if (compressible) {
    s.clear();
    while (s.size() < n) s += words[rng() % 5];
    // The last word may run past n, so the text is cut back to the exact size.
    s.resize(n);
  } else {
    for (char& c : s) c = static_cast<char>(rng());
  }
  return s;
}

TEST(GzipStream, HeaderFields) {
  std::string g = gzip("hi", "caf\xc3\xa9", 0x01020304);
  // The 15 bytes are 10 of fixed header, 4 of name and the closing zero. The length is passed
  // because the literal holds a zero byte that would otherwise end the string early. The literal
  // is split before "caf" because c, a and f are hex digits and would be read as part of the \xff
  // escape.
  EXPECT_EQ(g.substr(0, 15), std::string("\x1f\x8b\x08\x08\x04\x03\x02\x01\x00\xff"
                                         "caf\xe9\x00",
                                         15));
  std::string plain = gzip("hi");
  EXPECT_EQ(plain.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // Trailer: CRC-32 and length.
  EXPECT_EQ(plain.substr(plain.size() - 4), std::string("\x02\x00\x00\x00", 4));
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("hi"), 2));
  // Compares crc as it lies in memory, which on a little-endian host is the low-byte-first order
  // of the trailer.
  EXPECT_EQ(plain.substr(plain.size() - 8, 4), std::string(reinterpret_cast<const char*>(&crc), 4));

  test::StringSink sink;
  // The first name is valid UTF-8 for U+20AC, which lies above U+00FF; the second is not valid
  // UTF-8 at all. Both must end in the same message.
  for (std::string_view bad : {std::string_view("\xe2\x82\xac"), std::string_view("\xff")}) {
    auto w = GzipWriter::create(sink, bad, 0);
    EXPECT_EQ(w.err.str(), "gzip: file name cannot be stored in ISO 8859-1");
  }
}

TEST(GzipStream, RoundTripAgainstZlib) {
  // Sizes around the buffer and block boundaries, small buffers and pieces
  // so that every refill and every partial output is crossed.
  for (bool compressible : {true, false}) {
    // 0 gives a member without data. 300001 random bytes do not shrink below kGzipBlock (262144),
    // so the writer has to emit a full block before close().
    for (size_t n : {0, 1, 4095, 4096, 4097, 65536, 300001}) {
      std::string data = randomText(n, static_cast<unsigned>(n), compressible);
      // 64 is the smallest buffer GzipWriter accepts, so even short outputs are emitted in several
      // parts.
      for (auto [buffer, piece] : {std::pair<size_t, size_t>{kGzipBlock, SIZE_MAX}, {64, 777}}) {
        std::string g = gzip(data, "name", 5, buffer, piece);
        EXPECT_EQ(zlibGunzip(g), data) << n;
        for (size_t readPiece : {size_t{1} << 20, size_t{3}}) {
          // In pieces of 3 the largest size would take 100001 steps for each stream, so it is left
          // to the large pieces.
          if (readPiece == 3 && n > 70000) continue;
          // A 5-byte input buffer is smaller than the 10-byte header and the 8-byte trailer, so
          // both are split across fills.
          EXPECT_EQ(gunzip(g, readPiece, readPiece == 3 ? 5 : kGzipBlock), data) << n;
        }
      }
      // A stream from zlib's own gzip writer reads the same.
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
      // deflateBound gives room for the whole result, so the single deflate call below can reach
      // Z_STREAM_END.
      std::string out(deflateBound(&z, n) + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(data.data());
      z.avail_in = static_cast<uInt>(n);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      out.resize(z.total_out);
      deflateEnd(&z);
      EXPECT_EQ(gunzip(out), data) << n;
    }
  }
}

// A gzip member written by hand, with optional header fields.
std::string member(const std::string& data, unsigned char flags, const std::string& fields,
                   bool goodHcrc = true) {
  std::string h = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) +
                  std::string("\0\0\0\0\0\xff", 6) + fields;
  // The header CRC covers every header byte before it, so it is computed after fields was
  // appended. Only its low 16 bits are stored, and flipping the lowest one is sure to make it
  // wrong.
  if (flags & 2) {
    uint32_t c = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
    if (!goodHcrc) c ^= 1;
    h += static_cast<char>(c & 0xff);
    h += static_cast<char>((c >> 8) & 0xff);
  }
  std::string g = gzip(data);
  // gzip() without a name writes a header of exactly 10 bytes, so what remains is the Deflate data
  // and its trailer.
  return h + g.substr(10);
}

TEST(GzipStream, ReaderCases) {
  const std::string a = gzip("first "), b = gzip("second");
  std::string badCrc = a;
  // The trailer is the last 8 bytes, CRC first, so size - 8 is the CRC's low byte. Below, size - 1
  // is the top byte of the length, which turns 6 into 0x01000006.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badSize = a;
  badSize[badSize.size() - 1] ^= 1;
  std::string corrupt = gzip(randomText(5000, 1, true));
  // Offsets 12 and 13 lie behind the 10-byte header, so the damage hits the Deflate data and not
  // the framing.
  corrupt[12] = static_cast<char>(0xff);
  corrupt[13] = static_cast<char>(0xff);
  struct Row {
    std::string label, stream, want;
  };
  // The cuts are chosen by field. "cut name" keeps 10 header bytes and the 4 letters but no
  // closing zero; "cut data" drops the 8 trailer bytes and 2 bytes of Deflate data. "trailing
  // magic" starts like a member, so it counts as a cut one and not as an invalid header.
  const Row rows[] = {
      {"two members", a + b, "first second"},
      {"an empty member", a + gzip("") + b, "first second"},
      {"all header fields",
       member("x", 4 | 8 | 16 | 2,
              std::string("\x03\x00"
                          "abc",
                          5) +
                  "nm" + '\0' + "co" + '\0'),
       "x"},
      {"empty input", "", "error: EOF"},
      {"one byte", "\x1f", "error: unexpected EOF"},
      {"cut header", a.substr(0, 5), "error: unexpected EOF"},
      {"cut name", member("x", 8, "name").substr(0, 14), "error: unexpected EOF"},
      {"not gzip", "hello world", "error: gzip: invalid header"},
      {"other method", "\x1f\x8b\x07" + a.substr(3), "error: gzip: invalid header"},
      {"reserved flag", member("x", 0x20, ""), "error: gzip: invalid header"},
      {"bad header crc", member("x", 2, "", false), "error: gzip: invalid header"},
      {"cut data", a.substr(0, a.size() - 10), "error: unexpected EOF"},
      {"cut trailer", a.substr(0, a.size() - 3), "error: unexpected EOF"},
      {"bad crc", badCrc, "error: gzip: invalid checksum"},
      {"bad length", badSize, "error: gzip: invalid checksum"},
      {"trailing garbage", a + "x", "error: gzip: invalid header"},
      {"trailing zeros", a + std::string(512, '\0'), "first "},
      {"trailing magic", a + "\x1f\x8b", "error: unexpected EOF"},
      {"corrupt data", corrupt, ""},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
      std::string got = gunzip(r.stream, piece);
      // The want field of this row is unused, as the exact offset is not fixed.
      if (r.label == "corrupt data") {
        // Where zlib notices depends on what it was given at once; the
        // offset lies past the header and within the stream.
        const std::string prefix = "error: corrupt deflate data at offset ";
        ASSERT_TRUE(got.starts_with(prefix)) << got;
        long offset = std::stol(got.substr(prefix.size()));
        EXPECT_GT(offset, 10);
        EXPECT_LE(offset, static_cast<long>(r.stream.size()));
        continue;
      }
      EXPECT_EQ(got, r.want) << r.label << " in pieces of " << piece;
    }
  }
}

// What follows the last member: zero bytes are padding; anything else is
// refused, but only after every byte of the members before it was handed
// over, however the input and output are cut.
TEST(GzipStream, AfterTheLastMember) {
  const std::string big = randomText(100000, 3, true), small = "first ";
  const std::string g = gzip(big), a = gzip(small);
  struct Row {
    std::string label, stream, data, err;
  };
  // The 70000 zeros exceed the reader's 7919-byte buffer, so the padding check has to cross
  // several fills. Once a zero byte follows a member, only zeros may come after it, so even a
  // whole member behind padding is refused.
  const Row rows[] = {
      {"one zero byte", g + std::string(1, '\0'), big, ""},
      {"512 zero bytes", g + std::string(512, '\0'), big, ""},
      {"zeros after two members", a + g + std::string(70000, '\0'), small + big, ""},
      {"one other byte", g + "x", big, "gzip: invalid header"},
      {"zeros then another byte", g + std::string(600, '\0') + "x", big, "gzip: invalid header"},
      {"zeros then a member", a + std::string(3, '\0') + a, small, "gzip: invalid header"},
      {"a cut member", g + a.substr(0, 5), big, "unexpected EOF"},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{511}, size_t{100000}}) {
      for (size_t outBuf : {size_t{4096}, size_t{32768}, size_t{1} << 20}) {
        // Single-byte input runs with one output size only, which leaves 7 combinations for each
        // row.
        if (piece == 1 && outBuf != 32768) continue;
        test::PieceReader in(r.stream, piece);
        auto reader = GzipReader::open(in, 7919);
        // Opening must succeed even for the rows that end in an error, since only the first header
        // is read at this point.
        ASSERT_TRUE(reader.ok()) << r.label;
        std::string out, buf(outBuf, '\0');
        Error err;
        for (;;) {
          ssize_t n = reader.value->read(buf.data(), buf.size(), &err);
          // 0 is the clean end and leaves err empty; -1 comes with err set. Both stop the loop,
          // and the checks below tell them apart.
          if (n <= 0) break;
          out.append(buf.data(), static_cast<size_t>(n));
        }
        // Comparing inside EXPECT_TRUE makes a failure print the sizes instead of two strings of
        // 100000 bytes.
        EXPECT_TRUE(out == r.data) << r.label << ": " << out.size() << " bytes of " << r.data.size()
                                   << ", pieces " << piece << ", reads " << outBuf;
        EXPECT_EQ(err.str(), r.err) << r.label << ", pieces " << piece << ", reads " << outBuf;
      }
    }
  }
}

}  // namespace
}  // namespace kez
