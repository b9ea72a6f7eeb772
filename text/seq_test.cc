/*
 * Checks seq through its command line, against tables of arguments and expected results, and
 * in-process through seqTo. The in-process runs go through seqOnce, which sets a process-wide
 * switch, runs one sequence and clears the switch again, so that the same arguments can be counted
 * both in place and value by value and the two outcomes compared. The number helpers are tested by
 * direct calls.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/in_process.h"
#include "tests/test_kind.h"
#include "text/seq.h"

namespace kez {
namespace {

class SeqCli : public test::CliTest {};

// A row holds arguments, input, expected output, expected error text and exit status. With -w the
// minus sign counts towards the width: "-0.5" takes four characters, so 0 is printed as 00.0. A
// value that converts only in part, such as 1.5 under %d, is still printed and leaves the status
// 0.
CLI_TEST_F(SeqCli, Sequences) {
  checkCases({
      {{"seq", "3"}, "", "1\n2\n3\n", "", 0},
      {{"seq", "3", "1"}, "", "", "", 0},
      {{"seq", "-1"}, "", "", "", 0},
      {{"seq", "5", "-2", "0"}, "", "5\n3\n1\n", "", 0},
      {{"seq", "0", "0.1", "0.3"}, "", "0.0\n0.1\n0.2\n0.3\n", "", 0},
      {{"seq", "1", "0.10", "1.2"}, "", "1.00\n1.10\n1.20\n", "", 0},
      {{"seq", "1e-2", "0.02"}, "", "0.01\n", "", 0},
      {{"seq", "-w", "8", "10"}, "", "08\n09\n10\n", "", 0},
      {{"seq", "-w", "-1", "1"}, "", "-1\n00\n01\n", "", 0},
      {{"seq", "--equal-width", "-0.5", "0.5", "1"}, "", "-0.5\n00.0\n00.5\n01.0\n", "", 0},
      {{"seq", "-s", ",", "1", "3"}, "", "1,2,3\n", "", 0},
      {{"seq", "-s", "", "-w", "9", "11"}, "", "091011\n", "", 0},
      {{"seq", "-f", "%.2f", "1", "2"}, "", "1.00\n2.00\n", "", 0},
      {{"seq", "-f", "", "2"}, "", "1\n2\n", "", 0},
      {{"seq", "-f", "%g|%05.1f", "0.5", "1"}, "", "0.5|000.0\n", "", 0},
      {{"seq", "-f", "<%d>", "2"}, "", "<1>\n<2>\n", "", 0},
      {{"seq", "-f", "x", "2"}, "", "x\nx\n", "", 0},
      {{"seq", "-f", "%d", "1.5", "2"},
       "",
       "1\n",
       "printf: '1.5': value not completely converted\n",
       0},
      {{"seq", "-f", "%l", "2"}, "", "", "seq: unsupported conversion %l\n", 1},
      {{"seq", "--", "2"}, "", "1\n2\n", "", 0},
      {{"seq", "0x1p4", "0x11p0"}, "", "16\n17\n", "", 0},
      {{"seq", "1", "nan", "3"}, "", "", "", 0},
      {{"seq", "1", "inf"}, "", "", "", 0},
  });
}

// Options are read only before the first operand and -s takes its value as a separate word, so
// "-s," and the -w in "1 -w 3" are both rejected as numbers.
CLI_TEST_F(SeqCli, Errors) {
  const std::string ops = "seq: expected LAST, FIRST LAST, or FIRST INCREMENT LAST\n";
  checkCases({
      {{"seq"}, "", "", ops, 1},
      {{"seq", "1", "2", "3", "4"}, "", "", ops, 1},
      {{"seq", "-f"}, "", "", "seq: -f requires an argument\n", 1},
      {{"seq", "-w", "-s"}, "", "", "seq: -s requires an argument\n", 1},
      {{"seq", "-s,", "1", "3"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", "-x"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", "1", "0", "5"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", "1", "-w", "3"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", "-ws", "1"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", " 1"}, "", "", "seq: invalid numeric operand\n", 1},
      {{"seq", "0x10"}, "", "", "seq: invalid numeric operand\n", 1},
  });
  // A failed write ends the run early, whichever road the values take.
  for (std::string args : {"1 3", "1 1e15", "-f %g 1 1e15", "-w 0.5 1e15", "1e-5000 1e15"}) {
    SCOPED_TRACE(args);
    // The shell redirects to /dev/full, where a write fails for lack of space. Counting to 1e15
    // would take far too long, so the test gets past those rows only if the failure stops the
    // count.
    auto r = test::runProgram("/bin/sh",
                              {"sh", "-c", test::kezBinary() + " seq " + args + " >/dev/full"}, {});
    EXPECT_EQ(r.err, "seq: write error: write /dev/stdout: no space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
}

CLI_TEST_F(SeqCli, HugeDecimalsStreamWithoutStoring) {
  auto r = run("seq", {"-w", "1e-100000", "1"});
  ASSERT_EQ(r.status, 0);
  // Each line is "0." or "1." with 100000 decimals and a newline, 100003 bytes. There are two
  // because the start is too small for floating point and counts as 0, so adding 1 does not pass
  // LAST.
  EXPECT_EQ(r.out.size(), 2 * 100003u);
  EXPECT_EQ(r.out.substr(0, 4), "0.00");
  EXPECT_EQ(r.out.substr(100003, 3), "1.0");
}

struct SeqOutcome : test::InProcessOutcome {
  bool inPlace = false;
};

// seq ARGS in-process, its standard error caught too; plain forces the plain
// count.
SeqOutcome seqOnce(const std::vector<std::string>& args, bool plain) {
  static test::InProcessCatcher catcher;
  SeqOutcome o;
  forceSeqPlainCount(plain);
  // Only the base part is assigned, which keeps the inPlace that seqTo stored in o during the run.
  static_cast<test::InProcessOutcome&>(o) =
      catcher.run([&](int out) { return seqTo(args, out, &o.inPlace); });
  // The switch outlives this call, so it is cleared for whatever runs later in the process.
  forceSeqPlainCount(false);
  return o;
}

// The count that increments its decimal text in place against the plain
// one that converts each value afresh: carries into a new digit, equal
// width, negative starts and steps, separators of every length, outputs
// that cross the batch many times, and the end of exact whole numbers. Each
// row says whether the fast run counts in place, so that the table keeps
// reaching it.
TEST(SeqCount, InPlaceAgreesWithThePlainCount) {
  const std::string longSeparator(70000, ',');
  // The rows marked true start at zero or above, step by one and use neither -w nor -f.
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so a run with that
  // end is counted the plain way.
  const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
      {{"3"}, true},
      {{"9", "11"}, true},
      {{"99", "101"}, true},
      {{"0", "10"}, true},
      {{"1", "1001"}, true},
      {{"999999", "1000001"}, true},
      {{"1", "1", "12"}, true},
      {{"1e1", "12"}, true},
      {{"0x1p4", "0x11p0"}, true},
      {{"1", "30000"}, true},
      {{"-s", "", "1", "20000"}, true},
      {{"-s", ", ", "95", "105"}, true},
      {{"-s", "", "9", "11"}, true},
      {{"-s", "abcdefg", "1", "12000"}, true},
      {{"-s", longSeparator, "8", "11"}, true},
      {{"9007199254740985", "9007199254740991"}, true},
      {{"9007199254740985", "9007199254740993"}, false},
      {{"-w", "995", "1005"}, false},
      {{"-w", "8", "10"}, false},
      {{"10", "-1", "8"}, false},
      {{"101", "-1", "98"}, false},
      {{"-w", "--", "-11", "1", "-9"}, false},
      {{"--", "-11", "1", "-9"}, false},
      {{"-5", "5"}, false},
      {{"-0", "2"}, false},
      {{"-1001", "2", "1001"}, false},
      {{"1", "2", "10"}, false},
      {{"1", "1.0", "3"}, false},
      {{"0.5", "3"}, false},
      {{"-f", "%g", "9", "11"}, false},
      {{"5", "1", "3"}, false},
      {{"1", "0", "5"}, false},
  };
  for (const auto& [args, inPlace] : rows) {
    std::string row;
    // Arguments are cut to 20 bytes in the label, or the 70000-byte separator would flood the
    // message.
    for (const std::string& a : args) row += " '" + a.substr(0, 20) + "'";
    SeqOutcome fast = seqOnce(args, false);
    SeqOutcome plain = seqOnce(args, true);
    EXPECT_EQ(fast.inPlace, inPlace) << row;
    EXPECT_FALSE(plain.inPlace) << row;
    EXPECT_EQ(fast.status, plain.status) << row;
    EXPECT_EQ(fast.err, plain.err) << row;
    // Compared as a bool, since EXPECT_EQ would print both outputs whole on a mismatch.
    EXPECT_TRUE(fast.out == plain.out) << row << "\nfast:\n"
                                       << fast.out.substr(0, 200) << "\nplain:\n"
                                       << plain.out.substr(0, 200);
  }
}

TEST(Seq, Helpers) {
  EXPECT_EQ(decimalPlaces("0.10"), 2u);
  EXPECT_EQ(decimalPlaces("1e-3"), 3u);
  // The exponent moves the point: one decimal less an exponent of 1 leaves 0, while 2.50e-1 has
  // two decimals and gains one.
  EXPECT_EQ(decimalPlaces("1.5e1"), 0u);
  EXPECT_EQ(decimalPlaces("2.50e-1"), 3u);
  EXPECT_EQ(decimalPlaces("1.5ex"), 0u);
  EXPECT_EQ(decimalPlaces("5"), 0u);
  EXPECT_EQ(padNumber("-5", 3), "-05");
  EXPECT_EQ(padNumber("5", 3), "005");
  EXPECT_EQ(padNumber("1234", 3), "1234");
}

}  // namespace
}  // namespace kez
