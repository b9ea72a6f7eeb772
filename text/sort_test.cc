/*
 * Checks the numeric key by direct calls and the sort command through its command line. Small
 * tables fix the order, messages and status for each option and for files that cannot be read. A
 * large generated input is then sorted both by the command and by the test's own comparators, and
 * the whole outputs must match, which shows how ties are ordered as well as keys.
 */
#include "text/sort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::kezCommand;
using namespace std::string_literals;

TEST(LeadingNumber, Prefixes) {
  // An exponent is not part of the prefix, so "-3.5e2" gives -3.5 and "1e999" gives 1. A plus sign
  // is not accepted either, which leaves "+5" with an empty prefix and the value 0.
  struct Row {
    std::string text;
    double want;
  } rows[] = {
      {"  42abc", 42}, {"\t-3.5e2", -3.5},
      {"1.2.3", 1.2},  {"+5", 0},
      {".5", 0.5},     {"5.", 5},
      {"-", 0},        {".", 0},
      {"-.", 0},       {"-.5", -0.5},
      {"", 0},         {"x1", 0},
      {"1e999", 1},    {"--1", 0},
      {"1-2", 1},      {std::string(400, '9'), 0},  // beyond the double range
  };
  for (const Row& r : rows) EXPECT_EQ(leadingNumber(r.text), r.want) << r.text;
}

class SortCli : public CliTest {};

CLI_TEST_F(SortCli, Orders) {
  // -r turns the finished order round, ties included: under -f the lines B, a, A sort to a, A, B
  // and come out as B, A, a. -u then keeps the first of each tie as printed, so b, B gives b, but
  // B with -r. Under -n equal numbers fall back to byte order, which puts "2 a" before "2 b".
  checkCases({
      {{"sort"}, "", "", "", 0},
      {{"sort"}, "B\na\nA\n", "A\nB\na\n", "", 0},
      {{"sort", "-f"}, "B\na\nA\n", "a\nA\nB\n", "", 0},
      {{"sort", "-f", "-r"}, "B\na\nA\n", "B\nA\na\n", "", 0},
      {{"sort", "-fr"}, "\xc3\x89\n\xc3\xa9\n", "\xc3\xa9\n\xc3\x89\n", "", 0},
      {{"sort", "-u"}, "a\nb\na\n", "a\nb\n", "", 0},
      {{"sort", "-f", "-u"}, "b\nB\n", "b\n", "", 0},
      {{"sort", "-f", "-u", "-r"}, "b\nB\n", "B\n", "", 0},
      {{"sort", "--ignore-case", "--unique", "--reverse"}, "b\nB\n", "B\n", "", 0},
      {{"sort", "-n"}, "10\n9\n-1\nx\n2.5\n", "-1\nx\n2.5\n9\n10\n", "", 0},
      {{"sort", "--numeric-sort", "-u"}, "1b\n1a\n2\n1a\n", "1a\n2\n", "", 0},
      {{"sort", "-n"}, "2 b\n2 a\n 1\n", " 1\n2 a\n2 b\n", "", 0},
      {{"sort", "-b"}, "  b\n a\n", " a\n  b\n", "", 0},
      {{"sort"}, "  b\n a\n", "  b\n a\n", "", 0},
      {{"sort", "-bu"}, " a\na\n", " a\n", "", 0},
      {{"sort"}, "b\r\na\r\n", "a\nb\n", "", 0},
      {{"sort"}, "b\na", "a\nb\n", "", 0},
      // Prefixes, bytes above 0x7f and NUL bytes, past the first eight bytes.
      {{"sort"},
       "abcdefghij\nabcdefgh\n\xff\nabcdefgh\0\n\n"s,
       "\nabcdefgh\nabcdefgh\0\nabcdefghij\n\xff\n"s,
       "",
       0},
      {{"sort", "-r"}, "a\nc\nb\n", "c\nb\na\n", "", 0},
      {{"sort", "-c"}, "a\n", "", "", 0},
      {{"sort", "-c"}, "a\nc\nb\n", "", "sort: -c: disorder at line 3: b\n", 1},
      {{"sort", "-c", "-r"}, "c\nb\na\n", "", "", 0},
      {{"sort", "--check", "-u"}, "a\na\n", "", "", 0},
      {{"sort", "-cn"}, "10\n9\n", "", "sort: -c: disorder at line 2: 9\n", 1},
      {{"sort", "-k1"}, "", "", "sort: invalid option -- 'k'\n", 2},
      {{"sort", "-o", "x"}, "", "", "sort: invalid option -- 'o'\n", 2},
      {{"sort", "--foo"}, "", "", "sort: invalid option -- '-'\n", 2},
      {{"sort", "-n\xc3\xa9"}, "", "", "sort: invalid option -- '\xc3\xa9'\n", 2},
  });
}

CLI_TEST_F(SortCli, FilesAndFailures) {
  writeFile("a", "z\nm\n");
  writeFile("b", "b\n");
  writeFile("-r", "r\n");
  makeDir("dir");
  // An input that fails does not stop the others from being sorted; it only raises the status to
  // 2. With -c a disorder answers 1 even then, and its line number counts across all the lines
  // loaded, here those of a alone.
  checkCases({
      {{"sort", "a", "-", "b"}, "c\n", "b\nc\nm\nz\n", "", 0},
      {{"sort", "--", "-r", "a"}, "", "m\nr\nz\n", "", 0},
      {{"sort", "a", "nope"},
       "",
       "m\nz\n",
       "sort: cannot read: nope: No such file or directory\n",
       2},
      {{"sort", "dir", "a"}, "", "m\nz\n", "sort: read failed: dir: Is a directory\n", 2},
      {{"sort", "-c", "nope", "a"},
       "",
       "",
       "sort: cannot read: nope: No such file or directory\nsort: -c: disorder at line 2: m\n",
       1},
  });
  // The working directory is set so that the shell's sort finds the file a by its bare name. A
  // failed write gives status 1, unlike the 2 of a failed read.
  auto r = test::runProgram("/bin/sh", {"sh", "-c", kezCommand() + " sort a >/dev/full"},
                            {.cwd = dir()});
  EXPECT_EQ(r.err, "sort: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(SortCli, ManyLinesStableAndReversed) {
  // Words in random case tie under -f, numbers with different tails tie
  // under -n: stability, the reversal of the whole order and -u are checked
  // against a sort of the test's own.
  std::mt19937 rng(3);
  std::vector<std::string> lines;
  std::string in;
  for (int i = 0; i < 20000; ++i) {
    // There are 900 possible numbers for 20000 lines, so each is shared by about 22 lines on
    // average.
    std::string l = std::to_string(rng() % 300) + "." + std::to_string(rng() % 3);
    for (int k = 0; k < 3; ++k) l += static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 3);
    lines.push_back(l);
    in += l + "\n";
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& l : v) s += l + "\n";
    return s;
  };
  // Each line is compared with the last one kept, so equal lines must already be adjacent; the
  // first of each run survives.
  auto uniqueBy = [](const std::vector<std::string>& v, auto same) {
    std::vector<std::string> out;
    for (const std::string& l : v)
      if (out.empty() || !same(out.back(), l)) out.push_back(l);
    return out;
  };

  std::vector<std::string> folded = lines;
  std::stable_sort(folded.begin(), folded.end(),
                   [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  auto sameFolded = [&](const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
  };
  EXPECT_EQ(runIn("sort", {"-f"}, in).out, join(folded));
  EXPECT_EQ(runIn("sort", {"-fu"}, in).out, join(uniqueBy(folded, sameFolded)));
  // Reversing after the stable sort also reverses ties. Sorting with a greater-than comparison
  // would leave them in input order and not match the command.
  std::vector<std::string> rev(folded.rbegin(), folded.rend());
  EXPECT_EQ(runIn("sort", {"-f", "-r"}, in).out, join(rev));
  EXPECT_EQ(runIn("sort", {"-f", "-r", "-u"}, in).out, join(uniqueBy(rev, sameFolded)));

  std::vector<std::string> plain = lines;
  // Stability does not matter here, since lines that tie are the same bytes.
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(runIn("sort", {}, in).out, join(plain));

  // strtod would read an exponent where sort -n does not, but the tails hold only the letters a to
  // c in either case, so both stop at the same place: "12.1aBc" is 12.1.
  auto num = [](const std::string& s) { return std::strtod(s.c_str(), nullptr); };
  std::vector<std::string> byNum = lines;
  std::stable_sort(byNum.begin(), byNum.end(), [&](const std::string& a, const std::string& b) {
    if (num(a) != num(b)) return num(a) < num(b);
    return a < b;
  });
  EXPECT_EQ(runIn("sort", {"-n"}, in).out, join(byNum));
  auto sameNum = [&](const std::string& a, const std::string& b) { return num(a) == num(b); };
  // Within one number the lines are in byte order, so the one kept is the smallest by bytes, not
  // the first read.
  EXPECT_EQ(runIn("sort", {"-n", "-u"}, in).out, join(uniqueBy(byNum, sameNum)));
}

}  // namespace
}  // namespace kez
