#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <random>

#include "archive/codec_fixture.h"
#include "archive/xz_raw.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::bytes;
using test::CliTest;
using test::randomBytes;
using test::RunResult;

std::string le32(uint32_t v) {
  return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)});
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The stream written for the pieces, one write() each.
std::string encode(const std::vector<std::string>& pieces) {
  return test::encodeWith([](WriteCloser& out) { return XzWriter::create(out); },
                          std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

// What the reader makes of stream, read through pieces of inPiece bytes into
// a buffer of outBuf bytes: the data, or "error: " and the message.
std::string decode(const std::string& stream, size_t inPiece = 1 << 20, size_t outBuf = 32768,
                   size_t bufferSize = kStreamBuffer) {
  return test::decodeWith([&](Reader& in) { return XzReader::open(in, bufferSize); }, stream,
                          inPiece, outBuf);
}

const std::string kStreamHeader =
    bytes({0xFD, '7', 'z', 'X', 'Z', 0, 0, 0, 0xFF, 0x12, 0xD9, 0x41});

// A block header of size byte s: flags, filter, properties size, the
// properties byte, then padding up to the CRC-32.
std::string blockHeader(int s, std::string fields = bytes({0x00, 0x21, 0x01, 0x00}), char pad = 0) {
  std::string h = bytes({s}) + fields;
  h.resize((s + 1) * 4 - 4, pad);
  return h + le32(crcOf(h));
}

TEST(XzWriter, EmptyStream) {
  std::string s = encode({});
  ASSERT_EQ(s.size(), 48u);
  std::string index = bytes({0x00, 0x01, 0x0D, 0x00});
  std::string footer = le32(1) + bytes({0, 0});
  EXPECT_EQ(s, kStreamHeader + bytes({2, 0, 0x21, 1, 0, 0, 0, 0, 0x37, 0x27, 0x97, 0xD6}) +
                   bytes({0, 0, 0, 0}) + index + le32(crcOf(index)) + le32(crcOf(footer)) + footer +
                   "YZ");
}

TEST(XzWriter, ChunksFollowWrites) {
  // One write of 70,000 bytes: a full chunk with the dictionary reset, then
  // the rest; later writes never share a chunk with earlier ones.
  std::string data = randomBytes(70000, 1);
  std::string s = encode({data, "ab", "c"});
  EXPECT_EQ(s.substr(24, 3), bytes({0x01, 0xFF, 0xFF}));
  EXPECT_EQ(s.substr(24 + 3 + 65536, 3), bytes({0x02, 0x11, 0x6F}));
  size_t at = 24 + 3 + 70000 + 3;
  EXPECT_EQ(s.substr(at, 5), bytes({0x02, 0x00, 0x01, 'a', 'b'}));
  EXPECT_EQ(s.substr(at + 5, 6), bytes({0x02, 0x00, 0x00, 'c', 0x00, 0x00}));
  // Unpadded size 12 + 70,000 + 4 chunk headers × 3 + 3 + end byte as a
  // multibyte integer, then 70,003.
  std::string index = bytes({0x00, 0x01}) + xzVLI(12 + 70003 + 12 + 1) + xzVLI(70003);
  EXPECT_EQ(s.substr(at + 10, index.size()), index);
  EXPECT_EQ(decode(s), data + "abc");

  test::StringSink sink;
  auto w = XzWriter::create(sink);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w.value->close());
  EXPECT_FALSE(w.value->close());
  EXPECT_EQ(w.value->write("x").str(), "write after close");
  EXPECT_EQ(sink.data.size(), 48u);
}

TEST(XzWriter, MultibyteIntegers) {
  const std::pair<uint64_t, std::string> rows[] = {
      {0, bytes({0})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {70016, bytes({0x80, 0xA3, 0x04})},
      {UINT64_MAX >> 1, std::string(8, '\xFF') + bytes({0x7F})},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(xzVLI(v), want) << v;
}

// A block: its header, then the LZMA2 bytes (end byte included) and the
// padding; *record receives its index record.
std::string xzBlock(const std::string& header, const std::string& lzma2, uint64_t dataBytes,
                    std::string* record) {
  uint64_t unpadded = header.size() + lzma2.size();
  *record += xzVLI(unpadded) + xzVLI(dataBytes);
  return header + lzma2 + std::string((4 - unpadded % 4) % 4, '\0');
}

// The index of count records and the footer that ends a stream.
std::string xzTail(uint64_t count, const std::string& records) {
  std::string index = bytes({0x00}) + xzVLI(count) + records;
  index.append((4 - index.size() % 4) % 4, '\0');
  index += le32(crcOf(index));
  std::string footer = le32(static_cast<uint32_t>(index.size() / 4 - 1)) + bytes({0, 0});
  return index + le32(crcOf(footer)) + footer + "YZ";
}

// A whole stream of one block of one raw chunk holding data.
std::string xzStream(const std::string& data) {
  std::string record;
  std::string lzma2 = bytes({0x01, 0x00, static_cast<int>(data.size() - 1)}) + data + bytes({0});
  std::string block = xzBlock(blockHeader(2), lzma2, data.size(), &record);
  return kStreamHeader + block + xzTail(1, record);
}

TEST(XzReader, RefusesWhatIsNotTheSubset) {
  const std::string block = blockHeader(2);
  const std::string body =
      bytes({0x01, 0x00, 0x02}) + "abc" + bytes({0x02, 0x00, 0x00}) + "d" + bytes({0x00});
  std::string record;
  const std::string goodBlock = xzBlock(block, body, 4, &record);
  const std::string good = kStreamHeader + goodBlock + xzTail(1, record);
  std::string big;
  const std::string bigBlock = xzBlock(blockHeader(0xFF, bytes({0x00, 0x21, 0x01, 0x28})),
                                       bytes({1, 0, 0}) + "x" + bytes({0}), 1, &big);
  std::string badHeaderCrc = kStreamHeader;
  badHeaderCrc[9] ^= 1;
  std::string badBlockCrc = block;
  badBlockCrc[11] ^= 1;
  struct Row {
    std::string stream, want;
  };
  const Row rows[] = {
      {"", "error: EOF"},
      {kStreamHeader.substr(0, 5), "error: unexpected EOF"},
      {kStreamHeader, "error: EOF"},
      {bytes({0xFD, '7', 'z', 'X', 'Y', 0}) + std::string(6, '\0'), "error: unsupported XZ stream"},
      {bytes({0xFD, '7', 'z', 'X', 'Z', 0, 0, 4, 0xE6, 0xD6, 0xB4, 0x46}) + block,
       "error: unsupported XZ stream"},
      {badHeaderCrc + block, "error: invalid XZ stream header"},
      {kStreamHeader + bytes({0x00}), "error: empty XZ streams are unsupported"},
      {kStreamHeader + bytes({0x01}) + std::string(7, '\0'), "error: invalid XZ block header"},
      {kStreamHeader + block.substr(0, 6), "error: unexpected EOF"},
      {kStreamHeader + badBlockCrc, "error: invalid XZ block header"},
      {kStreamHeader + blockHeader(2, bytes({0x40, 0x21, 0x01, 0x00})),
       "error: unsupported XZ filter chain"},
      {kStreamHeader + blockHeader(2, bytes({0x00, 0x03, 0x01, 0x00})),
       "error: unsupported XZ filter chain"},
      {kStreamHeader + blockHeader(2, bytes({0x00, 0x21, 0x02, 0x00})),
       "error: unsupported XZ filter chain"},
      {kStreamHeader + blockHeader(3, bytes({0x00, 0x21, 0x01, 0x00}), 1),
       "error: invalid XZ block header padding"},
      // The properties byte is not looked at; a header of 1,024 bytes is
      // read whole.
      {kStreamHeader + bigBlock + xzTail(1, big), "x"},
      {good, "abcd"},
      {kStreamHeader + block + bytes({0x80, 0x00, 0x00}),
       "error: compressed LZMA2 chunks are unsupported"},
      {kStreamHeader + block + bytes({0x03}), "error: compressed LZMA2 chunks are unsupported"},
      {kStreamHeader + block + bytes({0x02, 0x00, 0x00}) + "a",
       "error: XZ raw chunk lacks an initial dictionary reset"},
      {kStreamHeader + block, "error: unexpected EOF"},
      {kStreamHeader + block + bytes({0x01, 0x00}), "error: unexpected EOF"},
      {kStreamHeader + block + bytes({0x01, 0x00, 0x02}) + "ab", "error: unexpected EOF"},
      {kStreamHeader + block + body.substr(0, body.size() - 1), "error: unexpected EOF"},
      // The index and the footer are due after the blocks.
      {kStreamHeader + block + body, "error: unexpected EOF"},
      {good.substr(0, good.size() - 1), "error: unexpected EOF"},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      EXPECT_EQ(decode(r.stream, piece), r.want)
          << testing::PrintToString(r.stream) << " piece " << piece;
    }
  }
}

// The block padding belongs to the stream's integrity as the checks do: a
// byte in it that is not zero makes the stream corrupt, wherever it stands,
// and so does an input that ends inside it.
TEST(XzReader, BlockPaddingIsZero) {
  for (const std::string data : {"abcd", "abc", "ab", "a"}) {
    const std::string good = xzStream(data);
    const size_t padAt = kStreamHeader.size() + 12 + 3 + data.size() + 1;
    const size_t pad = (4 - padAt % 4) % 4;
    EXPECT_EQ(decode(good), data);
    for (size_t i = 0; i < pad; ++i) {
      for (int bad : {0x01, 0x80, 0xFF}) {
        std::string s = good;
        s[padAt + i] = static_cast<char>(bad);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20})
          EXPECT_EQ(decode(s, piece), "error: invalid XZ block padding")
              << data << " byte " << i << " piece " << piece;
      }
      EXPECT_EQ(decode(good.substr(0, padAt + i)), "error: unexpected EOF") << data << " " << i;
    }
  }
}

// Streams one after another, padding between and after them, several blocks
// in a stream; the index and the footer must describe what was read, and
// nothing else may follow a stream.
TEST(XzReader, StreamsIndexAndFooter) {
  const std::string a = xzStream("abc"), b = xzStream("de");
  const std::string zero4(4, '\0');
  std::string records;
  const std::string body1 = bytes({0x01, 0x00, 0x00}) + "x" + bytes({0});
  const std::string body2 = bytes({0x01, 0x00, 0x01}) + "yz" + bytes({0});
  std::string blocks = kStreamHeader + xzBlock(blockHeader(2), body1, 1, &records);
  blocks += xzBlock(blockHeader(2), body2, 2, &records);
  std::string one, other;
  (void)xzBlock(blockHeader(2), body1, 1, &one);
  (void)xzBlock(blockHeader(2), body2, 5, &other);
  auto changed = [](std::string s, size_t fromEnd, int x) {
    s[s.size() - fromEnd] = static_cast<char>(s[s.size() - fromEnd] ^ x);
    return s;
  };
  // A footer with a backward size one too large, its own CRC-32 right.
  std::string farBack = a;
  farBack[a.size() - 8] = static_cast<char>(farBack[a.size() - 8] + 1);
  std::string footerFields = farBack.substr(a.size() - 8, 6);
  farBack.replace(a.size() - 12, 4, le32(crcOf(footerFields)));
  std::string badIndexPad = a;
  badIndexPad[a.size() - 12 - 4 - 1] = 1;
  struct Row {
    std::string stream, want;
  };
  const Row rows[] = {
      {a + b, "abcde"},
      {a + zero4 + b + zero4 + zero4, "abcde"},
      {blocks + xzTail(2, records), "xyz"},
      {a + b.substr(0, 13), "error: unexpected EOF"},
      {a + bytes({0, 0}), "error: invalid XZ stream padding"},
      {a + zero4 + bytes({0, 0, 0}), "error: invalid XZ stream padding"},
      {a + bytes({0, 0, 0}) + "garbage", "error: trailing data after XZ stream"},
      {a + "YZ", "error: trailing data after XZ stream"},
      {a + b.substr(0, 6) + bytes({0, 4}) + b.substr(8), "error: unsupported XZ stream"},
      // The index: record count, sizes, padding, CRC-32.
      {blocks + xzTail(1, records), "error: invalid XZ index"},
      {blocks + xzTail(3, records + records.substr(0, 2)), "error: invalid XZ index"},
      {blocks + xzTail(2, one + other), "error: invalid XZ index"},
      {blocks + xzTail(2, other + one), "error: invalid XZ index"},
      {badIndexPad, "error: invalid XZ index"},
      {changed(a, 13, 1), "error: invalid XZ index"},
      // The footer: CRC-32, backward size, flags, magic.
      {changed(a, 12, 1), "error: invalid XZ stream footer"},
      {farBack, "error: invalid XZ stream footer"},
      {changed(a, 3, 1), "error: invalid XZ stream footer"},
      {changed(a, 1, 1), "error: invalid XZ stream footer"},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(decode(r.stream, piece), r.want)
          << testing::PrintToString(r.stream) << " piece " << piece;
    }
  }
  // What the writer makes reads back when several are joined.
  EXPECT_EQ(decode(encode({"one"}) + encode({}) + zero4 + encode({"two", "three"})), "onetwothree");
}

TEST(XzReader, RandomPiecesRoundTrip) {
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    std::string data = randomBytes(gen() % 300000, round);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, 1 + gen() % 100000);
      pieces.push_back(data.substr(at, n));
      at += n;
    }
    std::string s = encode(pieces);
    size_t inPiece = 1 + gen() % 70000, outBuf = 1 + gen() % 40000, buffer = 1 + gen() % 9000;
    ASSERT_EQ(decode(s, inPiece, outBuf, buffer), data)
        << "round " << round << " in " << inPiece << " out " << outBuf << " buffer " << buffer;
    ASSERT_EQ(encode(pieces), s);
  }

  // A read error below the reader comes through unchanged.
  std::string s = encode({"abc"});
  test::PieceReader in(s.substr(0, 30), 8, EIO);
  auto r = XzReader::open(in, 16);
  ASSERT_TRUE(r.ok());
  char buf[8];
  Error err;
  ssize_t n;
  while ((n = r.value->read(buf, sizeof buf, &err)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err.str(), "read /dev/stdin: input/output error");
}

class XzApplets : public CliTest {
 protected:
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
};

CLI_TEST_F(XzApplets, Files) {
  RunResult r = sh("\"$0\" xz </dev/null >e.xz && \"$0\" unxz <e.xz | wc -c && wc -c <e.xz");
  EXPECT_EQ(r.out, "0\n48\n") << r.err;

  writeFile("f", randomBytes(70000, 3));
  writeFile("a", "A");
  writeFile("b", "B");
  r = sh("umask 022; \"$0\" xz -c a b | \"$0\" unxz && \"$0\" xz -k f && \"$0\" xz -q a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "AB");  // both streams, one after the other
  EXPECT_EQ(test::dirListing(dir()), "a.xz b e.xz f f.xz");
  EXPECT_EQ(modeOf("f.xz"), 0644u);  // the input's
  std::string s = readFile("f.xz");
  EXPECT_EQ(s.size(), 70060u);
  // The copy hands the writer 32 KiB pieces: they are the chunks.
  EXPECT_EQ(s.substr(24, 3), bytes({0x01, 0x7F, 0xFF}));
  EXPECT_EQ(s.substr(32795, 3), bytes({0x02, 0x7F, 0xFF}));
  EXPECT_EQ(s.substr(65566, 3), bytes({0x02, 0x11, 0x6F}));

  checkCases({
      {{"unxz", "-c", "b"}, "", "", "unxz: b: unexpected EOF\n", 1},
      {{"unxz", "b"}, "", "", "unxz: b: unknown suffix -- use -c\n", 1},
      {{"unxz", "-q", "-c"}, "", "", "unxz: -: EOF\n", 1},
      {{"xz", "-z"}, "", "", "xz: invalid option -- 'z'\n", 1},
  });
  ASSERT_EQ(kez({"unxz", "f.xz", "a.xz"}).err, "unxz: f.xz: output file exists\n");
  ASSERT_EQ(kez({"xz", "-d", "-f", "f.xz"}).status, 0);
  EXPECT_EQ(readFile("f"), randomBytes(70000, 3));
  EXPECT_EQ(test::dirListing(dir()), "a b e.xz f");

  if (!have("xz")) GTEST_SKIP() << "the machine's xz is missing";
  writeFile("r", randomBytes(100000, 4));
  r =
      sh("\"$0\" xz -k r && xz -t r.xz e.xz && xz -dc r.xz | cmp - r && "
         "xz -T1 --check=none -c r | \"$0\" unxz -c | cmp - r && "
         "xz -T1 --check=none -c r >m.xz && \"$0\" unxz m.xz && cmp m r && "
         "xz -c r | \"$0\" unxz -c; echo $?; "
         "printf %099999d 0 | xz -T1 --check=none | \"$0\" unxz -c");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err,
            "unxz: -: unsupported XZ stream\n"
            "unxz: -: compressed LZMA2 chunks are unsupported\n");

  // Several blocks in a stream; joined streams both ways, with padding
  // between them; a joined file with anything else after a stream leaves no
  // output.
  writeFile("q", randomBytes(50000, 5));
  r = sh(
      "xz -T1 --check=none --block-size=30000 -c r | \"$0\" unxz -c | cmp - r && "
      "xz -T1 --check=none -c r >m1 && xz -T1 --check=none -c q >m2 && "
      "{ cat m1; printf '\\0\\0\\0\\0'; cat m2 m1; } >j.xz && "
      "\"$0\" unxz -c j.xz | cmp - <(cat r q r) && "
      "\"$0\" xz -c r q >k.xz && printf '\\0\\0\\0\\0' >>k.xz && xz -dc k.xz | cmp - <(cat r q) && "
      "xz -t k.xz j.xz && cat k.xz m1 >both.xz && \"$0\" unxz both.xz && cmp both <(cat r q r) && "
      "{ cat m1; printf x; } >bad.xz && \"$0\" unxz bad.xz; echo $?; ls bad*");
  EXPECT_EQ(r.out, "1\nbad.xz\n");
  EXPECT_EQ(r.err, "unxz: bad.xz: trailing data after XZ stream\n");
}

// A stream whose block padding is not zero fails as any damaged stream
// does: under its name, leaving no output and the input in place. The same
// stream with its padding zero decodes.
CLI_TEST_F(XzApplets, BlockPaddingDamage) {
  std::string good = xzStream("abc");
  std::string bad = good;
  bad[kStreamHeader.size() + 12 + 7] = '\x01';
  writeFile("good.xz", good);
  writeFile("bad.xz", bad);
  checkCases({{{"unxz", "bad.xz"}, "", "", "unxz: bad.xz: invalid XZ block padding\n", 1}});
  EXPECT_EQ(test::dirListing(dir()), "bad.xz good.xz");
  EXPECT_EQ(readFile("bad.xz"), bad);
  ASSERT_EQ(kez({"unxz", "good.xz"}).status, 0);
  EXPECT_EQ(readFile("good"), "abc");
}

}  // namespace
}  // namespace kez
