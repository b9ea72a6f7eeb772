#include <gtest/gtest.h>

#include <random>

#include "archive/codec_fixture.h"
#include "archive/compressor.h"
#include "archive/zstd_raw.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::bytes;
using test::CliTest;
using test::randomBytes;
using test::RunResult;

const std::string kMagic = bytes({0x28, 0xB5, 0x2F, 0xFD});
const std::string kHeader = kMagic + bytes({0x00, 0x38});

// A block header: size, type, last.
std::string block(uint32_t size, int type, bool last) {
  uint32_t v = size << 3 | type << 1 | (last ? 1 : 0);
  return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255)});
}

std::string encode(const std::vector<std::string>& pieces) {
  return test::encodeWith([](WriteCloser& out) { return ZstdWriter::create(out); },
                          std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

std::string decode(const std::string& frame, size_t inPiece = 1 << 20, size_t outBuf = 32768,
                   size_t bufferSize = kStreamBuffer) {
  return test::decodeWith([&](Reader& in) { return ZstdReader::open(in, bufferSize); }, frame,
                          inPiece, outBuf);
}

std::string checksumOf(std::string_view data) {
  Xxh64 h;
  h.update(data);
  uint64_t v = h.digest();
  return bytes({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24 & 255)});
}

TEST(ZstdWriter, Blocks) {
  std::string r300 = randomBytes(300000, 1);
  struct Row {
    std::vector<std::string> pieces;
    std::string want;
  };
  const Row rows[] = {
      {{}, kHeader + block(0, 0, true)},
      {{"", ""}, kHeader + block(0, 0, true)},
      {{"a"}, kHeader + block(1, 1, true) + "a"},
      {{"ab"}, kHeader + block(2, 0, true) + "ab"},
      {{"a", "a", "a"}, kHeader + block(3, 1, true) + "a"},
      {{std::string(131072, '\0')}, kHeader + bytes({0x03, 0x00, 0x10, 0x00})},
      {{std::string(131073, '\0')}, kHeader + bytes({0x02, 0x00, 0x10, 0x00, 0x0B, 0, 0, 0})},
      // Blocks fill across writes; a full block at the end of a write waits.
      {{std::string(131072, 'x'), "y"},
       kHeader + block(131072, 1, false) + "x" + block(1, 1, true) + "y"},
      {{r300},
       kHeader + block(131072, 0, false) + r300.substr(0, 131072) + block(131072, 0, false) +
           r300.substr(131072, 131072) + block(37856, 0, true) + r300.substr(262144)},
      {{r300.substr(0, 100000), r300.substr(100000, 100000), r300.substr(200000)},
       kHeader + block(131072, 0, false) + r300.substr(0, 131072) + block(131072, 0, false) +
           r300.substr(131072, 131072) + block(37856, 0, true) + r300.substr(262144)},
  };
  for (const Row& r : rows) {
    std::string got = encode(r.pieces);
    EXPECT_TRUE(got == r.want) << testing::PrintToString(r.pieces).substr(0, 80);
    std::string all;
    for (const std::string& p : r.pieces) all += p;
    EXPECT_TRUE(decode(got) == all);
  }
  EXPECT_EQ(encode({r300}).substr(262156, 3), bytes({0x01, 0x9F, 0x04}));

  test::StringSink sink;
  auto w = ZstdWriter::create(sink);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value->writeBlock(std::string(131073, 'a'), false).str(),
            "zstandard raw block exceeds the 128 KiB limit");
  ASSERT_FALSE(w.value->close());
  EXPECT_FALSE(w.value->close());
  EXPECT_EQ(w.value->write("x").str(), "write after close");
  EXPECT_EQ(sink.data, kHeader + block(0, 0, true));
}

TEST(ZstdWriter, Uniform) {
  const std::pair<std::string, bool> rows[] = {
      {"", false},     {"a", true},     {"aaaa", true},
      {"aaab", false}, {"baaa", false}, {std::string(5, '\0'), true},
  };
  for (const auto& [s, want] : rows) EXPECT_EQ(zstdUniform(s), want) << s;
}

TEST(Xxh64, PiecesMatchOneCall) {
  Xxh64 empty;
  EXPECT_EQ(empty.digest(), 0xEF46DB3751D8E999ULL);
  Xxh64 a;
  a.update("a");
  EXPECT_EQ(a.digest(), 0xD24EC4F1A98C6E5BULL);
  std::mt19937 gen(5);
  std::string data = randomBytes(5000, 2);
  for (size_t len : {1, 3, 4, 7, 8, 12, 31, 32, 33, 64, 100, 5000}) {
    Xxh64 whole;
    whole.update(std::string_view(data).substr(0, len));
    Xxh64 pieces;
    for (size_t at = 0; at < len;) {
      size_t n = std::min<size_t>(len - at, gen() % 40);
      pieces.update(std::string_view(data).substr(at, n));
      at += n;
    }
    EXPECT_EQ(pieces.digest(), whole.digest()) << len;
  }
}

TEST(ZstdReader, Frames) {
  const std::string rle = block(2, 1, true) + "z";
  const std::string good = kHeader + block(3, 0, false) + "abc" + rle;
  struct Row {
    std::string frame, want;
  };
  const Row rows[] = {
      {"", "error: EOF"},
      {kMagic.substr(0, 2), "error: unexpected EOF"},
      {kMagic, "error: EOF"},
      // Skippable frames are passed over, wherever a frame may start.
      {bytes({0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}), "error: EOF"},
      {bytes({0x5F, 0x2A, 0x4D, 0x18, 3, 0, 0, 0}) + "xyz" + good, "abczz"},
      {bytes({0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0}) + "xy", "error: unexpected EOF"},
      {good + bytes({0x5A, 0x2A, 0x4D, 0x18, 2, 0, 0, 0}) + "hi" + good, "abczzabczz"},
      {good + bytes({0x5A, 0x2A, 0x4D, 0x18, 2, 0, 0, 0}) + "h", "error: unexpected EOF"},
      {good + bytes({0x5A, 0x2A, 0x4D}), "error: trailing data after Zstandard frame"},
      {good + bytes({0x60, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}),
       "error: trailing data after Zstandard frame"},
      {kMagic + bytes({0x08, 0x38}) + rle, "error: invalid Zstandard frame header"},
      {good, "abczz"},
      // Frames one after another; anything else after a frame is refused.
      {good + kHeader + rle, "abczzzz"},
      {good + "garbage", "error: trailing data after Zstandard frame"},
      {good + bytes({0}), "error: trailing data after Zstandard frame"},
      {good + kMagic, "error: unexpected EOF"},
      {good + kHeader + block(3, 0, false), "error: unexpected EOF"},
      {kHeader + block(0, 0, false) + block(0, 1, false) + "q" + rle, "zz"},
      // Window and dictionary ID are skipped unread; the content size is
      // read in each of its widths (the two-byte form counts from 256).
      {kMagic + bytes({0x20, 0x02}) + rle, "zz"},
      {kMagic + bytes({0xE3}) + std::string(4, '\xFF') + bytes({2, 0, 0, 0, 0, 0, 0, 0}) + rle,
       "zz"},
      {kMagic + bytes({0x41, 0x38, 0x01, 0x02, 0x00}) + block(258, 1, true) + "z",
       std::string(258, 'z')},
      {kMagic + bytes({0x41, 0x38, 0x01}), "error: unexpected EOF"},
      {kMagic + bytes({0x10, 0x38}) + rle, "zz"},
      {kHeader + block(5, 2, true) + "abcde", "error: compressed Zstandard blocks are unsupported"},
      {kHeader + block(5, 3, true), "error: invalid Zstandard block type"},
      {kHeader, "error: unexpected EOF"},
      {kHeader + block(3, 0, false) + "abc", "error: unexpected EOF"},
      {kHeader + block(3, 0, false).substr(0, 2), "error: unexpected EOF"},
      {kHeader + block(3, 1, true), "error: unexpected EOF"},
      {kHeader + block(3, 0, true) + "ab", "error: unexpected EOF"},
      // A declared content checksum is checked.
      {kMagic + bytes({0x04, 0x38}) + block(3, 0, false) + "abc" + rle + checksumOf("abczz"),
       "abczz"},
      {kMagic + bytes({0x04, 0x38}) + block(3, 0, false) + "abd" + rle + checksumOf("abczz"),
       "error: Zstandard content checksum mismatch"},
      {kMagic + bytes({0x04, 0x38}) + rle + checksumOf("zz").substr(0, 3), "error: unexpected EOF"},
      {kMagic + bytes({0x04, 0x38}) + rle, "error: unexpected EOF"},
      // Each frame's checksum covers that frame's data alone.
      {kMagic + bytes({0x04, 0x38}) + rle + checksumOf("zz") + kMagic + bytes({0x04, 0x38}) +
           block(3, 0, true) + "abc" + checksumOf("abc"),
       "zzabc"},
      {kMagic + bytes({0x04, 0x38}) + rle + checksumOf("zz") + kMagic + bytes({0x04, 0x38}) +
           block(3, 0, true) + "abc" + checksumOf("zzabc"),
       "error: Zstandard content checksum mismatch"},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{1} << 20}) {
      EXPECT_EQ(decode(r.frame, piece), r.want)
          << testing::PrintToString(r.frame) << " piece " << piece;
    }
  }
}

// A declared content size is part of the frame's integrity: blocks holding
// more or less than it make the frame corrupt, in every width of the field.
// A frame that would pass its size is refused at the block that passes it,
// before that block's data is handed over.
TEST(ZstdReader, DeclaredContentSize) {
  // The frame header for a declared size of size in a field of width bytes
  // (1 only with a single segment; 2 counts from 256).
  auto header = [](int width, uint64_t size) {
    const int flag = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    std::string h = kMagic + bytes({flag << 6 | (width == 1 ? 0x20 : 0)});
    if (width != 1) h += bytes({0x38});
    if (width == 2) size -= 256;
    for (int i = 0; i < width; ++i) h.push_back(static_cast<char>(size >> (8 * i)));
    return h;
  };
  struct Width {
    int width;
    size_t length;  // of the data
  };
  for (const Width& w :
       {Width{1, 5}, Width{1, 200}, Width{2, 300}, Width{4, 70000}, Width{8, 140000}}) {
    // "hel" in a raw block, then the rest as one RLE block (one more raw
    // block where an RLE block would pass its limit).
    const std::string data = "hel" + std::string(w.length - 3, 'o');
    std::string blocks = block(3, 0, false) + "hel";
    size_t rest = w.length - 3;
    if (rest > 131072) {
      blocks += block(131072, 1, false) + "o";
      rest -= 131072;
    }
    blocks += block(static_cast<uint32_t>(rest), 1, true) + "o";
    const std::pair<uint64_t, std::string> rows[] = {
        {w.length, data},
        {w.length + 1, "error: Zstandard frame content size mismatch"},
        {w.length - 1, "error: Zstandard frame content size mismatch"},
        {w.length + 4, "error: Zstandard frame content size mismatch"},
    };
    for (const auto& [declared, want] : rows) {
      for (size_t piece : {size_t{1}, size_t{1} << 20}) {
        EXPECT_TRUE(decode(header(w.width, declared) + blocks, piece) == want)
            << "width " << w.width << " length " << w.length << " declared " << declared;
      }
    }
  }
  const std::string hello = block(5, 0, true) + "hello";
  const std::string sized9 = header(1, 9) + hello;
  const std::pair<std::string, std::string> rows[] = {
      {header(1, 5) + hello, "hello"},
      {sized9, "error: Zstandard frame content size mismatch"},
      {header(1, 4) + hello, "error: Zstandard frame content size mismatch"},
      // The size is checked before the checksum; each frame has its own.
      {kMagic + bytes({0x24, 9}) + hello + checksumOf("hello"),
       "error: Zstandard frame content size mismatch"},
      {kMagic + bytes({0x24, 5}) + hello + checksumOf("hello"), "hello"},
      {header(1, 5) + hello + kHeader + hello, "hellohello"},
      {header(1, 5) + hello + header(1, 0) + block(0, 0, true), "hello"},
      {header(1, 5) + hello + header(1, 0) + hello, "error: Zstandard frame content size mismatch"},
      // Empty blocks add nothing to the count.
      {header(1, 5) + block(0, 0, false) + block(0, 1, false) + "q" + hello, "hello"},
      // A raw block past the size is refused before its bytes are read.
      {header(1, 3) + block(5, 0, true) + "he", "error: Zstandard frame content size mismatch"},
      // The largest declared size passes no check by overflow.
      {header(8, UINT64_MAX) + hello, "error: Zstandard frame content size mismatch"},
  };
  for (const auto& [frame, want] : rows) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20})
      EXPECT_EQ(decode(frame, piece), want) << testing::PrintToString(frame) << " piece " << piece;
  }
}

TEST(ZstdReader, RandomPiecesRoundTrip) {
  std::mt19937 gen(9);
  for (int round = 0; round < 20; ++round) {
    std::string data = randomBytes(gen() % 400000, round);
    // Runs of one byte, so that RLE blocks appear between raw ones.
    if (round % 2) std::fill(data.begin() + data.size() / 3, data.end(), 'r');
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min<size_t>(data.size() - at, 1 + gen() % 200000);
      pieces.push_back(data.substr(at, n));
      at += n;
    }
    std::string s = encode(pieces);
    ASSERT_EQ(encode({data}), s);
    size_t inPiece = 1 + gen() % 70000, outBuf = 1 + gen() % 40000, buffer = 1 + gen() % 9000;
    ASSERT_TRUE(decode(s, inPiece, outBuf, buffer) == data)
        << "round " << round << " in " << inPiece << " out " << outBuf << " buffer " << buffer;
  }
}

TEST(ZstdReader, DecompressionLimit) {
  // Eight RLE blocks of 128 KiB reach a limit of 1 MiB exactly; one byte
  // more exceeds it.
  const uint64_t limit = 8 * 131072;
  std::string full = kHeader;
  for (int i = 0; i < 7; ++i) full += block(131072, 1, false) + "b";
  std::string exact = full + block(131072, 1, true) + "b";
  std::string over = full + block(131072, 1, false) + "b" + block(1, 1, true) + "b";
  for (const auto& [frame, want] :
       {std::pair{exact, std::string()},
        std::pair{over, std::string("decompressed data exceeds the 64 GiB "
                                    "limit")}}) {
    test::PieceReader in(frame, 1 << 20);
    auto r = newZstdReader(in);
    ASSERT_TRUE(r.ok());
    test::StringSink sink;
    EXPECT_EQ(copyDecompressed(*r.value, sink, limit).str(), want);
  }
}

class ZstdApplets : public CliTest {
 protected:
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
  bool have(const char* tool) { return !test::systemTool(tool).empty(); }
};

CLI_TEST_F(ZstdApplets, Files) {
  RunResult r = sh(
      "z() { \"$0\" zstd | od -An -tx1; }; printf '' | z; printf a | z; head -c 131073 /dev/zero | "
      "z");
  EXPECT_EQ(r.out,
            " 28 b5 2f fd 00 38 01 00 00\n"
            " 28 b5 2f fd 00 38 0b 00 00 61\n"
            " 28 b5 2f fd 00 38 02 00 10 00 0b 00 00 00\n")
      << r.err;

  writeFile("a", "A");
  writeFile("b", "B");
  writeFile("r", randomBytes(300000, 3));
  r =
      sh("printf hi | \"$0\" zstd >h.zstd && \"$0\" unzstd h.zstd && "
         "\"$0\" zstd -c a b | \"$0\" unzstd && \"$0\" zstd -qk r");
  EXPECT_EQ(r.out, "AB") << r.err;  // both frames, one after the other
  EXPECT_EQ(readFile("h"), "hi");
  EXPECT_EQ(test::dirListing(dir()), "a b h r r.zst");
  EXPECT_EQ(readFile("r.zst").size(), 300015u);
  checkCases({
      {{"unzstd", "-c", "b"}, "", "", "unzstd: b: unexpected EOF\n", 1},
      {{"unzstd", "-c", "-"}, "text\n", "", "unzstd: -: not a Zstandard frame\n", 1},
      {{"unzstd", "-c"}, "", "", "unzstd: -: EOF\n", 1},
      {{"zstd", "-T"}, "", "", "zstd: invalid option -- 'T'\n", 1},
  });

  if (!have("zstd")) GTEST_SKIP() << "the machine's zstd is missing";
  r = sh("set -e; zstd -qt r.zst; zstd -qdc r.zst | cmp - r");
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  // A run of its own for each length: on a busy machine all of them in one
  // script could outlast the harness's limit of a single run.
  for (const char* n : {"0", "1", "3", "4", "7", "8", "31", "32", "33", "100", "1000", "100000"}) {
    r = sh(
        std::string("set -e; head -c ") + n +
        " r >p; zstd -qc p | \"$0\" unzstd -c | cmp - p; \"$0\" zstd -c p | zstd -qdc | cmp - p");
    EXPECT_EQ(r, (RunResult{"", "", 0})) << n << " bytes: " << r;
  }
  r =
      sh("set -e; zstd -qc r >m.zst; set +e; yes | head -c 100000 | zstd -q | \"$0\" unzstd; "
         "head -c 100 m.zst | \"$0\" unzstd -c >/dev/null");
  EXPECT_EQ(r.err,
            "unzstd: -: compressed Zstandard blocks are unsupported\n"
            "unzstd: -: unexpected EOF\n");
  // One data byte changed: the content checksum finds it.
  std::string m = readFile("m.zst");
  ASSERT_EQ(m.size(), 300022u);
  m[50000] = static_cast<char>(m[50000] ^ 1);
  writeFile("m.zst", m);
  r = kez({"unzstd", "-c", "m.zst"});
  EXPECT_EQ(r.err, "unzstd: m.zst: Zstandard content checksum mismatch\n");
  EXPECT_EQ(r.status, 1);

  // Joined frames both ways, a skippable frame among them; a joined file
  // with anything else after a frame leaves no output.
  writeFile("q", randomBytes(50000, 5));
  r = sh(
      "zstd -qc r q >j.zst && printf 'P*M\\030\\003\\0\\0\\0xyz' >>j.zst && zstd -qc r >>j.zst && "
      "\"$0\" unzstd -c j.zst | cmp - <(cat r q r) && "
      "\"$0\" zstd -c r q >k.zst && zstd -qdc k.zst | cmp - <(cat r q) && "
      "cat k.zst j.zst >both.zst && \"$0\" unzstd both.zst && cmp both <(cat r q r q r) && "
      "{ zstd -qc q; printf x; } >bad.zst && \"$0\" unzstd bad.zst; echo $?; ls bad*");
  EXPECT_EQ(r.out, "1\nbad.zst\n");
  EXPECT_EQ(r.err, "unzstd: bad.zst: trailing data after Zstandard frame\n");
}

// A frame that declares more data than it holds, or less, fails as any
// damaged frame does: under its name, leaving no output and the input in
// place. The same frame declaring its true size decodes.
CLI_TEST_F(ZstdApplets, ContentSizeDamage) {
  const std::string hello = block(5, 0, true) + "hello";
  writeFile("long.zst", kMagic + bytes({0x20, 9}) + hello);
  writeFile("short.zst", kMagic + bytes({0x20, 4}) + hello);
  writeFile("good.zst", kMagic + bytes({0x20, 5}) + hello);
  checkCases({
      {{"unzstd", "long.zst", "short.zst"},
       "",
       "",
       "unzstd: long.zst: Zstandard frame content size mismatch\n"
       "unzstd: short.zst: Zstandard frame content size mismatch\n",
       1},
  });
  EXPECT_EQ(test::dirListing(dir()), "good.zst long.zst short.zst");
  EXPECT_EQ(readFile("long.zst"), kMagic + bytes({0x20, 9}) + hello);
  ASSERT_EQ(kez({"unzstd", "good.zst"}).status, 0);
  EXPECT_EQ(readFile("good"), "hello");
}

}  // namespace
}  // namespace kez
