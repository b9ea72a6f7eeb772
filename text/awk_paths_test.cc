// awk's short roads against its general way: every program runs twice
// in-process, once as the run chooses and once forced onto the general way,
// and both runs must write the same bytes, report the same errors and end
// with the same status. The number parser's short road for plain decimals is
// held against the full parser alone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/output.h"
#include "tests/in_process.h"
#include "tests/test_kind.h"
#include "text/awk.h"

namespace kez {
namespace {

// awk ARGS FILE with FILE holding input; plain forces the general way.
test::InProcessOutcome awkOnce(const std::vector<std::string>& args, const std::string& input,
                               bool plain) {
  static test::InProcessCatcher catcher;
  int in = memfd_create("kez-awk-in", MFD_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_EQ(pwrite(in, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
  std::vector<std::string> argv = args;
  const std::string path = "/proc/self/fd/" + std::to_string(in);
  argv.push_back(path);
  forceAwkPlainPath(plain);
  test::InProcessOutcome o = catcher.run([&](int out) { return awkTo(argv, out); });
  forceAwkPlainPath(false);
  close(in);
  for (std::string* s : {&o.out, &o.err})
    for (size_t at; (at = s->find(path)) != std::string::npos;) s->replace(at, path.size(), "FILE");
  return o;
}

void expectBothWaysAgree(const std::vector<std::string>& args, const std::string& input) {
  test::InProcessOutcome fast = awkOnce(args, input, false);
  test::InProcessOutcome plain = awkOnce(args, input, true);
  EXPECT_EQ(fast.out, plain.out);
  EXPECT_EQ(fast.err, plain.err);
  EXPECT_EQ(fast.status, plain.status);
}

// Field texts of every kind the number rules tell apart: plain decimals,
// the other float forms, texts that parse only in part or not at all, white
// space around them (ASCII and not), numbers too large for a double.
const std::string kFieldTexts =
    "1 2.5 -3 +4 .5 5. -0 0x1p4 0X10 1e3 1E-2 inf -Infinity nan NaN 1_000 1__0\n"
    "12abc abc 0x 1e 1e400 -1e400 1e-400 123456789012345678 0.1000000000000000055511151231257827\n"
    "9007199254740993 99999999999999999999999 1.2.3 - + . e5 --1 00012 0.000000000000000000000001\n"
    "\xc2\xa0"
    "7\xc2\xa0 8\xe2\x80\x83"
    "9 \xc2\x85"
    "10 1\xc2\xa0"
    "1 \xff"
    "3 \xc3\xa9"
    "1\n"
    "\n"
    "   \t \v\f\r\n"
    "1\v2\f3\r4\t5 \v6\r\r\n"
    "x\n";

struct ProgramRow {
  std::vector<std::string> args;
  std::string input;
};

// Programs whose statements take the short roads (a variable changed by an
// arithmetic assignment or an increment, a constant field as its operand)
// next to the ones that must not (special variables, field targets, $0,
// owned fields after an assignment, a pattern on the variable itself).
std::vector<ProgramRow> programRows() {
  std::vector<ProgramRow> rows;
  for (int i = 1; i <= 18; ++i) {
    const std::string f = strf("$%d", i);
    rows.push_back({{strf("{ s += %s } END { print s }", f.c_str())}, kFieldTexts});
    rows.push_back({{strf("{ s -= %s; p *= %s; n++ } END { print s, p, n }", f.c_str(), f.c_str())},
                    kFieldTexts});
  }
  const std::vector<ProgramRow> more = {
      {{"{ s += $2 } END { print s }"}, "a 1\nb 2\nc\nd 0x10\n"},
      {{"-F:", "{ s += $2 } END { print s }"},
       "a: 1 :b\n: 2\n:\n::\n x \xc2\xa0"
       "3\xc2\xa0:\n"},
      {{"-F", ", *", "{ s += $3 } END { print s }"}, "1, 2,3\n4,5,   6\n7,,8\n"},
      {{"-F", "\\t", "{ s += $1 } END { print s }"}, " 1\t2\n3 \t4\n"},
      {{"{ s /= $1 } END { print s }"}, "2\n0\n4\n"},
      {{"BEGIN { s = 8 } { s /= $1 } END { print s }"}, "2\n4\n-0\n"},
      {{"{ s /= $3 } END { print s }"}, "1 2\n"},
      {{"{ s += $1; print s }"}, "1\n2\nx\n1e308\n1e308\n-inf\n"},
      {{"{ s += $0 } END { print s }"}, "1\n 2 \n3x\n"},
      {{"{ $2 = \"5\"; s += $2 } END { print s, $0 }"}, "1 2 3\n4\n"},
      {{"{ $0 = \"9 8\"; s += $2 } END { print s }"}, "1 2 3\n"},
      {{"{ s += $(1 + 1) } END { print s }"}, "1 2 3\n4 5\n"},
      {{"{ s += $NF } END { print s }"}, "1 2 3\n4 5\n\n"},
      {{"{ NF += $1; NR += 1; FNR++ } END { print NF, NR, FNR }"}, "3 a b\n1 2\n"},
      {{"{ FS += 1; s += $2 } END { print s, FS }"}, "1 2 3\n4 5 6\n4151\n"},
      {{"{ OFS += $1; $1 = $1; print }"}, "1 2 3\n4 5 6\n"},
      {{"-v", "s=0x10", "{ s += $1 } END { print s }"}, "1\n"},
      {{"-v", "s= 7 ", "{ s *= 1 } END { print s }"}, "1\n"},
      {{"-v", "s=abc", "{ s++ } END { print s }"}, "1\n2\n"},
      {{"{ s = \"3x\"; s += 0; print s }"}, "1\n"},
      {{"{ s = \"a\"; s += sub(/a/, \"b\", s); print s }"}, "1\n"},
      {{"{ s += sub(/a/, \"9\") } END { print s, $0 }"}, "a b\nc a a\n"},
      {{"s += $1 { n++ } END { print n, s }"}, "1\n-1\n0\n2\n"},
      {{"{ s += $1 / 0 }"}, "1\n"},
      {{"{ s += $1 } $1 == \"stop\" { exit 3 } END { print s }"}, "1\n2\nstop\n4\n"},
      {{"{ s += $1; next; t += $1 } END { print s, t }"}, "1\n2\n"},
      {{"{ if ($1 > 1) s += $2; else t -= $2 } END { print s, t }"}, "1 5\n2 6\n3 7\n"},
      {{"{ s += $1 } END { printf \"%d %s\\n\", s, s }"}, "1.5\n2.25\n"},
      {{"{ s += $65537 } END { print s + 0 }"}, "1\n"},
      {{"{ s += $1 \"0\"; t -= $1 $2 } END { print s, t }"}, "1 2\n3\n-4 x\n"},
      {{"{ s = s $1 \",\"; n++ } END { print s n }"}, kFieldTexts},
      {{"{ $2 = $2 \"5\"; s += $2 } END { print s, $0 }"}, "1 2 3\n4\n"},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

TEST(AwkPaths, BothWaysAgree) {
  for (const ProgramRow& r : programRows()) {
    SCOPED_TRACE(r.args.back());
    expectBothWaysAgree(r.args, r.input);
  }
}

// Records of random bytes drawn mostly from digits, signs, points, blanks
// and a few multi-byte white spaces, summed field by field.
TEST(AwkPaths, GeneratedRecordsAgree) {
  std::mt19937 rng(57);
  const std::vector<std::string> pieces = {
      "0",        "1",  "9", "5",   ".", "-",  "+",  "e",  "x",  "_",        "p",
      "i",        "n",  "f", " ",   " ", "\t", "\v", "\f", "\r", "\xc2\xa0", "\xe3\x80\x80",
      "\xc2\x85", "\n", "a", "\xff"};
  for (int round = 0; round < 40; ++round) {
    std::string input;
    for (int i = 0; i < 400; ++i) input += pieces[rng() % pieces.size()];
    expectBothWaysAgree({"{ a += $1; b -= $2; c *= $3; d++ } END { print a, b, c, d }"}, input);
    expectBothWaysAgree({"-F", ".", "{ a += $2; b += $4 } END { print a, b }"}, input);
  }
}

// The same result and the same bits of the value (a sign of zero
// included) from the short road as from the full parser.
void expectSameParse(std::string_view text) {
  double a = 12345, b = 12345;
  AwkParse ra = parseAwkFloat(text, &a), rb = parseAwkFloatPlain(text, &b);
  EXPECT_EQ(static_cast<int>(ra), static_cast<int>(rb)) << text;
  if (ra == AwkParse::kInvalid || rb == AwkParse::kInvalid) return;
  if (std::isnan(a) && std::isnan(b)) return;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << text << ": " << a << " against " << b;
}

TEST(AwkNumbers, ShortRoadAgreesWithTheFullParser) {
  const std::vector<std::string> texts = {
      "0",
      "-0",
      "+0",
      "00",
      "0.0",
      "-0.0",
      ".0",
      "0.",
      ".",
      "",
      "+",
      "-",
      "1",
      "+1",
      "-1",
      "123456789012345",
      "1234567890123456",
      "9007199254740993",
      "999999999999999",
      "0.000000000000000000001",
      "0.0000000000000000000001",
      "0.00000000000000000000001",
      "1.5",
      "3.14159265358979",
      "0.1",
      "0.30000000000000004",
      "100000000000000000000000",
      "1e5",
      "1_0",
      "1__0",
      "_1",
      "1_",
      "0x10",
      "inf",
      "nan",
      "1.2.3",
      "--1",
      "+-1",
      "00000000000000000000000000001",
      "1.00000000000000000000000000",
      " 1",
      "1 ",
      "1a",
  };
  for (const std::string& t : texts) expectSameParse(t);
  std::mt19937 rng(3);
  const char alphabet[] = "0123456789.-+e_x";
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) t += alphabet[rng() % (sizeof alphabet - 1)];
    expectSameParse(t);
    // Mostly digits with one point, the short road's own ground.
    std::string d = (rng() % 2) ? "-" : "";
    size_t digits = 1 + rng() % 20, point = rng() % (digits + 1);
    for (size_t k = 0; k < digits; ++k) {
      if (k == point) d += '.';
      d += static_cast<char>('0' + rng() % 10);
    }
    expectSameParse(d);
  }
}

}  // namespace
}  // namespace kez
