/*
 * Checks the awk interpreter with tables of input and exact expected text. Expressions, fields and
 * assignments go through Engine, which wraps one AwkContext and turns a result or an error into a
 * string; number text, substitution and the program scanners are called directly. The record, FS,
 * OFS and variables live in the context and carry over between calls, so several tests depend on
 * the order of their lines. The last two tests check that nesting is bounded and that constant
 * patterns agree with RE2 on generated texts.
 */
#include "text/awk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/posix_regex.h"

namespace kez {
namespace {

// A context whose output goes nowhere.
class Engine {
 public:
  // Members are initialized in the order they are declared: the descriptor, the writer on it, then
  // the context on the writer. Moving one would hand an unset value to the next.
  Engine() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(fd_, 0), ctx_(out_) {}
  ~Engine() { ::close(fd_); }
  AwkContext& ctx() { return ctx_; }

  // The value's text, or "error: " and the message.
  std::string eval(const std::string& expr) {
    auto r = ctx_.eval(expr);
    if (r.err) return "error: " + r.err.str();
    return r.value.text();
  }
  std::string run(const std::string& action) {
    Error e = ctx_.runAction(action);
    return e ? "error: " + e.str() : "";
  }
  std::vector<std::string> fields() {
    std::vector<std::string> f;
    // The first nf() cuts the whole record, so this reads fields after a full split;
    // SplittingModes also reads them one at a time.
    for (int64_t i = 1; i <= ctx_.nf(); ++i) f.push_back(ctx_.field(i).text());
    return f;
  }

 private:
  int fd_;
  Writer out_;
  AwkContext ctx_;
};

// Whole numbers below 1e6 print as integers; otherwise the decimal exponent decides. From -4 to 5
// the text is plain, as 0.0001 and 123456.5; outside that it is scientific, as 1e-05 and
// 1.234567e+06.
TEST(AwkValue, CanonicalNumberText) {
  struct Row {
    double d;
    const char* text;
  } rows[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {100000, "100000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e10, "1e+10"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.0, "-0"},
      {0, "0"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {123456.5, "123456.5"},
      {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Row& r : rows) EXPECT_EQ(awkNumberText(r.d), r.text) << r.d;
}

// A literal counts as a number only if its whole text, blanks trimmed, parses in range. 1e400
// overflows: it is not numeric, yet asNumber gives infinity. 12abc reads as 0, not 12, but is true
// because it is non-empty text that is no number.
TEST(AwkValue, LiteralNumberAndTruth) {
  struct Row {
    const char* text;
    bool numeric;
    double number;  // asNumber
    bool truth;
  } rows[] = {
      {"3.0", true, 3, true},
      {" 12 ", true, 12, true},
      {"12abc", false, 0, true},
      {"0x1p4", true, 16, true},
      {"inf", true, INFINITY, true},
      {"1e400", false, INFINITY, true},
      {"-1e400", false, -INFINITY, true},
      {"0", true, 0, false},
      {" 0 ", true, 0, false},
      {"0.0", true, 0, false},
      {"-0", true, 0, false},
      {"0e5", true, 0, false},
      {"a", false, 0, true},
      {"0x", false, 0, true},
      {"", false, 0, false},
      {"1_000", true, 1000, true},
      {".5", true, 0.5, true},
      {"1.", true, 1, true},
      {".", false, 0, true},
      {"+", false, 0, true},
      {"nan", true, NAN, true},
      {"\u00a012\u2003", true, 12, true},
  };
  for (const Row& r : rows) {
    AwkValue v = awkLiteral(r.text);
    EXPECT_EQ(v.numeric(), r.numeric) << r.text;
    EXPECT_EQ(v.text(), r.text);
    double n = asNumber(v);
    // NaN is unequal to itself, so EXPECT_EQ could not accept the right answer.
    if (std::isnan(r.number)) {
      EXPECT_TRUE(std::isnan(n)) << r.text;
    } else {
      EXPECT_EQ(n, r.number) << r.text;
    }
    EXPECT_EQ(truth(v), r.truth) << r.text;
    // The same text as a string literal is never numeric but reads the same.
    AwkValue s = awkString(r.text);
    EXPECT_FALSE(s.numeric());
    EXPECT_EQ(truth(s), r.truth) << r.text;
  }
  // Truth is number != 0: NaN differs from 0 and is true, -0.0 equals 0 and is false.
  EXPECT_TRUE(truth(awkNumber(NAN)));
  EXPECT_FALSE(truth(awkNumber(-0.0)));
}

// Two numeric sides compare as numbers, so $1 > $2 is 10 > 9 and gives 1, while "10" > "9"
// compares text and gives 0. Unary plus leaves a string as it is: +"3" < 10 sets "3" against "10",
// hence 0. The unset x equals "" but not 0.
TEST(AwkExpression, ValuesAndOperators) {
  Engine e;
  // Rows count on these five fields: $NF-1 is "a" minus 1, so -1; $$3 is $5, so "a"; length() is
  // the record's 12 bytes.
  ASSERT_FALSE(e.ctx().setRecord("10 9 5 0.0 a"));
  struct Row {
    // The % operator works on truncated integers: 7.9 % 2 is 7 % 2. The smallest 64-bit integer %
    // -1 has its own row because that division overflows in C++.
    const char* expr;
    const char* want;
  } rows[] = {
      {"1000000", "1e+06"},
      {"0.1+0.2", "0.30000000000000004"},
      {"100000*100000", "1e+10"},
      {"-0", "-0"},
      {"1.50", "1.5"},
      {".5 + 1", "1.5"},
      {"\"12abc\" + 0", "0"},
      {"\" 12 \" + 0", "12"},
      {"\"inf\" + 0", "+Inf"},
      {"$1 > $2", "1"},
      {"\"10\" > \"9\"", "0"},
      {"$1 > \"9\"", "0"},
      {"$0 < 10", "0"},
      {"x == 0", "0"},
      {"x == \"\"", "1"},
      {"x + 1", "1"},
      {"!x", "1"},
      {"!$4", "1"},
      {"!\"0.0\"", "1"},
      {"!\"a\"", "0"},
      {"-\"3\"", "-3"},
      {"+\"3\" < 10", "0"},
      {"+\"abc\"", "abc"},
      {"1 \"+\" 2", "1+2"},
      {"1 \"<\" 2", "1<2"},
      {"1 \"*\" 2 \"%\" 3", "1*2%3"},
      {"x \"y\"", "y"},
      {"$NF-1", "-1"},
      {"$(NF-1)", "0.0"},
      {"$-1", ""},
      {"$$3", "a"},
      {"$99", ""},
      {"NF", "5"},
      {"0 * x", "0"},
      {"7.9 % 2", "1"},
      {"-7 % 3", "-1"},
      {"7 % -1", "0"},
      {"-9223372036854775808 % -1", "0"},
      {"1e30 % 7", "0"},
      {"2 * 3 + 4 * 5", "26"},
      {"2 - 3 - 4", "-5"},
      {"1 || 0 && 0", "1"},
      {"\"abc\" ~ \"b\"", "1"},
      {"\"abc\" ~ /^b/", "0"},
      {"\"abc\" !~ /^b/", "1"},
      {"/a/", "1"},
      {"/^a/", "0"},
      {"length", ""},
      {"length()", "12"},
      {"length(1000000)", "5"},
      {"length(\"h\u00e9llo\")", "6"},
      {"int(-3.7)", "-3"},
      {"int(\"3abc\")", "0"},
      {"int(1e30)", "1e+30"},
      {"substr(\"hello\", 0, 2)", "he"},
      {"substr(\"hello\", -1, 3)", "hel"},
      {"substr(\"hello\", 2)", "ello"},
      {"substr(\"hello\", 2, -1)", ""},
      {"substr(\"hello\", 9)", ""},
      {"substr(\"hello\", 1.9, 2.9)", "he"},
      {"substr(\"hello\", -1e300, 1e300)", "hello"},
      {"substr(\"hello\", 2, 1e300)", "ello"},
      {"toupper(\"h\u00e9llo\")", "H\u00c9LLO"},
      {"tolower(\"\u00c0B\")", "\u00e0b"},
      {"toupper(\"a\\xffb\")", "A\ufffdB"},
      {"\"\\x41\\101\\u00e9\\t\"", "AA\u00e9\t"},
      {"(((1)))", "1"},
  };
  // length counts bytes, so the two-byte é makes 6. A substr start below 1 moves to 1 without
  // shortening the length: (0, 2) gives "he".
  for (const Row& r : rows) EXPECT_EQ(e.eval(r.expr), r.want) << r.expr;
}

// Messages are compared whole, so the table also fixes which fault is reported first: f(1,) names
// the bad argument, not the unsupported function. A literal 1e400 in the program is an error,
// although the same text in input reads as infinity.
TEST(AwkExpression, Errors) {
  Engine e;
  struct Row {
    const char* expr;
    const char* err;
  } rows[] = {
      {"a < b < c", "unexpected token \"<\""},
      {"1 < 2 == 1", "unexpected token \"==\""},
      {"x\n\"y\"", "unexpected token \"y\""},
      {"7 % 0.5", "division by zero"},
      {"1 / 0", "division by zero"},
      {"1 % 0", "division by zero"},
      {"1e", "invalid number \"1e\""},
      {"1.2.3", "invalid number \"1.2.3\""},
      {"1e400", "number out of range \"1e400\""},
      {"(1", "missing )"},
      {"", "missing expression"},
      {"1 +", "missing expression"},
      {")", "unexpected token \")\""},
      {"\"abc", "unterminated string"},
      {"\"a\\qb\"", "invalid syntax"},
      {"\"a\\&b\"", "invalid syntax"},
      {"\"\\12\"", "invalid syntax"},
      {"\"\\400\"", "invalid syntax"},
      {"\"\\ud800\"", "invalid syntax"},
      {"\"a\\cb\"", "invalid syntax"},
      {"\"\\x4g\"", "invalid syntax"},
      {"\"\\U00110000\"", "invalid syntax"},
      {"\"a\nb\"", "invalid syntax"},
      {"/abc", "unterminated regular expression"},
      {"x = 1", "invalid character '='"},
      {"a[1]", "invalid character '['"},
      {"\x01", "invalid character '\\x01'"},
      {"\xc3", "invalid character '\u00c3'"},
      {"'", "invalid character '\\''"},
      {"/(/", "missing ): ("},
      {"\"a\" ~ \"(\"", "missing ): ("},
      {"f(1, 2", "missing , or )"},
      {"f(1,)", "unexpected token \")\""},
      {"split($0, a)", "unsupported function split"},
      {"substr(\"x\")", "unsupported function substr"},
      {"tolower(\"a\", \"b\")", "unsupported function tolower"},
      {"int()", "int requires one argument"},
      {"int(1, 2)", "int requires one argument"},
      {"sub(/a/)", "sub requires a replacement"},
      {"sub(/a/, \"b\", \"lit\")", "substitution target must be a field or variable"},
      {"sub(/a/, \"b\" \"c\"", "missing )"},
      {"sub(/(/, \"x\")", "missing ): ("},
  };
  for (const Row& r : rows) EXPECT_EQ(e.eval(r.expr), std::string("error: ") + r.err) << r.expr;
}

// The record goes abc, bbc, xxc, xxd, yxd. Each step edits what the one before left, so the steps
// cannot be reordered.
TEST(AwkExpression, SideEffectsBeforeErrors) {
  Engine e;
  ASSERT_FALSE(e.ctx().setRecord("abc"));
  // Both sides of || run; a call's arguments run before its name is refused;
  // what ran before a fault in the text stays done.
  EXPECT_EQ(e.eval("1 || sub(/a/, \"b\")"), "1");
  EXPECT_EQ(e.ctx().record(), "bbc");
  EXPECT_EQ(e.eval("foo(gsub(/b/, \"x\"))"), "error: unsupported function foo");
  EXPECT_EQ(e.ctx().record(), "xxc");
  EXPECT_EQ(e.eval("sub(/c/, \"d\") length"), "error: cannot concatenate length without ()");
  EXPECT_EQ(e.ctx().record(), "xxd");
  EXPECT_EQ(e.eval("sub(/x/, \"y\") + (1"), "error: missing )");
  EXPECT_EQ(e.ctx().record(), "yxd");
}

// A blank or empty FS splits on runs of white space and ignores both ends. One character, or a
// backslash and one byte, is literal, so "." and "|" are not patterns. Other separators are
// regular expressions. An empty record has no fields with blanks, but one empty field in the other
// modes.
TEST(AwkFields, SplittingModes) {
  struct Row {
    const char* fs;
    const char* record;
    std::vector<std::string> fields;
  } rows[] = {
      {" ", "  a   b  ", {"a", "b"}},
      {" ", "", {}},
      {" ", " \t ", {}},
      {"", "a\u2003b\u00a0c", {"a", "b", "c"}},
      {":", "a::b", {"a", "", "b"}},
      {":", "", {""}},
      {":", ":a:", {"", "a", ""}},
      {"\\t", "a\tb c", {"a", "b c"}},
      {"\\", "a\\b", {"a", "b"}},
      {"|", "a|b", {"a", "b"}},
      {".", "a.b", {"a", "b"}},
      {"t", "atb", {"a", "b"}},
      {"\u00e9", "a\u00e9b", {"a", "b"}},
      {"\\\xe9", "a\u00e9b", {"a", "b"}},
      {"\\1", "a1b", {"a", "b"}},  // no octal escapes in a separator
      {"\\e", "aeb", {"a", "b"}},
      {"[ ]", "a  b", {"a", "", "b"}},
      {", *", "a, b,c", {"a", "b", "c"}},
      {"x*", "abc", {"a", "b", "c"}},
      {"b*", "abc", {"a", "c"}},
      {"^a", "aaa", {"", "aa"}},
      {"[0-9]+", "12ab34", {"", "ab", ""}},
      {"[0-9]+", "ab12", {"ab", ""}},
      {"::", "", {""}},
  };
  for (const Row& r : rows) {
    Engine e;
    // FS must come before the record, because setRecord fixes the separator for that record. The 0
    // is ignored, since a target with a name is a variable.
    ASSERT_FALSE(e.ctx().assign({"FS", 0}, awkString(r.fs)));
    ASSERT_FALSE(e.ctx().setRecord(r.record)) << r.fs;
    EXPECT_EQ(e.fields(), r.fields) << "FS " << r.fs << " record " << r.record;
    // Fields asked for one at a time see the same split as NF.
    Engine lazy;
    // A fresh context is needed: e has already split its record completely, so it would not
    // exercise resuming.
    ASSERT_FALSE(lazy.ctx().assign({"FS", 0}, awkString(r.fs)));
    ASSERT_FALSE(lazy.ctx().setRecord(r.record));
    for (size_t i = 0; i < r.fields.size(); ++i) {
      EXPECT_EQ(lazy.ctx().field(static_cast<int64_t>(i + 1)).text(), r.fields[i]);
    }
    EXPECT_EQ(lazy.ctx().nf(), static_cast<int64_t>(r.fields.size()));
  }
  Engine bad;
  // Assigning a bad pattern succeeds; the compile error appears when the next record takes the
  // separator.
  ASSERT_FALSE(bad.ctx().assign({"FS", 0}, awkString("x(")));
  EXPECT_EQ(bad.ctx().setRecord("a").str(), "invalid field separator: missing ): x(");
}

TEST(AwkFields, Assignment) {
  Engine e;
  ASSERT_FALSE(e.ctx().assign({"OFS", 0}, awkString("-")));
  ASSERT_FALSE(e.ctx().setRecord("a b"));
  EXPECT_EQ(e.run("$5 = \"x\""), "");
  EXPECT_EQ(e.ctx().record(), "a-b---x");
  EXPECT_EQ(e.ctx().nf(), 5);
  // A field holding the separator stays one field until $0 is assigned.
  EXPECT_EQ(e.run("OFS = \" \"; $1 = \"p q\"; n = NF"), "");
  EXPECT_EQ(e.eval("n"), "5");
  EXPECT_EQ(e.eval("$0"), "p q b   x");
  // Assigning $0 splits the joined text again: "p q b   x" falls into p, q, b and x.
  EXPECT_EQ(e.run("$0 = $0"), "");
  EXPECT_EQ(e.eval("NF"), "4");
  EXPECT_EQ(e.run("$0 = \"p q r\""), "");
  EXPECT_EQ(e.eval("NF"), "3");
  EXPECT_EQ(e.run("$(-1) = 1"), "error: invalid field $-1");
  EXPECT_EQ(e.run("$65537 = 1"), "error: invalid field $65537");
  // 1e300 is beyond int64_t and saturates to its maximum, which is the number the message shows.
  EXPECT_EQ(e.run("$1e300 = 1"), "error: invalid field $9223372036854775807");
  EXPECT_EQ(e.run("$65536 = 1"), "");
  EXPECT_EQ(e.eval("NF"), "65536");
  // The separator of the moment of the assignment joins the record.
  ASSERT_FALSE(e.ctx().setRecord("a b c"));
  // As a target $NF-1 means field NF-1, here $2, though as a value it is $NF minus 1. The join
  // uses the ":" in force at the assignment, not the later "+".
  EXPECT_EQ(e.run("OFS = \":\"; $NF-1 = \"z\"; OFS = \"+\""), "");
  EXPECT_EQ(e.ctx().record(), "a:z:c");
  // NF is computed from the fields, so storing 2 neither drops a field nor changes what NF reads.
  EXPECT_EQ(e.run("NF = 2"), "");
  EXPECT_EQ(e.eval("NF"), "3");
}

// In a replacement & is the match, \& a plain ampersand, and \\& a backslash and then the match;
// other backslashes stay. A global ^a replaces all three letters of aaa, whereas ^a as FS cuts
// only once. b* on abc gives -a-c-, as the empty match right after b is ignored.
TEST(AwkSubstitute, Rules) {
  struct Row {
    const char* re;
    const char* text;
    const char* repl;
    bool global;
    const char* want;
    size_t count;
  } rows[] = {
      {"a", "banana", "[&]", false, "b[a]nana", 1},
      {"a", "banana", "[&]", true, "b[a]n[a]n[a]", 3},
      {"a", "banana", "\\&", true, "b&n&n&", 3},
      {"a", "banana", "\\\\&", false, "b\\anana", 1},
      {"a", "banana", "x\\y\\", false, "bx\\y\\nana", 1},
      {"^a", "aaa", "x", true, "xxx", 3},
      {"$", "ab", "!", false, "ab!", 1},
      {"x*", "abc", "-", true, "-a-b-c-", 4},
      {"b*", "abc", "-", true, "-a-c-", 3},
      {"z", "abc", "-", true, "abc", 0},
      {"", "", "-", true, "-", 1},
  };
  for (const Row& r : rows) {
    auto re = compilePOSIXRegexp(r.re, kSyntaxERE, false);
    ASSERT_TRUE(re.ok());
    std::string out;
    size_t n = awkSubstitute(*re.value, r.text, r.repl, r.global, &out);
    EXPECT_EQ(out, r.want) << r.re << " on " << r.text;
    EXPECT_EQ(n, r.count) << r.re << " on " << r.text;
  }
}

TEST(AwkSubstitute, Targets) {
  Engine e;
  // A match turns the number 10 into the string 90, and "90" < "100" is false as text. Below, y
  // has no match, stays a number, and 10 < 100 is true.
  EXPECT_EQ(e.run("x = 10; sub(/1/, \"9\", x); a = x < 100"), "");
  EXPECT_EQ(e.eval("x"), "90");
  EXPECT_EQ(e.eval("a"), "0");
  EXPECT_EQ(e.run("y = 10; n = sub(/z/, \"q\", y); b = y < 100"), "");
  EXPECT_EQ(e.eval("n b"), "01");
  EXPECT_EQ(e.eval("b"), "1");
  ASSERT_FALSE(e.ctx().setRecord("foo boo"));
  EXPECT_EQ(e.run("OFS = \"-\"; gsub(/o/, \"0\", $2)"), "");
  EXPECT_EQ(e.ctx().record(), "foo-b00");
  ASSERT_FALSE(e.ctx().setRecord("a b c"));
  // With no target, sub works on $0, and the changed record is split again: "a:b c" has two
  // fields.
  EXPECT_EQ(e.run("sub(/ /, \":\")"), "");
  EXPECT_EQ(e.eval("NF"), "2");
  EXPECT_EQ(e.eval("$1"), "a:b");
  EXPECT_EQ(e.run("sub(//, \"x\", $70000)"), "error: invalid field $70000");
  EXPECT_EQ(e.run("p = \"[\"; sub(p, \"x\")"), "error: unterminated bracket expression");
}

// Strings, regular expressions and comments are skipped, so a brace, # or = inside one is not
// syntax. Results are byte offsets.
TEST(AwkText, Scanner) {
  EXPECT_EQ(awkStripComments("a # b \"#\"\nc ~ /#/ # d"), "a \nc ~ /#/ ");
  EXPECT_EQ(findAwkBrace("x ~ /{/ { y }", 0), 8);
  EXPECT_EQ(findAwkBrace("\"{\" # {\n", 0), -1);
  EXPECT_EQ(matchingAwkBracket("{ ( ) { } } x", 0).value, 10u);
  EXPECT_EQ(matchingAwkBracket("{ (}) }", 0).err.str(), "missing }");
  EXPECT_EQ(matchingAwkBracket("{ \"}\" ", 0).err.str(), "missing }");
  EXPECT_EQ(matchingAwkBracket("(a", 0).err.str(), "missing )");
  // A lone = must not be found in == or !=, nor within brackets or strings, or a comparison would
  // pass for an assignment.
  EXPECT_EQ(findAwkOperator("x == 1", "="), -1);
  EXPECT_EQ(findAwkOperator("x != 1; y = 2", "="), 10);
  EXPECT_EQ(findAwkOperator("f(a=1) = 2", "="), 7);
  EXPECT_EQ(findAwkOperator("x = \"+=\"", "+="), -1);
  std::vector<std::string_view> args = splitAwkArguments("a, f(b, c), \"d,e\"");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], " f(b, c)");
  // Empty text yields one empty argument, so the count alone does not tell f() from a call with
  // one argument.
  EXPECT_EQ(splitAwkArguments("").size(), 1u);
  std::string_view prog = "if (x) print 1; else print 2; print 3";
  // The ; before else does not end the if statement; the one after print 2 does.
  EXPECT_EQ(awkStatementEnd(prog, 0), prog.find("; print 3"));
  EXPECT_EQ(awkStatementEnd("{ a; b } c", 0), 8u);
  EXPECT_EQ(awkStatementEnd("print 1 # x; y\nz", 0), 14u);
  EXPECT_EQ(skipAwkSpace(" ;# c\n\tx", 0), 7u);
  EXPECT_TRUE(validAwkName("_a1"));
  EXPECT_FALSE(validAwkName("1a"));
  EXPECT_TRUE(validAwkAssignment("x=a=b"));
  EXPECT_FALSE(validAwkAssignment("=x"));
}

// A newline does not end a pattern, so NR==1 and $2 form one, and the } in /}/ closes nothing. END
// without a block becomes an ordinary pattern with the default action print.
TEST(AwkText, Program) {
  auto r = parseAwkProgram("BEGIN { x = 1 } # c\n NR==1\n$2 { print } /}/ { y } END");
  ASSERT_TRUE(r.ok()) << r.err.str();
  ASSERT_EQ(r.value.size(), 4u);
  EXPECT_EQ(r.value[0].kind, "BEGIN");
  EXPECT_EQ(r.value[1].pattern, "NR==1\n$2");
  EXPECT_EQ(r.value[2].pattern, "/}/");
  EXPECT_EQ(r.value[3].kind, "record");
  EXPECT_EQ(r.value[3].pattern, "END");
  EXPECT_EQ(r.value[3].action, "print");
  EXPECT_EQ(parseAwkProgram("BEGIN {").err.str(), "missing }");
}

// Deep parentheses, calls, blocks and ifs must end in an error before recursion exhausts the
// stack. Long runs of unary signs are accepted instead: 100000 minuses cancel out, and 100001
// negations of 0 give 1.
TEST(AwkHostile, NestingIsBounded) {
  Engine e;
  std::string deep(100000, '(');
  EXPECT_EQ(e.eval(deep + "1" + std::string(100000, ')')), std::string("error: ") + kAwkTooDeep);
  std::string minuses;
  for (int i = 0; i < 100000; ++i) minuses += "- ";
  EXPECT_EQ(e.eval(minuses + "1"), "1");
  EXPECT_EQ(e.eval(std::string(100001, '!') + "0"), "1");
  std::string f;
  for (int i = 0; i < 20000; ++i) f += "int(";
  // These calls are never closed and have no argument, yet depth is what gets reported: the limit
  // is met on the way in.
  EXPECT_EQ(e.eval(f), std::string("error: ") + kAwkTooDeep);
  std::string blocks(5000, '{');
  EXPECT_EQ(e.run(blocks + std::string(5000, '}')), std::string("error: ") + kAwkTooDeep);
  std::string ifs;
  for (int i = 0; i < 3000; ++i) ifs += "if(1)";
  EXPECT_EQ(e.run(ifs + "x=1"), std::string("error: ") + kAwkTooDeep);
  std::string shallow;
  for (int i = 0; i < 50; ++i) shallow += "if(1){";
  EXPECT_EQ(e.run(shallow + "y=2" + std::string(50, '}')), "");
  EXPECT_EQ(e.eval("y"), "2");
}

// Constant patterns of fixed text, or holding a run of it, are looked up
// without the engine first; the answer is the engine's over random texts.
TEST(AwkConstantPatterns, AgreeWithTheEngine) {
  Engine e;
  const std::vector<std::string> patterns = {"gamma", "g.mma", "^user1", "a$",    "(ab|cd)ef",
                                             "abc+d", "x*",    "et+a",   "a\\.b", "[0-9]{2}abc",
                                             "é",     "",      "ab?cde"};
  // A fixed seed makes every run try the same texts, so a failure repeats. Unsigned overflow wraps
  // by definition, and the shift drops the low bits, which repeat in short cycles in such a
  // generator.
  unsigned seed = 9;
  auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
  // The pieces resemble parts of the patterns, which makes hits and near misses likely. A text
  // joins 0 to 7 of them.
  const std::string pieces[] = {"a", "b",   "c",  "d", "e", "f",  "g", "mma", "user1",
                                ".", "cde", "12", "é", " ", "ab", "t", "x"};
  for (const std::string& p : patterns) {
    auto compiled = e.ctx().regex(p);
    ASSERT_TRUE(compiled.ok()) << p;
    int32_t id = e.ctx().regexConstant(compiled.value);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      for (int k = static_cast<int>(next() % 8); k > 0; --k)
        text += pieces[next() % std::size(pieces)];
      EXPECT_EQ(e.ctx().matchesConstant(id, text), RE2::PartialMatch(text, *compiled.value))
          << p << " on " << text;
    }
  }
}

}  // namespace
}  // namespace kez
