/*
 * Checks the encoder one stage at a time against small results worked out by hand, then the whole
 * writer by decoding its streams with Bzip2Reader. The block sort is also run on generated inputs
 * and judged by the properties of a sorted order instead of stored answers. The last tests cover a
 * failing destination and the reader's errors. Generated data comes from fixed seeds, so a failure
 * can be repeated.
 */
#include "archive/bzip2_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "archive/bzip2_reader.h"
#include "archive/codec_fixture.h"

namespace kez {
namespace {

using test::randomBytes;

// Everything the reader gives, or "error: " and its error's text.
std::string decode(std::string_view stream, size_t piece = SIZE_MAX) {
  test::PieceReader in(std::string(stream), piece);
  // The 1000-byte input buffer and the 777-byte reads do not line up, so refills and returned
  // pieces end at different places in a block.
  Bzip2Reader r(in, 1000);
  return test::readToEnd(r, 777);
}

std::string encode(std::string_view data, size_t piece = SIZE_MAX) {
  return test::encodeWith(newBzip2Writer, test::cutInto(data, piece));
}

TEST(Bzip2Stages, CRC) {
  EXPECT_EQ(bzip2CRC("123456789"), 0xFC891918u);
  // With no bytes the all-ones start value is just inverted, which gives 0.
  EXPECT_EQ(bzip2CRC(""), 0u);
  // Entry 1 starts as 0x01000000; seven shifts bring its bit to the top and the eighth leaves the
  // polynomial alone.
  EXPECT_EQ(bzip2CRCTable[1], 0x04C11DB7u);
}

TEST(Bzip2Stages, CodeLengthsAndCodes) {
  struct Row {
    size_t alphabet;
    std::vector<uint8_t> lengths;
  };
  // 258 is the largest alphabet: 256 byte values and two more symbols. Here k is 8, so 512 - 258 =
  // 254 symbols get 8 bits and the last 4 get 9.
  std::vector<uint8_t> big(258, 8);
  for (size_t i = 254; i < 258; ++i) big[i] = 9;
  const Row rows[] = {
      {3, {1, 2, 2}},
      {4, {2, 2, 2, 2}},
      {5, {2, 2, 2, 3, 3}},
      {258, big},
      {256, std::vector<uint8_t>(256, 8)},
  };
  for (const Row& r : rows) {
    std::vector<uint8_t> got = bzip2FixedCodeLengths(r.alphabet);
    EXPECT_EQ(got, r.lengths) << r.alphabet;
    // A complete prefix code: the Kraft sum is exactly 1.
    uint64_t kraft = 0;
    // The sum is scaled by 2^16 to stay in integers. For 5 symbols it is 3 * 16384 + 2 * 8192 =
    // 65536.
    for (uint8_t l : got) kraft += uint64_t{1} << (16 - l);
    EXPECT_EQ(kraft, uint64_t{1} << 16) << r.alphabet;
  }
  EXPECT_EQ(bzip2CanonicalCodes({1, 2, 2}), (std::vector<uint32_t>{0, 2, 3}));
  // After the 2-bit codes 0, 1 and 2 the next code is 3; moving to 3 bits doubles it, so the last
  // two are 6 and 7.
  EXPECT_EQ(bzip2CanonicalCodes({2, 2, 2, 3, 3}), (std::vector<uint32_t>{0, 1, 2, 6, 7}));
}

TEST(Bzip2Stages, ZeroRuns) {
  const std::pair<uint64_t, std::vector<uint16_t>> rows[] = {
      {1, {0}}, {2, {1}}, {3, {0, 0}}, {4, {1, 0}}, {5, {0, 1}}, {6, {1, 1}}, {7, {0, 0, 0}},
  };
  for (const auto& [z, want] : rows) {
    std::vector<uint16_t> got;
    bzip2ZeroRun(z, &got);
    EXPECT_EQ(got, want) << z;
    // The digits are bijective base 2, least significant first.
    uint64_t back = 0, weight = 1;
    for (uint16_t d : got) {
      // For a run of 4 the digits are 1, 0: 1 * 2 + 2 * 1 = 4.
      back += weight * (d + 1);
      weight *= 2;
    }
    EXPECT_EQ(back, z);
  }
}

TEST(Bzip2Stages, FirstStageRuns) {
  // 259 is the longest run one count byte can hold (4 + 255), so 260 leaves a single x behind. A
  // run of exactly four still needs its count byte, 0, or a decoder would take the next byte for
  // the count.
  const std::pair<std::string, std::string> rows[] = {
      {std::string(259, 'x'), std::string(4, 'x') + '\xff'},
      {std::string(260, 'x'), std::string(4, 'x') + '\xff' + 'x'},
      {std::string(262, 'x'), std::string(4, 'x') + '\xff' + "xxx"},
      {"aaabbbbc", std::string("aaabbbb") + '\0' + 'c'},
      {"aaaaab", std::string("aaaa") + '\1' + 'b'},
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(bzip2RLE1(in), want) << in.size();
}

// Whether order holds every rotation of s once, each row's rotation no
// greater than the next one's and equal ones ordered by start: then it is
// the one sorted order.
::testing::AssertionResult sortedRotations(std::string_view s, const std::vector<uint32_t>& order) {
  size_t n = s.size();
  if (order.size() != n) return ::testing::AssertionFailure() << "size " << order.size();
  std::vector<bool> seen(n);
  for (uint32_t i : order) {
    if (i >= n || seen[i]) return ::testing::AssertionFailure() << "not a permutation at " << i;
    seen[i] = true;
  }
  // With s written twice, the rotation starting at i is simply the n bytes from i on. memcmp
  // compares them as unsigned bytes, the order the encoder sorts by.
  std::string twice = std::string(s) + std::string(s);
  for (size_t j = 1; j < n; ++j) {
    int c = memcmp(twice.data() + order[j - 1], twice.data() + order[j], n);
    if (c > 0 || (c == 0 && order[j - 1] > order[j]))
      return ::testing::AssertionFailure() << "rows " << j - 1 << " and " << j;
  }
  return ::testing::AssertionSuccess();
}

TEST(Bzip2Stages, BlockSort) {
  // Rotations 0 and 2 are equal, as are 1 and 3, so the order is 0, 2, 1, 3. The bytes before
  // those starts are b, b, a, a, and rotation 0 is in row 0.
  Bzip2Sorted abab = bzip2BWT("abab");
  EXPECT_EQ(abab.last, "bbaa");
  EXPECT_EQ(abab.origin, 0u);
  Bzip2Sorted banana = bzip2BWT("banana");
  EXPECT_EQ(banana.last, "nnbaaa");
  EXPECT_EQ(banana.origin, 3u);
  EXPECT_EQ(bzip2BWT("z").last, "z");

  // Equal rotations are never split by the sort, so these inputs test that it stops and leaves
  // them by start. The two runs of q fall on either side of the 512-row limit between comparison
  // and radix sorting.
  std::vector<std::string> inputs = {
      "ba", "aa", "abcabcabc", "abcabcab", std::string(300, 'q'), std::string(100000, 'q')};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    // Small blocks and blocks past the size where the first sort changes.
    size_t n = seed % 2 ? 1 + rng() % 1500 : 17000 + rng() % 83000;
    int alphabet = std::vector<int>{2, 3, 4, 26, 256}[seed % 5];
    std::string s = randomBytes(n, seed, alphabet);
    if (seed % 4 == 0) {  // long repeats, periodic or nearly so
      std::string unit = s.substr(0, 1 + rng() % 40);
      s.clear();
      while (s.size() < n) s += unit;
      // One changed byte makes almost equal rotations differ far from their start, so the prefix
      // doubling has to run for many steps.
      if (seed % 8 == 0) s[rng() % s.size()] ^= 1;
    } else if (seed % 4 == 2) {  // one long repeat
      s = s.substr(0, n / 2);
      s += s;
      s[rng() % s.size()] ^= 1;
    }
    inputs.push_back(s);
  }
  for (const std::string& s : inputs)
    EXPECT_TRUE(sortedRotations(s, bzip2SortRotations(s))) << s.size() << " " << s.substr(0, 40);
}

TEST(Bzip2Stages, MoveToFront) {
  Bzip2Symbols m = bzip2MTF("bbaa");
  EXPECT_EQ(m.used, (std::vector<uint8_t>{'a', 'b'}));
  // b at 1 -> 2; b -> zero; a at 1 -> 2; a -> zero; EOB = 3.
  EXPECT_EQ(m.symbols, (std::vector<uint16_t>{2, kBzip2RunA, 2, kBzip2RunA, 3}));
  Bzip2Symbols one = bzip2MTF("x");
  EXPECT_EQ(one.symbols, (std::vector<uint16_t>{kBzip2RunA, 2}));
  // Five zeros become RUNA then RUNB: 1 * 1 + 2 * 2 = 5. EOB is 2, as one byte value is in use.
  Bzip2Symbols zeros = bzip2MTF("aaaaa");
  EXPECT_EQ(zeros.symbols, (std::vector<uint16_t>{kBzip2RunA, kBzip2RunB, 2}));
}

TEST(Bzip2Stages, InUseAndLengthBits) {
  test::StringSink sink;
  {
    Bzip2BitWriter bw(sink);
    bzip2WriteInUse(bw, {0x00, 0x11, 0xff});
    // An Error is true when it holds a failure, so EXPECT_FALSE means success.
    EXPECT_FALSE(bw.flush());
  }
  // Ranges 0, 1 and 15 are in use, giving c001; then come 8000 for 0x00, 4000 for 0x11 and 0001
  // for 0xff.
  EXPECT_EQ(sink.data, std::string("\xc0\x01\x80\x00\x40\x00\x00\x01", 8));
  sink.data.clear();
  {
    Bzip2BitWriter bw(sink);
    // A = 5: 00010, then 0 0 0, then 10 0 for symbol 3, then 0.
    bzip2WriteCodeLengths(bw, bzip2FixedCodeLengths(5));
    EXPECT_FALSE(bw.flush());
  }
  EXPECT_EQ(sink.data, std::string("\x10\x80", 2));
}

TEST(Bzip2Writer, EmptyAndClose) {
  EXPECT_EQ(encode(""), std::string("BZh1\x17\x72\x45\x38\x50\x90\0\0\0\0", 14));
  test::StringSink sink;
  auto w = newBzip2Writer(sink);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w.value->write("x"));
  EXPECT_FALSE(w.value->close());
  EXPECT_EQ(w.value->write("y").str(), "write after close");
  EXPECT_FALSE(w.value->close());
  // Getting exactly "x" shows that the refused write and the second close added nothing; bytes
  // after the stream would make decode return an error.
  EXPECT_EQ(decode(sink.data), "x");
}

TEST(Bzip2Writer, RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string abab;
  while (abab.size() < 200000) abab += "ab";
  // The lengths sit around the limits: 259 for a run and 80,000 for a block.
  const std::string inputs[] = {
      "",
      "a",
      all,
      std::string(259, 'r'),
      std::string(260, 'r'),
      std::string(262, 'r'),
      std::string(300000, 'r'),
      abab,
      randomBytes(80000, 1),
      randomBytes(80001, 2),
      randomBytes(300000, 3),
      randomBytes(170000, 4, 3),
  };
  for (const std::string& in : inputs) {
    std::string z = encode(in);
    EXPECT_EQ(decode(z), in) << in.size();
    // Chunking of the input and of the reader's input change nothing.
    EXPECT_EQ(encode(in, 4097), z) << in.size();
    if (in.size() < 100000) {
      EXPECT_EQ(decode(z, 3), in) << in.size();
    }
  }
}

// A destination that fails from its second write on.
class FailingSink : public WriteCloser {
 public:
  int writes = 0;
  Error write(std::string_view) override {
    return ++writes >= 2 ? Error::sys(ENOSPC, "write", "out") : Error();
  }
  Error close() override { return {}; }
};

TEST(Bzip2Writer, DestinationErrorIsKept) {
  FailingSink sink;
  auto w = newBzip2Writer(sink);
  ASSERT_TRUE(w.ok());
  Error err;
  // The first 50,000 bytes only fill the block. The second piece completes 80,000, and coding that
  // block overflows the 4096-byte bit buffer many times, so the sink's second write fails there.
  std::string data = randomBytes(400000, 9);
  for (size_t i = 0; i < data.size() && !err; i += 50000)
    err = w.value->write(std::string_view(data).substr(i, 50000));
  if (!err) err = w.value->close();
  EXPECT_EQ(err.str(), "write out: no space left on device");
  // Once the error is kept, nothing more is handed to the sink, though the rest of the block is
  // still being coded.
  EXPECT_EQ(sink.writes, 2);
}

TEST(Bzip2Reader, Errors) {
  std::string a = encode("first\n"), b = encode("second\n");
  std::string flipped = encode(randomBytes(1000, 5, 4));
  // Byte 40 lies beyond the stream and block magic, so the damage must be reported as corrupt
  // data.
  flipped[40] ^= 0x10;
  // An empty stream between two others does not end the reading. A lone "B" could begin another
  // stream, so it counts as a cut-off one, while "garbage" fails at its first byte.
  const std::pair<std::string, std::string> rows[] = {
      {a + b, "first\nsecond\n"},
      {a + encode("") + b, "first\nsecond\n"},
      {"", "error: EOF"},
      {"BZh", "error: unexpected EOF"},
      {a.substr(0, a.size() - 1), "error: unexpected EOF"},
      {a + "B", "error: unexpected EOF"},
      {a + "garbage", "error: bzip2 data invalid: bad magic value"},
      {a + std::string(4, '\0'), "error: bzip2 data invalid: bad magic value"},
      {"hello world", "error: bzip2 data invalid: bad magic value"},
      {"BZh0" + a.substr(4), "error: bzip2 data invalid: bad magic value"},
      {flipped, "error: bzip2 data invalid: corrupt data or checksum mismatch"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(decode(in), want) << in.size();
    // One byte at a time, the decoder often takes input and gives no output; that must not be
    // mistaken for a lack of progress.
    EXPECT_EQ(decode(in, 1), want) << in.size();
  }
}

}  // namespace
}  // namespace kez
