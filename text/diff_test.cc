/*
 * Checks lineDiff against a second, simpler implementation on random inputs and on fixed tie
 * cases, then runs the diff command for its output format, exit statuses, size limit and write
 * errors. The reference builds its table over all the lines without skipping a common start or
 * numbering lines, so a mistake in those shortcuts shows up as a mismatch.
 */
#include "text/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Puts the mark in front of the line, so that one string comparison checks both.
std::string mk(char mark, std::string_view l) {
  std::string s(1, mark);
  s.append(l);
  return s;
}

// The difference computed the plain way: a full table over all lines, no
// shortcuts, as the output is defined.
std::vector<std::string> reference(const std::vector<std::string_view>& a,
                                   const std::vector<std::string_view>& b) {
  size_t n = a.size(), m = b.size();
  std::vector<std::string> out{"@@ -1 +1 @@"};
  // Dividing avoids overflow in n * m, and n > 0 guards the division. For n = 2000 the quotient is
  // 2000, so m = 2000 still uses the table and m = 2001 does not.
  if (n > 0 && 4000000 / n < m) {
    for (auto l : a) out.push_back(mk('-', l));
    for (auto l : b) out.push_back(mk('+', l));
    return out;
  }
  // t[i][j] is the longest common subsequence length of a from i on and b from j on. The extra row
  // and column stay 0 for the empty suffixes, so i + 1 and j + 1 are valid indexes at the last
  // line.
  std::vector<std::vector<int64_t>> t(n + 1, std::vector<int64_t>(m + 1, 0));
  // Filled from the end, because each cell depends on cells with larger indexes.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  // Walks forward from the start, taking equal lines first. With "a", "b" against "a", "c", both
  // neighbours are 0 after the common "a", and the tie adds "c" before removing "b".
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.push_back(mk(' ', a[i]));
      ++i, ++j;
    } else if (j == m) {
      out.push_back(mk('-', a[i++]));
    } else if (i == n) {
      out.push_back(mk('+', b[j++]));
    } else if (t[i + 1][j] > t[i][j + 1]) {
      out.push_back(mk('-', a[i++]));
    } else {
      out.push_back(mk('+', b[j++]));
    }
  }
  return out;
}

std::vector<std::string> run(const std::vector<std::string_view>& a,
                             const std::vector<std::string_view>& b) {
  std::vector<std::string> out;
  // Mark 0 denotes the header, which is kept bare; passing it to mk would put a NUL byte in front.
  lineDiff(a, b, [&](char mark, std::string_view l) {
    out.push_back(mark ? mk(mark, l) : std::string(l));
  });
  return out;
}

// Sizes run from 0 to 11, so empty inputs occur and the product stays far below the table limit.
TEST(LineDiff, MatchesThePlainTableOnRandomInputs) {
  static const std::string_view kWords[] = {"a", "b", "c", "d", ""};
  // The fixed seed gives the same inputs on every run, so a reported round can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string_view> a, b;
    size_t n = rng() % 12, m = rng() % 12;
    // Between 1 and 5 distinct words are used. Few words mean many repeated lines and so many
    // ties; the empty line appears only when all five are in use.
    size_t alphabet = 1 + rng() % 5;
    for (size_t i = 0; i < n; ++i) a.push_back(kWords[rng() % alphabet]);
    for (size_t j = 0; j < m; ++j) b.push_back(kWords[rng() % alphabet]);
    ASSERT_EQ(run(a, b), reference(a, b)) << "round " << round;
  }
}

// In the second case removing "x" keeps one common line and adding "a" first keeps none, so the
// removal wins despite the preference for adding.
TEST(LineDiff, TieBreakPrefersAddingFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(run({"a", "b"}, {"a", "c"}), (V{"@@ -1 +1 @@", " a", "+c", "-b"}));
  EXPECT_EQ(run({"x", "a"}, {"a"}), (V{"@@ -1 +1 @@", "-x", " a"}));
  EXPECT_EQ(run({"a"}, {"x", "a"}), (V{"@@ -1 +1 @@", "+x", " a"}));
}

class DiffTest : public test::CliTest {};

// Status 0 means equal, 1 different and 2 an error. One final newline is ignored, which makes A
// equal to C and the empty E equal to N, but a carriage return counts as part of the line. Only a
// first "-u" is an option; a second one is taken as a file name.
CLI_TEST_F(DiffTest, OutputAndStatus) {
  writeFile("A", "a\nb\n");
  writeFile("B", "a\nc\n");
  writeFile("C", "a\nb");
  writeFile("E", "");
  writeFile("N", "\n");
  writeFile("R", "a\r\nb\n");
  const std::string ab = "--- A\n+++ B\n@@ -1 +1 @@\n a\n+c\n-b\n";
  checkCases({
      {{"diff", "A", "B"}, "", ab, "", 1},
      {{"diff", "-u", "A", "B"}, "", ab, "", 1},
      {{"diff", "A", "C"}, "", "", "", 0},
      {{"diff", "E", "N"}, "", "", "", 0},
      {{"diff", "A", "R"}, "", "--- A\n+++ R\n@@ -1 +1 @@\n+a\r\n-a\n b\n", "", 1},
      {{"diff", "-", "B"}, "a\nb\n", "--- -\n+++ B\n@@ -1 +1 @@\n a\n+c\n-b\n", "", 1},
      {{"diff", "A", "-u", "B"}, "", "", "diff: expected two files\n", 2},
      {{"diff", "-u", "-u", "A"}, "", "", "diff: open -u: no such file or directory\n", 2},
      {{"diff", "A"}, "", "", "diff: expected two files\n", 2},
      {{"diff", "missing", "A"}, "", "", "diff: open missing: no such file or directory\n", 2},
  });
}

// 2000 by 2000 lines is exactly the limit of 4,000,000 and still uses the table, while one extra
// line in B1 goes over it. The order of the output tells the two paths apart: additions come first
// from the table, removals first from the fallback.
CLI_TEST_F(DiffTest, LargeInputsTakeTheFallback) {
  std::string a, b;
  for (int i = 0; i < 2000; ++i) {
    std::string num = std::to_string(i);
    a.append("l").append(num).append("\n");
    b.append("m").append(num).append("\n");
  }
  writeFile("A", a);
  writeFile("B", b);
  writeFile("B1", b + "extra\n");
  test::RunResult table = run("diff", {"A", "B"});
  test::RunResult fallback = run("diff", {"A", "B1"});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(fallback.status, 1);
  std::string minus, plus;
  for (int i = 0; i < 2000; ++i) {
    std::string num = std::to_string(i);
    minus.append("-l").append(num).append("\n");
    plus.append("+m").append(num).append("\n");
  }
  // Nothing in common: the table adds first at every step.
  EXPECT_EQ(table.out, "--- A\n+++ B\n@@ -1 +1 @@\n" + plus + minus);
  EXPECT_EQ(fallback.out, "--- A\n+++ B1\n@@ -1 +1 @@\n" + minus + plus + "+extra\n");
}

// The files differ, which would normally give status 1; the failed write must turn that into 2.
CLI_TEST_F(DiffTest, WriteFailureIsReported) {
  writeFile("A", "a\n");
  writeFile("B", "b\n");
  test::RunOptions o;
  // The shell command names A and B relatively, so it has to run in the test's directory.
  o.cwd = dir();
  test::RunResult r =
      test::runProgram("/bin/sh", {"sh", "-c", "\"$0\" diff A B >/dev/full", test::kezBinary()}, o);
  EXPECT_EQ(r.err, "diff: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace kez
