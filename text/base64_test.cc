/*
 * Runs the base64, strings, hexdump and od applets as commands and compares their output, error
 * text and exit status with expected values. Small inputs go through tables of cases. Larger
 * base64 inputs are looped over lengths and widths, and checked either by decoding them again or
 * against a second, simpler encoder kept here. The fixtures add nothing to CliTest, and a test
 * writes its named files before running the commands that read them.
 */
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

class Base64 : public CliTest {};

CLI_TEST_F(Base64, EncodeDecodeAndErrors) {
  writeFile("six", "abcdef");
  // Each row holds the arguments, standard input, expected output, expected error text and exit
  // status. Error offsets leave out white space: in "Y\xe3\x80\x80W\n*j" the "*" is byte 6, but
  // the three-byte space and the newline before it make 4 skipped bytes, so the message says 2.
  checkCases({
      {{"base64"}, "abc", "YWJj\n", "", 0},
      {{"base64"}, "", "", "", 0},
      {{"base64", "-w", "0"}, "abcd", "YWJjZA==", "", 0},
      {{"base64", "-w0"}, "ab", "YWI=", "", 0},
      {{"base64", "-w", "abc"}, "abc", "YWJj", "", 0},
      {{"base64", "-w", "4", "six"}, "", "YWJj\nZGVm\n", "", 0},
      {{"base64", "--wrap", "3"}, "abcd", "YWJ\njZA\n==\n", "", 0},
      {{"base64", std::string(1, '-') + "w"}, "", "", "base64: -w requires a number\n", 1},
      {{"base64", "--wrap=8"}, "", "", "base64: unsupported option \"--wrap=8\"\n", 1},
      {{"base64", "-dx"}, "", "", "base64: unsupported option \"-x\"\n", 1},
      // The width is taken whole, and below 1 it means no wrapping.
      {{"base64", "-w", "-10"}, "ab", "YWI=", "", 0},
      {{"base64", "a", "b"}, "", "", "base64: extra operand \"b\"\n", 1},
      {{"base64", "nothere"},
       "",
       "",
       "base64: nothere: open nothere: no such file or directory\n",
       1},
      {{"base64", "-d"}, " YW\tJj\n\xe3\x80\x80", "abc", "", 0},
      {{"base64", "-dw", "0"}, "YWI=\n", "ab", "", 0},
      {{"base64", "--decode"}, "", "", "", 0},
      {{"base64", "-d"},
       "YWJ",
       "",
       "base64: invalid input: illegal base64 data at input byte 3\n",
       1},
      {{"base64", "-d"},
       "YW*j",
       "",
       "base64: invalid input: illegal base64 data at input byte 2\n",
       1},
      {{"base64", "-d"},
       "YQ==YQ==",
       "",
       "base64: invalid input: illegal base64 data at input byte 4\n",
       1},
      {{"base64", "-d"},
       "YQ=x",
       "",
       "base64: invalid input: illegal base64 data at input byte 3\n",
       1},
      {{"base64", "-d"},
       "Y\xe3\x80\x80W\n*j",
       "",
       "base64: invalid input: illegal base64 data at input byte 2\n",
       1},
      {{"base64", "-d"},
       "YWJj YQ\xc3\xa9=",
       "",
       "base64: invalid input: illegal base64 data at input byte 6\n",
       1},
      {{"base64", "-d"},
       "YWJj\xff",
       "",
       "base64: invalid input: illegal base64 data at input byte 4\n",
       1},
  });
}

CLI_TEST_F(Base64, RoundTripAllBytesAndWriteError) {
  std::string all;
  // 256 leaves remainder 1 when divided by 3, so over three copies each byte value falls once on
  // each position of a three-byte group.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 57 bytes encode to exactly one full line of 76 characters, and 58 spill four characters onto a
  // second line; 0 to 3 cover empty input and each padding form.
  for (size_t len : {0u, 1u, 2u, 3u, 57u, 58u, 768u}) {
    writeFile("in", all.substr(0, len));
    test::RunResult enc = kez({"base64", "in"});
    test::RunOptions o;
    o.in = enc.out;
    EXPECT_EQ(kez({"base64", "-d"}, o).out, all.substr(0, len)) << len;
  }
  // Both ways say a lost output alike.
  writeFile("enc", kez({"base64", "in"}).out);
  // An empty mode stands for encoding. The file "in" still holds the 768 bytes of the last loop
  // pass, and "enc" their wrapped encoding.
  for (const char* mode : {"", "-d"}) {
    std::vector<std::string> args = {"base64"};
    if (*mode) args.push_back(mode);
    args.push_back(*mode ? "enc" : "in");
    // On Linux each write to /dev/full fails with "no space left on device".
    test::RunResult full = kez(args, {.stdoutFile = "/dev/full"});
    EXPECT_EQ(full.err, "base64: write error: write /dev/stdout: no space left on device\n")
        << mode;
    EXPECT_EQ(full.status, 1) << mode;
  }
}

class Strings : public CliTest {};

CLI_TEST_F(Strings, RunsAndOptions) {
  // The length is given because the literal contains NUL bytes, at which a plain C string would
  // end; 21 counts them and the closing \x80.
  const std::string in("ab\0abcd\0abcdef\x01x\tyzw\x80", 21);
  writeFile("f", in);
  checkCases({
      {{"strings"}, in, "abcd\nabcdef\nx\tyzw\n", "", 0},
      {{"strings", "-n", "2", "f"}, "", "ab\nabcd\nabcdef\nx\tyzw\n", "", 0},
      {{"strings", "-2", "-", "-n", "6"}, in, "abcdef\n", "", 0},
      {{"strings", "-n", "x"}, std::string("a\0b", 3), "a\nb\n", "", 0},
      {{"strings", "-x"}, in, "", "", 1},
      {{"strings", "--"}, in, "", "", 1},
      {{"strings", "-n"}, in, "", "", 1},
      {{"strings", "-n6"}, in, "", "", 1},
      {{"strings", "nothere", "f"},
       "",
       "abcd\nabcdef\nx\tyzw\n",
       "strings: nothere: open nothere: no such file or directory\n",
       1},
  });
}

class Dump : public CliTest {};

CLI_TEST_F(Dump, Layouts) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
  const std::string full16 =
      "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n00000010\n";
  // The 21 characters up to "0a", 38 blanks and the space before the bar put the "|" at column 60,
  // counted from 0, as in the full line above.
  const std::string abcHex = "00000000  61 62 63 0a" + std::string(38, ' ');
  checkCases({
      {{"hexdump"}, "abc\n", abcHex + " |abc.|\n00000004\n", "", 0},
      {{"od"}, "abc\n", abcHex + "\n00000004\n", "", 0},
      {{"od", "-c"}, "abc\n", abcHex + " |abc.|\n00000004\n", "", 0},
      {{"hexdump", "-C"}, sixteen, full16, "", 0},
      {{"hexdump"}, "", "00000000\n", "", 0},
      {{"od", "a", "b"}, "", "", "od: too many operands\n", 1},
      {{"hexdump", "-x"}, "", "", "hexdump: -x: open -x: no such file or directory\n", 1},
      // Only the first word can be an option.
      {{"hexdump", "-C", "-C"}, "", "", "hexdump: -C: open -C: no such file or directory\n", 1},
      {{"hexdump", "-"},
       "\x7f~",
       "00000000  7f 7e " + std::string(43, ' ') + " |.~|\n00000002\n",
       "",
       0},
  });
}

// The encoder streams its input in blocks; across block boundaries, from a
// file or a pipe, it writes what encoding the whole input at once writes.
std::string referenceEncoding(const std::string& in, size_t width) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
    // bits. Missing bytes stay zero: "a" gives 0x610000, so the indexes are 24 and 16 and the text
    // is "YQ==".
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    text += abc[v >> 18];
    text += abc[(v >> 12) & 63];
    text += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    text += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  if (width == 0) return text;
  std::string out;
  // The last piece gets a newline even when shorter than width, and empty input gives no line at
  // all.
  for (size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + "\n";
  return out;
}

CLI_TEST_F(Base64, StreamsAcrossBlocksAndKeepsTheBound) {
  std::string data;
  // The product is taken before the shift, so i = 1 gives 247. The data must stay longer than the
  // largest length below, since substr would quietly cut it short.
  for (size_t i = 0; data.size() < 400000; ++i) data.push_back(static_cast<char>(i * 7919 >> 5));
  // The encoder's block is 196608 bytes: these are one byte less, exactly one block, one byte
  // more, and two blocks plus one. A block makes 262144 characters, which at width 76 leaves 20 on
  // an open line that the next block must continue.
  for (size_t len : {196607u, 196608u, 196609u, 393217u}) {
    writeFile("in", data.substr(0, len));
    for (size_t width : {0u, 76u, 7u}) {
      std::string w = std::to_string(width);
      EXPECT_EQ(kez({"base64", "-w", w, "in"}).out, referenceEncoding(data.substr(0, len), width))
          << len << " " << width;
      test::RunOptions o;
      // Reads from a pipe may come back short and end inside a three-byte group, so the encoder
      // has to carry the leftover bytes into its next read.
      o.in = data.substr(0, len);
      EXPECT_EQ(kez({"base64", "-w", w}, o).out, referenceEncoding(data.substr(0, len), width))
          << len << " " << width << " piped";
    }
  }
  // A file beyond the bound is refused before anything is written.
  writeFile("big", "");
  // Extends the empty file to one byte past 1 GiB without writing data, so the size alone triggers
  // the refusal.
  ASSERT_EQ(truncate(path("big").c_str(), (int64_t{1} << 30) + 1), 0);
  checkCases(
      {{{"base64", "big"}, "", "", "base64: big: read big: input exceeds the 1 GiB limit\n", 1}});
}

}  // namespace
}  // namespace kez
