/*
 * Checks the expr command from outside, by its output, error text and exit status. Tables built
 * with a small helper cover values and failures, while two further tests run the program directly
 * for a failed write and for very deep nesting. Status 0 goes with a non-null value, 1 with a null
 * one and 2 with an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

class ExprCli : public CliTest {};

// Status 2 stands for a syntax error, so out is ignored unless it is non-empty; with any other
// status an empty out still expects a newline, as for "0 | ''".
Case e(std::vector<std::string> words, std::string out, int status = 0) {
  words.insert(words.begin(), "expr");
  return {words, "", out.empty() && status == 2 ? "" : out + "\n",
          status == 2 ? "expr: syntax error\n" : "", status};
}

CLI_TEST_F(ExprCli, Values) {
  // Null is judged by text: "0" and "" give status 1, but "00" and "-0" give 0. "10 < 9a" is 1
  // because "9a" is no integer, so bytes are compared and '1' sorts before '9'.
  checkCases({
      e({"1", "+", "2", "*", "3"}, "7"),
      e({"(", "1", "+", "2", ")", "*", "3"}, "9"),
      e({"10", "-", "2", "-", "3"}, "5"),
      e({"7", "/", "2"}, "3"),
      e({"-7", "/", "2"}, "-3"),
      e({"-7", "%", "2"}, "-1"),
      e({"7", "%", "-2"}, "1"),
      e({"5", "*", "0"}, "0", 1),
      e({"+5", "+", "0"}, "5"),
      e({"9223372036854775807", "+", "1"}, "-9223372036854775808"),
      e({"-9223372036854775808", "-", "1"}, "9223372036854775807"),
      e({"4611686018427387904", "*", "2"}, "-9223372036854775808"),
      e({"-9223372036854775808", "/", "-1"}, "-9223372036854775808"),
      e({"-9223372036854775808", "%", "-1"}, "0", 1),
      e({"10", "<", "9"}, "0", 1),
      e({"10", "<", "9a"}, "1"),
      e({"abc", "<=", "abc"}, "1"),
      e({"b", ">", "a"}, "1"),
      e({"2", ">=", "3"}, "0", 1),
      e({"01", "=", "1"}, "1"),
      e({"01", "==", "1"}, "1"),
      e({"a", "!=", "a"}, "0", 1),
      e({"a", "=~", "a"}, "0", 1),
      e({"a", "!", "b"}, "0", 1),
      e({"1", "+", "1", "=", "2"}, "1"),
      e({"0", "|", ""}, "", 1),
      e({"", "|", "0"}, "0", 1),
      e({"0", "|", "b", "|", "c"}, "b"),
      e({"a", "&", "b"}, "a"),
      e({"a", "&", ""}, "0", 1),
      e({"1", "|", "0", "&", "0"}, "1"),
      e({"00"}, "00"),
      e({"-0"}, "-0"),
      e({""}, "", 1),
      e({")"}, ")"),
      e({"+"}, "+"),
      e({"(", "(", "5", ")", ")"}, "5"),
      e({"1", "=", "(", "1", "=", "1", ")"}, "1"),
  });
}

CLI_TEST_F(ExprCli, Failures) {
  // The first case is spelled out because its message is not the syntax error that the helper
  // fills in.
  checkCases({
      {{"expr"}, "", "", "expr: missing operand\n", 2},
      e({"7", "/", "0"}, "", 2),
      e({"7", "%", "0"}, "", 2),
      e({"a", "+", "1"}, "", 2),
      e({"1", "+", "9223372036854775808"}, "", 2),
      e({"1", ""}, "", 2),
      e({"1", "=", "1", "=", "1"}, "", 2),
      e({"abc", ":", "a"}, "", 2),
      e({"length", "abc"}, "", 2),
      e({"(", "1"}, "", 2),
      e({"(", ")"}, "", 2),
      e({"1", ")"}, "", 2),
      e({"1", "+"}, "", 2),
      e({"1", "+", "(", "2", "*", ")"}, "", 2),
  });
}

CLI_TEST_F(ExprCli, FailedWriteIsAnError) {
  // The word after the script becomes $0, so the shell replaces itself with the program under
  // test.
  test::RunResult r =
      test::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" expr 1 >/dev/full", test::kezBinary()},
                       {.in = {}, .env = {}, .cwd = dir()});
  EXPECT_EQ(r.err, "expr: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 2);
}

CLI_TEST_F(ExprCli, DeepNestingDoesNotExhaustTheStack) {
  std::vector<std::string> words{"expr"};
  for (int i = 0; i < 40000; ++i) words.push_back("(");
  words.push_back("4");
  // Each round adds 1 and closes the innermost open group, so 4 grows to 4 + 40000 = 40004.
  for (int i = 0; i < 40000; ++i) words.insert(words.end(), {"+", "1", ")"});
  test::RunResult r = kez(words);
  EXPECT_EQ(r.out, "40004\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kez
