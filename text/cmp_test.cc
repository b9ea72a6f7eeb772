/*
 * Checks cmp through its command line: where the first difference is reported, how an early end of
 * input is worded, and which failure wins when several apply. Differences go to standard output
 * and end-of-input notices to standard error, both with status 1, while trouble gives status 2.
 * Cases list arguments, standard input, expected output, expected errors and status.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class CmpTest : public test::CliTest {};

CLI_TEST_F(CmpTest, DifferencesAndEndsOfInput) {
  writeFile("abc", "abc");
  writeFile("abd", "abd");
  writeFile("ab", "ab");
  writeFile("anb", "a\nb");
  writeFile("anc", "a\nc");
  writeFile("abn", "ab\n");
  writeFile("abncd", "ab\ncd");
  writeFile("empty", "");
  writeFile("x", "x");
  checkCases({
      {{"cmp", "abc", "abd"}, "", "abc abd differ: byte 3, line 1\n", "", 1},
      {{"cmp", "anb", "anc"}, "", "anb anc differ: byte 3, line 2\n", "", 1},
      {{"cmp", "abc", "abc"}, "", "", "", 0},
      {{"cmp", "abn", "abncd"}, "", "", "cmp: EOF on 'abn' after byte 3, line 1\n", 1},
      {{"cmp", "ab", "abc"}, "", "", "cmp: EOF on 'ab' after byte 2, in line 1\n", 1},
      {{"cmp", "abncd", "abn"}, "", "", "cmp: EOF on 'abn' after byte 3, line 1\n", 1},
      {{"cmp", "empty", "x"}, "", "", "cmp: EOF on 'empty' which is empty\n", 1},
      {{"cmp", "-s", "abc", "abd"}, "", "", "", 1},
      {{"cmp", "--quiet", "--silent", "ab", "abc"}, "", "", "", 1},
      {{"cmp", "-s", "missing", "abc"},
       "",
       "",
       "cmp: missing: open missing: no such file or directory\n",
       2},
      {{"cmp", "abc", "missing"},
       "",
       "",
       "cmp: missing: open missing: no such file or directory\n",
       2},
      {{"cmp", "missing", "nope"},
       "",
       "",
       "cmp: missing: open missing: no such file or directory\n",
       2},
      {{"cmp", "-", "abc"}, "abc", "", "cmp: unsupported option \"-\"\n", 2},
      {{"cmp", "-l", "abc", "abd"}, "", "", "cmp: unsupported option \"-l\"\n", 2},
      {{"cmp", "-ss", "abc", "abd"}, "", "", "cmp: unsupported option \"-ss\"\n", 2},
      {{"cmp", "--", "-", "abd"}, "abc", "- abd differ: byte 3, line 1\n", "", 1},
      {{"cmp", "abd", "-"}, "abd", "", "", 0},
      {{"cmp", "--", "-", "-"}, "x", "", "cmp: EOF on '-' which is empty\n", 1},
      // One pipe under two names: the first reading takes all of it.
      {{"cmp", "/dev/stdin", "-"}, "x", "", "cmp: EOF on '-' which is empty\n", 1},
      {{"cmp", "abc"}, "", "", "cmp: expected two files\n", 2},
      {{"cmp", "abc", "abd", "x"}, "", "", "cmp: expected two files\n", 2},
      {{"cmp", "abc", "-s", "abd"}, "", "", "cmp: expected two files\n", 2},
  });
}

CLI_TEST_F(CmpTest, PositionsAcrossLargeInputs) {
  // Several read chunks' worth, with newlines throughout.
  std::string base;
  // Each line is 7 bytes, so base holds 700000 bytes.
  for (int i = 0; i < 100000; ++i) base += "line " + std::to_string(i % 10) + "\n";
  std::string changed = base;
  changed[650001] = '#';
  long long linesBefore = std::count(base.begin(), base.begin() + 650001, '\n');
  writeFile("base", base);
  writeFile("changed", changed);
  // 600005 is 7 times 85715, so this copy ends exactly on a newline.
  writeFile("cut", base.substr(0, 600005));
  writeFile("cutmid", base.substr(0, 600003));
  long long cutLines = std::count(base.begin(), base.begin() + 600005, '\n');
  // cutmid stops two bytes before the newline that ends its last line.
  ASSERT_EQ(base[600004], '\n');
  checkCases({
      {{"cmp", "base", "changed"},
       "",
       "base changed differ: byte 650002, line " + std::to_string(linesBefore + 1) + "\n",
       "",
       1},
      {{"cmp", "base", "base"}, "", "", "", 0},
      {{"cmp", "base", "-"}, base, "", "", 0},
      {{"cmp", "--", "-", "changed"},
       base,
       "- changed differ: byte 650002, line " + std::to_string(linesBefore + 1) + "\n",
       "",
       1},
      {{"cmp", "base", "cut"},
       "",
       "",
       "cmp: EOF on 'cut' after byte 600005, line " + std::to_string(cutLines) + "\n",
       1},
      {{"cmp", "cutmid", "base"},
       "",
       "",
       "cmp: EOF on 'cutmid' after byte 600003, in line " + std::to_string(cutLines) + "\n",
       1},
  });
}

CLI_TEST_F(CmpTest, InputBeyondTheBoundFails) {
  writeFile("big", "");
  // Extending the empty file gives it a size one byte over 1 GiB without writing that much data.
  ASSERT_EQ(truncate(path("big").c_str(), (int64_t{1} << 30) + 1), 0);
  writeFile("small", "");
  // The first input is opened and measured before the second is opened, so "big" is blamed ahead
  // of "missing", and "missing" ahead of "big".
  checkCases({
      {{"cmp", "small", "big"}, "", "", "cmp: big: read big: input exceeds the 1 GiB limit\n", 2},
      {{"cmp", "-s", "big", "small"},
       "",
       "",
       "cmp: big: read big: input exceeds the 1 GiB limit\n",
       2},
      {{"cmp", "big", "missing"}, "", "", "cmp: big: read big: input exceeds the 1 GiB limit\n", 2},
      {{"cmp", "missing", "big"},
       "",
       "",
       "cmp: missing: open missing: no such file or directory\n",
       2},
      {{"diff", "small", "big"}, "", "", "diff: read big: input exceeds the 1 GiB limit\n", 2},
  });
}

CLI_TEST_F(CmpTest, WriteFailureIsReported) {
  writeFile("A", "a");
  writeFile("B", "b");
  test::RunOptions o;
  o.cwd = dir();
  // The shell takes the word after the script as $0, here the program's path, and redirects only
  // standard output, so the error text can still be captured.
  test::RunResult r =
      test::runProgram("/bin/sh", {"sh", "-c", "\"$0\" cmp A B >/dev/full", test::kezBinary()}, o);
  EXPECT_EQ(r.err, "cmp: write error: write /dev/stdout: no space left on device\n");
  // A failed write gives 2 although the files differ, which alone would give 1.
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace kez
