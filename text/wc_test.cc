#include "text/wc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::PieceReader;

TEST(CountWc, SameCountsWhateverTheReadSizes) {
  // U+00A0 and U+3000 are white space, U+00E9 is not, \xff and a cut
  // sequence are one character each and belong to words.
  const std::string text =
      "a\xc2\xa0"
      "b \xc3\xa9t\xc3\xa9\n\xe3\x80\x80x\xff\xe2\x80 y\n\xf0\x9f\x98\x80";
  for (size_t piece : {1, 2, 3, 5, 7, 4096}) {
    PieceReader r(text, piece);
    Result<WcCount> c = countWc(r);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value.lines, 2) << piece;
    EXPECT_EQ(c.value.words, 6) << piece;
    EXPECT_EQ(c.value.bytes, static_cast<int64_t>(text.size())) << piece;
    EXPECT_EQ(c.value.chars, 17) << piece;
  }
  // Newlines counted without decoding, across the vector and tail paths.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += (i % 3 ? "xy" : "\n");
  PieceReader r(many, 65536);
  Result<WcCount> c = countWc(r, false);
  EXPECT_EQ(c.value.lines, 23334);
  EXPECT_EQ(c.value.bytes, static_cast<int64_t>(many.size()));
}

class WcCli : public CliTest {};

CLI_TEST_F(WcCli, StandardInput) {
  checkCases({
      {{"wc"}, "hello world\n", "      1       2      12\n", "", 0},
      {{"wc", "-l"}, "a\nb\n", "2\n", "", 0},
      {{"wc", "-w", "-l"}, " a  b\tc\n", "      1       3\n", "", 0},
      {{"wc", "-cm"}, "\xc3\xa9\n", "      3       2\n", "", 0},
      {{"wc", "-mc"}, "\xc3\xa9\n", "      3       2\n", "", 0},
      {{"wc", "--chars", "--lines"}, "\xff\xfe x", "      0       4\n", "", 0},
      {{"wc", "-"}, "", "      0       0       0 -\n", "", 0},
      {{"wc", "-x"}, "", "", "wc: invalid option -- 'x'\n", 1},
      {{"wc", "-l\xc3\xa9"}, "", "", "wc: invalid option -- '\xc3\xa9'\n", 1},
      {{"wc", "--foo"}, "", "", "wc: invalid option -- '-'\n", 1},
  });
}

CLI_TEST_F(WcCli, FilesWidthsAndTotals) {
  writeFile("big", std::string(1233, 'x') + "\n");  // 1,234 bytes: width 4
  writeFile("b", "one two\nthree\n");
  writeFile("-l", "x\n");
  makeDir("d");
  checkCases({
      {{"wc", "big"}, "", "   1    1 1234 big\n", "", 0},
      {{"wc", "-l", "big"}, "", "1 big\n", "", 0},
      // The width is the digits of the size sum; a missing operand forces 7.
      {{"wc", "-l", "b", "big"}, "", "   2 b\n   1 big\n   3 total\n", "", 0},
      {{"wc", "a", "b"},
       "",
       "      2       3      14 b\n      2       3      14 total\n",
       "wc: a: No such file or directory\n",
       1},
      {{"wc", "--", "-l"}, "", "1 1 2 -l\n", "", 0},
      {{"wc", "d"}, "", "      0       0       0 d\n", "wc: d: Is a directory\n", 1},
  });
  // A regular file as standard input takes its size for the width.
  test::RunResult r =
      test::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" wc < big", test::kezBinary()},
                       {.in = {}, .env = {}, .cwd = dir()});
  EXPECT_EQ(r.out, "   1    1 1234\n");

  r = test::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" wc big > /dev/full", test::kezBinary()},
                       {.in = {}, .env = {}, .cwd = dir()});
  EXPECT_EQ(r.err, "wc: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
