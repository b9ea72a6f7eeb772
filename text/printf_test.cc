/*
 * Checks the printf engine from two sides. Table rows run the printf applet with a list of
 * arguments and compare standard output, standard error and exit status, so they cover formatting,
 * warnings and format errors together. The later tests call numericPrefix and the text parsers
 * directly, where exact lengths and range limits are easier to pin down. Two shell runs cover what
 * a table cannot show: the order of output and warnings on a shared pipe, and a failing output
 * device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "frame/numbers.h"
#include "tests/cli.h"
#include "tests/test_kind.h"
#include "text/printf_engine.h"

namespace kez {
namespace {

using test::Case;

class PrintfCli : public test::CliTest {};

// Widths count characters, so %5s pads nothing onto "héllo", but %c emits one byte, hence the lone
// \xc3 for é. The 0 flag and # differ in what the width covers: %#06x of 255 gives six digits
// after the prefix (0x0000ff), while the space-filled %#8x counts the prefix too. Infinity and NaN
// are padded with spaces even under the 0 flag. The \x08 literal is split from "1A" because a C++
// hex escape would otherwise swallow the digits after it.
CLI_TEST_F(PrintfCli, Conversions) {
  checkCases({
      {{"printf", "%#06x|%+u|%5.1f|%g|%f\n", "255", "5", "3.14159", "0.00001", "inf"},
       "",
       "0x0000ff|+5|  3.1|1e-05|+Inf\n",
       "",
       0},
      {{"printf", "%d|%i|%u|%x|%X|%o\n", "-42", "0b101", "-1", "-1", "255", "8"},
       "",
       "-42|5|18446744073709551615|ffffffffffffffff|FF|10\n",
       "",
       0},
      {{"printf", "%05d|%-5d|%+d|% d|%.3d|%.0d|%5.3d\n", "-5", "3", "7", "7", "7", "0", "-7"},
       "",
       "-0005|3    |+7| 7|007|| -007\n",
       "",
       0},
      {{"printf", "%#x|%#X|%#o|%#o|%#8x|%+x\n", "0", "255", "8", "0", "255", "255"},
       "",
       "0x0|0XFF|010|0|    0xff|+ff\n",
       "",
       0},
      {{"printf", "%g %g %g %g %g %G %g\n", "0.1", "100000", "1234567", "0.00001", "1e100", "1e-10",
        "-0"},
       "",
       "0.1 100000 1.234567e+06 1e-05 1e+100 1E-10 -0\n",
       "",
       0},
      {{"printf", "%.3g|%.10g|%#g|%#.3g|%.0g|%g\n", "3.14159", "123456", "0.1", "1", "7.5",
        "0.30000000000000004"},
       "",
       "3.14|123456|0.100000|1.00|8|0.30000000000000004\n",
       "",
       0},
      {{"printf", "%e|%.2E|%.0e|%#.0e|%.0f|%#.0f|%F\n", "12345.678", "0.000123", "5", "5", "2.5",
        "2", "1.5"},
       "",
       "1.234568e+04|1.23E-04|5e+00|5.e+00|2|2.|1.500000\n",
       "",
       0},
      {{"printf", "%010.3f|%-8.2f|%+f|% f|%08.2f\n", "-3.14159", "2.5", "1", "1", "-1.5"},
       "",
       "-00003.142|2.50    |+1.000000| 1.000000|-0001.50\n",
       "",
       0},
      {{"printf", "%f|%e|%g|%8f|%-6f|%08f|% f|%+f|%f\n", "inf", "-inf", "infinity", "inf", "nan",
        "inf", "inf", "nan", "NaN"},
       "",
       "+Inf|-Inf|+Inf|    +Inf|NaN   |    +Inf| Inf|+NaN|NaN\n",
       "",
       0},
      {{"printf", "%f %a\n", "0x1.8p1"}, "", "3.000000 ", "printf: unsupported conversion %a\n", 1},
      {{"printf", "[%5s][%-5s][%.2s][%05s][%3s]\n", "héllo", "ab", "héllo", "ab", "日本"},
       "",
       "[héllo][ab   ][hé][000ab][ 日本]\n",
       "",
       0},
      {{"printf", "%5c|%c|%c|%-8b|\n", "abc", "é", "", "a\\tb"}, "", "a|\xc3||a\tb|\n", "", 0},
      {{"printf", "%b|", "a\\cb"}, "", "a|", "", 0},
      {{"printf", "%b %b\n", "\\0101\\x41\\e", "\\q\\"},
       "",
       "\x08"
       "1A\x1b \\q\\\n",
       "",
       0},
  });
}

// The format repeats while arguments remain, with missing ones read as empty or 0, but a format
// that consumes no argument runs once, so "x\n" with two arguments prints one x. Escapes are
// decoded before conversions are looked for: \045 is a percent sign, so "\045d" formats 7. Octal
// takes at most three digits (\1234 is S followed by 4) and \400 is held to 0xff. In the format \c
// stays as text, unlike in %b.
CLI_TEST_F(PrintfCli, FormatEscapesAndReuse) {
  checkCases({
      {{"printf", "%s%s\\n", "a", "b", "c"}, "", "ab\nc\n", "", 0},
      {{"printf", "x\\n", "a", "b"}, "", "x\n", "", 0},
      {{"printf", "%d-%s|"}, "", "0-|", "", 0},
      {{"printf", "%s=%d;", "a", "1", "b"}, "", "a=1;b=0;", "", 0},
      {{"printf", "\\045d", "7"}, "", "7", "", 0},
      {{"printf", "\\c|\\400|\\x|\\x4g|\\q|\\"}, "", "\\c|\xff|\\x|\x04g|\\q|\\", "", 0},
      {{"printf", "\\a\\b\\e\\f\\r\\t\\v\\\\"}, "", "\a\b\x1b\f\r\t\v\\", "", 0},
      {{"printf", "\\0101|\\101|\\1234|\\u00e9|\\\""}, "", "\b1|A|S4|\\u00e9|\\\"", "", 0},
      {{"printf", "--"}, "", "--", "", 0},
      {{"printf", "-n"}, "", "-n", "", 0},
      {{"printf", "%%|%s\n", "x"}, "", "%|x\n", "", 0},
  });
}

// A partly numeric argument prints the value of its longest valid prefix and makes the status 1,
// yet formatting goes on. Thus 1e400 is out of range and falls back to 1e40, and 08 yields 0
// because the leading zero makes it octal. Extra text after a character constant is the exception:
// it warns but leaves the status at 0.
CLI_TEST_F(PrintfCli, ArgumentWarnings) {
  checkCases({
      {{"printf", "%d %d\n", "'A", "'Ab"},
       "",
       "65 65\n",
       "printf: warning: b: character(s) following character constant have been ignored\n",
       0},
      {{"printf", "%d|%x|%.1f\n", "\"é", "'€", "'A"}, "", "233|20ac|65.0\n", "", 0},
      {{"printf", "%d\n", "'"}, "", "0\n", "printf: ''': expected a numeric value\n", 1},
      {{"printf", "%d\n", "12abc"},
       "",
       "12\n",
       "printf: '12abc': value not completely converted\n",
       1},
      {{"printf", "%d|%d|%d|%d\n", " 42 ", "0x1F", "1_000", "-0o17"},
       "",
       "42|31|1000|-15\n",
       "",
       0},
      {{"printf", "%d\n", ""}, "", "0\n", "printf: '': expected a numeric value\n", 1},
      {{"printf", "%d\n", "08"}, "", "0\n", "printf: '08': value not completely converted\n", 1},
      {{"printf", "%e\n", "1e400"},
       "",
       "1.000000e+40\n",
       "printf: '1e400': value not completely converted\n",
       1},
      {{"printf", "%f\n", "0x10"},
       "",
       "0.000000\n",
       "printf: '0x10': value not completely converted\n",
       1},
      {{"printf", "%d\n", "99999999999999999999"},
       "",
       "999999999999999999\n",
       "printf: '99999999999999999999': value not completely converted\n",
       1},
      {{"printf", "%u|%d\n", "18446744073709551615", "-9223372036854775808"},
       "",
       "18446744073709551615|-9223372036854775808\n",
       "",
       0},
      {{"printf", "%u\n", "-1x"},
       "",
       "18446744073709551615\n",
       "printf: '-1x': value not completely converted\n",
       1},
      {{"printf", "%d|%d\n", "1__0", "0x_f"},
       "",
       "1|15\n",
       "printf: '1__0': value not completely converted\n",
       1},
      {{"printf", "%.1f|%.1f|%g\n", "1_0.5", "1e1_0", " -2.5e-3 "},
       "",
       "10.5|10000000000.0|-0.0025\n",
       "",
       0},
      {{"printf", "%s|%d|%s\n", "a", "x", "b"},
       "",
       "a|0|b\n",
       "printf: 'x': expected a numeric value\n",
       1},
  });
}

// Format errors stop the run, but the text before them is still written. The 23-digit width guards
// against wrapping while digits are accumulated, and 1000001 is one above kPrintfMaxField.
CLI_TEST_F(PrintfCli, Errors) {
  checkCases({
      {{"printf"}, "", "", "printf: missing format operand\n", 1},
      {{"printf", "ab%ld"}, "", "ab", "printf: unsupported conversion %l\n", 1},
      {{"printf", "a%5%"}, "", "a", "printf: unsupported conversion %%\n", 1},
      {{"printf", "a%"}, "", "a", "printf: invalid trailing %\n", 1},
      {{"printf", "a%5"}, "", "a", "printf: incomplete conversion\n", 1},
      {{"printf", "a%\xe9"}, "", "a", "printf: unsupported conversion %\xc3\xa9\n", 1},
      {{"printf", "a%99999999999999999999999d|", "1"},
       "",
       "a",
       "printf: field width or precision too large\n",
       1},
      {{"printf", "a%.1000001f", "1"}, "", "a", "printf: field width or precision too large\n", 1},
  });
  // A warning comes after the output that precedes it, even through a pipe
  // shared by both streams.
  test::RunOptions o;
  o.env = {};
  // Both streams share one pipe here, so r.out records their real order: "a" must be flushed
  // before the warning, and "0b" follows it.
  auto r =
      test::runProgram("/bin/sh", {"sh", "-c", test::kezBinary() + " printf 'a%db' x 2>&1"}, o);
  EXPECT_EQ(r.out, "aprintf: 'x': expected a numeric value\n0b");
  // /dev/full refuses writes with a no-space error, so this checks that lost output becomes a
  // message and a status of 1.
  r = test::runProgram("/bin/sh",
                       {"sh", "-c", test::kezBinary() + " printf '%s\\n' a b >/dev/full"}, o);
  EXPECT_EQ(r.err, "printf: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(PrintfCli, LargeFieldsAreExact) {
  // Uses the largest permitted precision and width, exactly one million.
  auto r = run("printf", {"%.1000000f|%1000000d|%.1100e", "0.5", "7", "1"});
  ASSERT_EQ(r.status, 0);
  // The parts are "0." plus 1000000 digits, a bar, the padded 7, a bar, and 1106 for "1." plus
  // 1100 digits plus "e+00".
  ASSERT_EQ(r.out.size(), 1000002 + 1 + 1000000 + 1 + 1106);
  EXPECT_EQ(r.out.substr(0, 4), "0.50");
  // Index 2 holds the 5, so from index 3 the zeros must run unbroken to the bar at 1000002.
  EXPECT_EQ(r.out.find_first_not_of('0', 3), 1000002u);
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "00e+00");
  // The smallest positive double is about 4.9406e-324, which puts 323 zeros before its first
  // digit. The 330 characters compared are 2 + 323 + 5.
  r = run("printf", {"%.800f", "5e-324"});
  EXPECT_EQ(r.out.substr(0, 330), "0." + std::string(323, '0') + "49406");
}

TEST(PrintfEngine, NumericPrefix) {
  struct Row {
    std::string text;
    NumberKind kind;
    size_t want;
  };
  // These inputs are long enough that retrying the parser on each shorter prefix would be very
  // slow.
  std::string zeros400(400, '0'), ones400(400, '1'), ones(200000, '1'), zeros(200000, '0');
  // In big, the mantissa alone overflows but the exponent brings it back to 1e300, so the whole
  // text must be accepted. In wide, 309 ones still fit a double and 310 do not. In frac, e99 fits
  // while e999 overflows, giving 2 + 200000 + 3 = 200005.
  std::string big = "1" + zeros400 + "e-100", wide = "1" + ones400, digitsX = ones + "x",
              zerosX = zeros + "7x", frac = "0." + ones + "e99999";
  // The integer limits are probed one past the end: 18446744073709551616 loses its last digit, and
  // so does 9223372036854775808 unless it carries a minus sign.
  const Row rows[] = {
      {"12abc", NumberKind::kSigned, 2},
      {"abc", NumberKind::kSigned, 0},
      {"-", NumberKind::kSigned, 0},
      {"0x", NumberKind::kSigned, 1},
      {"0xg", NumberKind::kSigned, 1},
      {"0x1fz", NumberKind::kSigned, 4},
      {"08", NumberKind::kSigned, 1},
      {"1_", NumberKind::kSigned, 1},
      {"1_2_", NumberKind::kSigned, 3},
      {"0b102", NumberKind::kSigned, 4},
      {"-1x", NumberKind::kUnsigned, 2},
      {"+1x", NumberKind::kUnsigned, 2},
      {"18446744073709551616", NumberKind::kUnsigned, 19},
      {"9223372036854775808", NumberKind::kSigned, 18},
      {"-9223372036854775808x", NumberKind::kSigned, 20},
      {"1e400", NumberKind::kFloat, 4},
      {"1e", NumberKind::kFloat, 1},
      {"1.5.3", NumberKind::kFloat, 3},
      {"0x1p", NumberKind::kFloat, 1},
      {"0x1.8p+1z", NumberKind::kFloat, 8},
      {"infinit", NumberKind::kFloat, 3},
      {"-infinityx", NumberKind::kFloat, 9},
      {"+nan", NumberKind::kFloat, 0},
      {"nanx", NumberKind::kFloat, 3},
      {".", NumberKind::kFloat, 0},
      {"1_.5", NumberKind::kFloat, 1},
      {"1e-5000x", NumberKind::kFloat, 7},
      {big, NumberKind::kFloat, 406},
      {wide, NumberKind::kFloat, 309},
      {digitsX, NumberKind::kSigned, 19},
      {zerosX, NumberKind::kSigned, 200001},
      {frac, NumberKind::kFloat, 200005},
  };
  for (const Row& r : rows) {
    // The trace is cut to 40 characters because some rows hold 200000.
    SCOPED_TRACE(r.text.substr(0, 40));
    EXPECT_EQ(numericPrefix(r.text, r.kind), r.want);
  }
}

TEST(PrintfEngine, Parsers) {
  int64_t s;
  uint64_t u;
  double d;
  EXPECT_TRUE(parseSignedText("-0o17", &s));
  EXPECT_EQ(s, -15);
  EXPECT_FALSE(parseSignedText("0o", &s));
  EXPECT_FALSE(parseSignedText("_1", &s));
  EXPECT_FALSE(parseSignedText("0x_", &s));
  EXPECT_TRUE(parseSignedText("0_7", &s));
  EXPECT_EQ(s, 7);
  // The unsigned parser refuses a plus sign even though numericPrefix with kUnsigned accepts "+1";
  // the signed syntax covers that case.
  EXPECT_FALSE(parseUnsignedText("+1", &u));
  EXPECT_TRUE(parseUnsignedText("0B1_1", &u));
  EXPECT_EQ(u, 3u);
  EXPECT_TRUE(parseFloatText("1.", &d));
  EXPECT_TRUE(parseFloatText(".5", &d));
  // Underflow is accepted and gives zero, whereas overflow, as in 1e400 below, is a failure.
  EXPECT_TRUE(parseFloatText("1e-400", &d));
  EXPECT_EQ(d, 0.0);
  EXPECT_FALSE(parseFloatText("1e400", &d));
  EXPECT_FALSE(parseFloatText("0x1.8", &d));
  EXPECT_FALSE(parseFloatText("nan(1)", &d));
  // The parser does not trim blanks, so " 42 " works in the applet because they are removed before
  // parsing.
  EXPECT_FALSE(parseFloatText(" 1", &d));
  EXPECT_TRUE(parseFloatText("-0X1P-2", &d));
  EXPECT_EQ(d, -0.25);
  EXPECT_TRUE(parseFloatText("InFiNiTy", &d));
  EXPECT_TRUE(std::isinf(d));
}

}  // namespace
}  // namespace kez
