/*
 * Checks cut at two levels. The first test feeds range lists through parseRanges, mergeRanges and
 * cutChars and compares the result with a position-by-position selection by inRanges. The CLI
 * tests then run the command itself and compare standard output, standard error and exit status
 * for selections, bad usage, unreadable inputs and a full output device.
 */
#include "text/cut.h"

#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::runToFull;

// The lists cover unsorted, overlapping, adjacent and open-ended ranges. For example "7,3-4,5"
// must select positions 3, 4, 5 and 7, giving "cdeg" in line order whatever order the list has.
TEST(CutRanges, MergeMatchesSelection) {
  // The merged walk must select exactly what inRanges selects.
  for (const char* list : {"3,1", "2-", "-3,5", "1-2,2-4,9", "4-6,1,5-", "7,3-4,5", "-"}) {
    Result<std::vector<CutRange>> r = parseRanges(list);
    // Stops the test before r.value is read from a failed parse.
    ASSERT_TRUE(r.ok()) << list;
    // mergeRanges takes its argument by value, so r.value stays unmerged for the inRanges check
    // below.
    std::vector<CutRange> merged = mergeRanges(r.value);
    // The line is plain ASCII, so byte index and character position agree. Its 12 characters go
    // past the largest bound in the lists, 9, which gives open-ended ranges something left to
    // select.
    std::string line = "abcdefghijkl", got, want;
    cutChars(line, merged, &got);
    // Positions are 1-based, hence i + 1 for the byte at i.
    for (size_t i = 0; i < line.size(); ++i)
      if (inRanges(r.value, static_cast<int64_t>(i + 1))) want += line[i];
    EXPECT_EQ(got, want) << list;
  }
}

class CutCli : public CliTest {};

// Fields come out in line order and once each, so "-f3,1" equals "-f1,3" and "-f1-2,2-3" does not
// repeat b. A selection past the last field still yields an empty line. Characters are counted by
// code point, so "-c2-3" of "héllo" is "él", and an invalid byte takes one position. A carriage
// return before the newline is not part of the line, and a last line without a newline gains one.
CLI_TEST_F(CutCli, Selection) {
  const std::string abc = "a:b:c\n";
  // Each row holds the command words, standard input, expected output, expected error text and
  // exit status.
  checkCases({
      {{"cut", "-f2", "-d:"}, abc, "b\n", "", 0},
      {{"cut", "-d:", "-f1,3"}, abc, "a:c\n", "", 0},
      {{"cut", "-d:", "-f3,1"}, abc, "a:c\n", "", 0},
      {{"cut", "-d", ":", "-f", "2-"}, abc, "b:c\n", "", 0},
      {{"cut", "-d:", "-f5"}, abc, "\n", "", 0},
      {{"cut", "-d:", "-f1-2,2-3"}, abc, "a:b:c\n", "", 0},
      {{"cut", "-d:", "-f-"}, "::\n", "::\n", "", 0},
      {{"cut", "-f2"}, "a:b\nx\ty\n", "a:b\ny\n", "", 0},
      {{"cut", "-sf2"}, "a:b\nx\ty\n", "y\n", "", 0},
      {{"cut", "--only-delimited", "--fields", "1"}, "a\n", "", "", 0},
      {{"cut", "-d:", "-f1,2", "--output-delimiter=,"}, abc, "a,b\n", "", 0},
      {{"cut", "-d:", "-f1,3", "--output-delimiter="}, abc, "ac\n", "", 0},
      {{"cut", "-d:", "-f1-3", "--output-delimiter=<>"}, abc, "a<>b<>c\n", "", 0},
      {{"cut", "-d", "\xc3\xa9", "-f2,3"},
       "a\xc3\xa9"
       "b\xc3\xa9"
       "c\n",
       "b\xc3\xa9"
       "c\n",
       "",
       0},
      {{"cut", "-f1", "-d", "\xff"},
       "a\xff"
       "b\n",
       "a\n",
       "",
       0},
      {{"cut", "-c2-3"}, "h\xc3\xa9llo\n", "\xc3\xa9l\n", "", 0},
      {{"cut", "-c1,3"},
       "\xff"
       "ab\n",
       "\xef\xbf\xbd"
       "b\n",
       "",
       0},
      {{"cut", "--characters", "3-"}, "ab\ncdef", "\nef\n", "", 0},
      {{"cut", "-c", "2"}, "a\r\n", "\n", "", 0},
      {{"cut", "-d:", "-f2", "--", "-"}, "x:y\n", "y\n", "", 0},
      {{"cut", "-d:", "-f", "99999999999999"}, abc, "\n", "", 0},
      // A value is taken whole, even when it looks like letters.
      {{"cut", "-c", "-10"}, "abcdefghijkl\n", "abcdefghij\n", "", 0},
  });
}

// Each row expects status 1 and nothing on standard output. An empty list value counts as no list
// at all, while ",," is a list without any range and has its own message.
CLI_TEST_F(CutCli, Errors) {
  const std::string list = "cut: you must specify a list of bytes, characters, or fields\n";
  checkCases({
      {{"cut", "x"}, "", "", list, 1},
      {{"cut", "-f", ""}, "", "", list, 1},
      {{"cut", "-f1", "-c1"}, "", "", "cut: only one type of list may be specified\n", 1},
      {{"cut", "-c1", "-s"},
       "",
       "",
       "cut: suppressing non-delimited lines is only meaningful in field mode\n",
       1},
      {{"cut", "-d", "ab", "-f1"}, "", "", "cut: the delimiter must be a single character\n", 1},
      {{"cut", "-d", "", "-f1"}, "", "", "cut: the delimiter must be a single character\n", 1},
      {{"cut", "-f", "0"}, "", "", "cut: invalid field value \"0\"\n", 1},
      {{"cut", "-f", "3-1"}, "", "", "cut: invalid decreasing range \"3-1\"\n", 1},
      {{"cut", "-f", "x-2"}, "", "", "cut: invalid range \"x-2\"\n", 1},
      {{"cut", "-f", "1-2-3"}, "", "", "cut: invalid range \"1-2-3\"\n", 1},
      {{"cut", "-f", ",,"}, "", "", "cut: empty list\n", 1},
      {{"cut", "-b", "1"}, "", "", "cut: invalid option \"-b\"\n", 1},
      {{"cut", "--fields=1"}, "", "", "cut: invalid option \"--fields=1\"\n", 1},
      {{"cut", "-f"}, "", "", "cut: option requires an argument -- 'f'\n", 1},
      {{"cut", "-c1", "-d"}, "", "", "cut: option requires an argument -- 'd'\n", 1},
      {{"cut", "-c"}, "", "", "cut: option requires an argument -- 'c'\n", 1},
      {{"cut", "--output-delimiter", "-f1"},
       "",
       "",
       "cut: invalid option \"--output-delimiter\"\n",
       1},
      // An unknown letter is named as the word it would be alone, by its first byte.
      {{"cut", "-f1", "-s\xc3\xa9"}, "", "", "cut: invalid option \"-\\xc3\"\n", 1},
  });
}

// An operand that cannot be read is reported and passed over: present lies between two such
// operands and its field is still printed, but the status ends as 1.
CLI_TEST_F(CutCli, Inputs) {
  writeFile("present", "p:q\n");
  test::RunResult r = run("cut", {"-d:", "-f2", "missing", "present", "."});
  EXPECT_EQ(r.out, "q\n");
  EXPECT_EQ(r.err,
            "cut: missing: open missing: no such file or directory\n"
            "cut: .: Is a directory\n");
  EXPECT_EQ(r.status, 1);

  // The file is readable here, so the failed write alone accounts for the message and the status.
  r = runToFull(dir(), {"cut", "-c1", "present"});
  EXPECT_EQ(r.err, "cut: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
