/*
 * Runs awk on whole command lines and compares exact results: each table row holds the words,
 * standard input, then the expected standard output, standard error and exit status. Rows go
 * through checkCases, while tests that need a generated program, a directory or a huge input call
 * run and compare the fields of its result. The prefix of a message shows the phase that failed:
 * awkTo wraps an error from the record loop with the input's name ("awk: -: ..."), and reports one
 * from BEGIN, END or the options without it. Files that a row opens have to be written before its
 * table runs.
 */
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

// Adds nothing to CliTest; it gives these tests their suite name.
class AwkTest : public CliTest {};

// Several rows pin answers that a reader may take for mistakes. Assigning NF in BEGIN leaves it 0,
// a bare getline is a value and reads nothing, and a bare length prints as empty while length()
// gives 6. That 6 counts bytes, as "héllo" has a two-byte letter; substr cuts by bytes too, so
// bytes 2 to 4 are that letter and one "l", yet toupper still raises the letter as a whole.
CLI_TEST_F(AwkTest, ProgramsAndOutput) {
  // With "a b 5", $NF-1 is the last field less one, 5 - 1 = 4, while $(NF-1) is field 2, "b". On
  // the left of an assignment the same $NF-1 names field NF-1, so "a b c" becomes "a z c". In the
  // row comparing with 9, the literal "10" is compared as text and sorts before "9" (1), while the
  // field 10 is compared as a number (0).
  checkCases({
      {{"awk", "{ print $NF-1, $2, $(NF-1) }"}, "a b 5\n", "4 b b\n", "", 0},
      {{"awk", "BEGIN { print 1000000, 0.1+0.2, 1/3, -0 }"},
       "",
       "1e+06 0.30000000000000004 0.3333333333333333 -0\n",
       "",
       0},
      {{"awk", "{ print $2, $1 }"}, "a b\n", "b a\n", "", 0},
      {{"awk", "{ print }"}, "x\ny", "x\ny\n", "", 0},
      {{"awk", "NR == 2"}, "1\n2\n3\n", "2\n", "", 0},
      {{"awk", "{ print NF }"}, "\na b\r\n", "0\n2\n", "", 0},
      {{"awk", "/b/ { n++ } END { print n, NR, FNR, $0, NF }"},
       "ab\nc d\nb\n",
       "2 3 3 b 1\n",
       "",
       0},
      {{"awk", "{ gsub(/x*/, \"-\"); print }"}, "abc\n", "-a-b-c-\n", "", 0},
      {{"awk", "{ s += $3 } END { print s }"}, "a b 1.5\nc d 2\n", "3.5\n", "", 0},
      {{"awk", "BEGIN { OFS = \"-\"; ORS = \"|\" } { $1 = $1; print; print $1, $2 }"},
       "a b\n",
       "a-b|a-b|",
       "",
       0},
      {{"awk",
        "{ if ($1 > 1) print \"big\"; else if ($1 > 0) print \"one\"; else print \"none\" }"},
       "2\n1\n0\n",
       "big\none\nnone\n",
       "",
       0},
      {{"awk", "{ if ($1)\n  print \"t\"\nelse\n  print \"f\" }"}, "1\n0\n", "t\nf\n", "", 0},
      {{"awk", "{ print # note\n}"}, "r\n", "r\n", "", 0},
      {{"awk", "{\n# alone\nnext # note\nprint \"no\" }"}, "r\n", "", "", 0},
      {{"awk", "{ if ($1) # note\nprint \"yes\" }"}, "1\n0\n", "yes\n", "", 0},
      {{"awk", "{ x = \"10\"; y = $1; print (x < 9), (y < 9) }"}, "10\n", "1 0\n", "", 0},
      {{"awk", "BEGIN { x += 1; y++; NF = 2; print x, y, NF }"}, "", "1 1 0\n", "", 0},
      {{"awk", "{ $NF-1 = \"z\"; print }"}, "a b c\n", "a z c\n", "", 0},
      {{"awk", "BEGIN { OFS = \":\" } { $3 = \"x\"; print }"}, "a b\n", "a:b:x\n", "", 0},
      {{"awk", "{ print $1 > \"out\" }"},
       "1\n",
       "",
       "awk: -: output redirection is not supported\n",
       2},
      {{"awk", "BEGIN { getline; print \"ok\" }"}, "", "ok\n", "", 0},
      {{"awk", "{ print length(), length, toupper(substr($0, 2, 3)) }"},
       "h\xc3\xa9llo\n",
       "6  \xc3\x89L\n",
       "",
       0},
  });
}

// Arguments reach printf as their canonical text, which explains the odd results: %c of 65 prints
// "6", the first character of "65", and %d of 1000000 sees "1e+06", prints 1 and complains. That
// complaint carries the prefix "printf:" and leaves the status 0, unlike an unsupported
// conversion, which ends the run with 2.
CLI_TEST_F(AwkTest, Printf) {
  // A missing argument prints as empty, and a surplus one (the 9) is dropped without using the
  // format again. 2.25 lies exactly between two tenths, and the even one is taken, hence 2.2.
  checkCases({
      {{"awk", "BEGIN { printf \"%s|%s\\n\", \"a\" }"}, "", "a|\n", "", 0},
      {{"awk", "BEGIN { printf \"%c\", 65 }"}, "", "6", "", 0},
      {{"awk", "BEGIN { printf \"%d\\n\", 1000000 }"},
       "",
       "1\n",
       "printf: '1e+06': value not completely converted\n",
       0},
      {{"awk", "BEGIN { printf \"%5.1f|%-3s|%x\\n\", 2.25, \"ab\", 255, 9 }"},
       "",
       "  2.2|ab |ff\n",
       "",
       0},
      {{"awk", "BEGIN { printf(\"%d\\n\", 3) }"}, "", "", "awk: unsupported function printf\n", 2},
      {{"awk", "BEGIN { printf \"%z\" }"}, "", "", "awk: unsupported conversion %z\n", 2},
  });
}

// An exit in BEGIN or in a record rule skips the remaining input but still runs END, because awkTo
// clears exitRequested before the END rules. The status is kept across that reset, so a bare exit
// in END leaves the earlier 3 or 4 in place. A second exit, inside END, stops the END rules that
// follow.
CLI_TEST_F(AwkTest, ExitAndNext) {
  // The status is cut to its low eight bits, so exit -1 gives 255. A next in BEGIN ends just its
  // own rule: the flag is cleared after each one, and "b2" is still printed.
  checkCases({
      {{"awk", "BEGIN { exit 3 } END { print \"e\" }"}, "", "e\n", "", 3},
      {{"awk", "BEGIN { print 1 }"}, "in\n", "1\n", "", 0},
      {{"awk", "BEGIN { print 1; exit } { print }"}, "in\n", "1\n", "", 0},
      {{"awk", "{ print } NR == 1 { exit 3 } END { print \"e1\"; exit } END { print \"e2\" }"},
       "a\nb\n",
       "a\ne1\n",
       "",
       3},
      {{"awk", "NR == 1 { exit 4 } END { print \"e\", $0; exit; print \"no\" }"},
       "a\nb\n",
       "e a\n",
       "",
       4},
      {{"awk", "BEGIN { exit -1 }"}, "", "", "", 255},
      {{"awk", "{ next; print \"no\" } { print \"no\" } END { print \"e1\" } END { print \"e2\" }"},
       "a\nb\n",
       "e1\ne2\n",
       "",
       0},
      {{"awk", "BEGIN { next; print \"no\" } BEGIN { print \"b2\" } END { print \"e\" }"},
       "x\n",
       "b2\ne\n",
       "",
       0},
      {{"awk", "{ exit } END { print NR }"}, "a\nb\n", "1\n", "", 0},
      {{"awk", "BEGIN { exit 2 + }"}, "", "", "awk: missing expression\n", 2},
  });
}

// Settings are applied in command-line order, so the last of several -F and -v FS= wins. An
// option's value is taken whatever it looks like: after -F, the word "-v" is the separator.
// Assignments among the operands count only before the first input; once "f" has been seen, "x=5"
// is opened as a file and fails.
CLI_TEST_F(AwkTest, CommandLine) {
  // The single record lets the row "f - f" show that FNR restarts with each input (1, 1, 1) while
  // NR runs on (1, 2, 3).
  writeFile("f", "l\n");
  // A -v value keeps its text and is also a decimal number when it reads as one: 010 prints as
  // 010, yet 010 + 1 is 11 and it equals 10. Backslashes in it stay as typed. The separator "\t"
  // works as a tab because two characters make it a regular expression.
  checkCases({
      {{"awk"}, "", "", "awk: missing program\n", 2},
      {{"awk", "-F:", "{ print $2 }"}, "a:b\n", "b\n", "", 0},
      {{"awk", "-F", ":", "{ print $2 }"}, "a:b\n", "b\n", "", 0},
      {{"awk", "-Ft", "{ print $2 }"}, "atb\n", "b\n", "", 0},
      {{"awk", "-F", "\\t", "{ print $2 }"}, "a\tb c\n", "b c\n", "", 0},
      {{"awk", "-F", ", *", "{ print $3 }"}, "a, b,c\n", "c\n", "", 0},
      {{"awk", "-F", ":", "-F", ";", "{ print $2 }"}, "a:b;c\n", "c\n", "", 0},
      {{"awk", "-F", "-v", "{ print $2 }"}, "a-vb\n", "b\n", "", 0},
      {{"awk", "-v", "x=010", "BEGIN { print x, x + 1, x == 10 }"}, "", "010 11 1\n", "", 0},
      {{"awk", "-v", "x=a\\tb", "BEGIN { print x }"}, "", "a\\tb\n", "", 0},
      {{"awk", "-v", "FS=:", "-F", ";", "{ print $2 }"}, "a:b;c\n", "c\n", "", 0},
      {{"awk", "--", "{ print 1 }"}, "x\n", "1\n", "", 0},
      {{"awk", "-F"}, "", "", "awk: -F requires a separator\n", 2},
      {{"awk", "-v"}, "", "", "awk: -v requires NAME=VALUE\n", 2},
      {{"awk", "-v", "x", "1"}, "", "", "awk: -v requires NAME=VALUE\n", 2},
      {{"awk", "-v", "1x=2", "1"}, "", "", "awk: invalid variable name \"1x\"\n", 2},
      {{"awk", "-vx=1", "1"}, "", "", "awk: unsupported option \"-vx=1\"\n", 2},
      {{"awk", "-f", "prog"}, "", "", "awk: unsupported option \"-f\"\n", 2},
      {{"awk", "-", "1"}, "", "", "awk: unsupported option \"-\"\n", 2},
      {{"awk", "{ print x }", "x=5", "f"}, "", "5\n", "", 0},
      {{"awk", "{ print x }", "f", "x=5"},
       "",
       "\n",
       "awk: x=5: open x=5: no such file or directory\n",
       2},
      {{"awk", "{ print FILENAME, FNR, NR }", "f", "-", "f"}, "s\n", " 1 1\n 1 2\n 1 3\n", "", 0},
  });
}

// A fault in the program text surfaces when evaluation reaches it, not up front, so the output
// before it is expected too: "{ print } }" prints "a" and then fails. For the same reason "print 1
// else print 2" is refused when its condition is true, but passes unnoticed with status 0 under if
// (0).
CLI_TEST_F(AwkTest, Errors) {
  writeFile("f", "l\n");
  // A faulty FS set in BEGIN is reported against the input, since the separator is compiled when a
  // record is split. A file that cannot be opened is named twice, once by awkTo's wrapping and
  // once by the open error itself.
  checkCases({
      {{"awk", "BEGIN {"}, "", "", "awk: missing }\n", 2},
      {{"awk", "BEGIN { print 1 } BEGIN { x = 1 / 0 } BEGIN { print 2 } END { print 3 }"},
       "in\n",
       "1\n",
       "awk: division by zero\n",
       2},
      {{"awk", "{ print; y = 1 % 0 } END { print \"e\" }"},
       "a\nb\n",
       "a\n",
       "awk: -: division by zero\n",
       2},
      {{"awk", "END { print \"e1\"; foo() } END { print \"e2\" }"},
       "",
       "e1\n",
       "awk: unsupported function foo\n",
       2},
      {{"awk", "{ print }", "missing"},
       "",
       "",
       "awk: missing: open missing: no such file or directory\n",
       2},
      {{"awk", "NR==1\n$2 { print }"}, "a b\n", "", "awk: -: unexpected token \"$\"\n", 2},
      {{"awk", "{ print } END"}, "a\n", "a\n", "", 0},
      {{"awk", "{ print } }"}, "a\n", "a\n", "awk: -: invalid character '}'\n", 2},
      {{"awk", "{ print (1, 2) }"}, "a\n", "", "awk: -: missing )\n", 2},
      {{"awk", "{ print \"a\" | \"cat\" }"}, "a\n", "", "awk: -: invalid character '|'\n", 2},
      {{"awk", "BEGIN { if x print }"}, "", "", "awk: if requires a condition\n", 2},
      {{"awk", "BEGIN { x = 1; if (x) print 1 else print 2 }"},
       "",
       "",
       "awk: unexpected token \"else\"\n",
       2},
      {{"awk", "BEGIN { if (0) print 1 else print 2 }"}, "", "", "", 0},
      {{"awk", "BEGIN { for (i = 1; i <= NF; i++) print $i }"},
       "",
       "",
       "awk: invalid character '='\n",
       2},
      {{"awk", "BEGIN { while (i < 3) i++ }"}, "", "", "awk: unsupported function while\n", 2},
      {{"awk", "BEGIN { a[1] = 2 }"}, "", "", "awk: invalid assignment target \"a[1]\"\n", 2},
      {{"awk", "BEGIN { x %= 2 }"}, "", "", "awk: invalid assignment target \"x %\"\n", 2},
      {{"awk", "BEGIN { x-- }"}, "", "", "awk: unsupported operator \"--\"\n", 2},
      {{"awk", "BEGIN { ++x; print x }"}, "", "", "awk: unsupported operator \"++\"\n", 2},
      {{"awk", "BEGIN { getline line }"}, "", "", "awk: unexpected token \"line\"\n", 2},
      {{"awk", "BEGIN { system(\"ls\") }"}, "", "", "awk: unsupported function system\n", 2},
      {{"awk", "function f(x) { return x }"}, "a\n", "", "awk: -: unexpected token \"f\"\n", 2},
      {{"awk", "/a/,/b/"}, "a\n", "", "awk: -: unexpected token \",\"\n", 2},
      {{"awk", "{ foo(gsub(/a/, \"b\")) } END { print $0 }"},
       "abc\n",
       "",
       "awk: -: unsupported function foo\n",
       2},
      {{"awk", "BEGIN { FS = \"a(\" } { print }"},
       "x\n",
       "",
       "awk: -: invalid field separator: missing ): a(\n",
       2},
      {{"awk", "{ x = $1 ~ $2 }"}, "a (\n", "", "awk: -: missing ): (\n", 2},
  });
}

// Operands side by side are joined as text, below "+" and "-" and above the
// comparisons; a string literal is a string whatever it spells.
CLI_TEST_F(AwkTest, StringConcatenation) {
  // The user id and group id are fields 3 and 4, the layout that the two rows using this input
  // join with text.
  const std::string users = "root x 0 0\nalice x 1000 1000\n";
  // Addition binds before joining: 1 2 3 + 4 5 joins 1, 2, 7 and 5 into 1275, and 1 1 - 1 1 joins
  // 1, 0 and 1 into 101. A minus after an operand subtracts even from a blank, so $1 " " -1 is "a"
  // joined to " " - 1, giving "a-1". Operands are evaluated from left to right: sub changes the
  // record before $0 is read, hence "x1b 5". The joined exit 1 2 becomes status 12.
  checkCases({
      {{"awk", "{ s = $1 \"-\" $2; print s }"}, "a 5\n", "a-5\n", "", 0},
      {{"awk", "BEGIN { print \"a\" \"+\" 2 }"}, "", "a+2\n", "", 0},
      {{"awk", "{ print $1 \" uid=\" $3 }"}, users, "root uid=0\nalice uid=1000\n", "", 0},
      {{"awk", "{ print $1 \":\" $3 \":\" $4 }"}, users, "root:0:0\nalice:1000:1000\n", "", 0},
      {{"awk", "{ print NR \": \" $0 }"}, "a\nb\n", "1: a\n2: b\n", "", 0},
      {{"awk", "{ print \"user \" $1, \"home /home/\" $1 }"},
       "bob\n",
       "user bob home /home/bob\n",
       "",
       0},
      {{"awk", "{ printf \"%s|%s\\n\", $1 \"@\" $2, $2 $1 }"}, "a b\n", "a@b|ba\n", "", 0},
      {{"awk", "$1 \":\" $2 == \"a:b\" { print \"hit\" }"}, "a b\nb a\n", "hit\n", "", 0},
      {{"awk", "{ $2 = $2 \"x\"; print }"}, "a 5 7\n", "a 5x 7\n", "", 0},
      {{"awk", "{ x = x $1 \",\" } END { print x }"}, "a\nb\n", "a,b,\n", "", 0},
      {{"awk", "BEGIN { x = \"a\" \"b\"; print x, length(x) }"}, "", "ab 2\n", "", 0},
      // Below + and -: the additive operators bind first.
      {{"awk", "BEGIN { print 1 \" \" 2+3 }"}, "", "1 5\n", "", 0},
      {{"awk", "BEGIN { print 1 2 3 + 4 5, 1 1 - 1 1, 2 \" \" 3 % 2 }"},
       "",
       "1275 101 2 1\n",
       "",
       0},
      // After an operand, - and + are the arithmetic ones.
      {{"awk", "{ print $1 -1, $1 \" \" -1, $2 -1 \" \" -1 }"}, "a 5\n", "-1 a-1 4-1\n", "", 0},
      {{"awk", "BEGIN { print -1 \" \" -2, -\"3\" \"x\", 1 -x 2 }"}, "", "-1-2 -3x 12\n", "", 0},
      // Above the comparisons, the matches, && and ||.
      {{"awk", "BEGIN { print \"a\" 1 < 2, 1 2 == 12, (1 2 < 3 4), 1 \" \" 2 ~ 2 }"},
       "",
       "0 1 1 1\n",
       "",
       0},
      {{"awk", "BEGIN { x = \"a\" \"b\" == \"ab\"; print x, 1 2 || 0, 1 \" \" 2 && 0 }"},
       "",
       "1 1 0\n",
       "",
       0},
      {{"awk", "{ print ($0 ~ \"a\" \" \"), $1 \"\" ~ \"^\" \"a\" \"$\" }"},
       "a b\n",
       "1 1\n",
       "",
       0},
      // Brackets, fields, calls, ! and numbers as operands.
      {{"awk", "BEGIN { x = 3; print \"x\" (1+2), x (1+2), 1 (2) 3 }"}, "", "x3 33 123\n", "", 0},
      {{"awk", "{ print $1 $2, $1$2, ($1)($2), $NF-1 \"x\", $(NF-1) \"x\" }"},
       "a 5 7\n",
       "a5 a5 a5 6x 5x\n",
       "",
       0},
      {{"awk", "BEGIN { print int(2.5) int(3.5), length(\"ab\") toupper(\"c\"), 1 !x, !1 2 }"},
       "",
       "23 2C 11 02\n",
       "",
       0},
      {{"awk", "{ print \"x\" sub(/a/, \"b\") $0; gsub(/5/, \"<\" \"&\" \">\"); print }"},
       "a 5\n",
       "x1b 5\nb <5>\n",
       "",
       0},
      {{"awk", "BEGIN { print 1e3 \"a\", 1 .5, 10 % 3 \"x\" 2 * 2; exit 1 2 }"},
       "",
       "1000a 10.5 1x4\n",
       "",
       12},
  });
}

// Forms whose meaning this awk cannot give are refused, never read another
// way: increments inside expressions, a keyword or a built-in's bare name
// beside another operand, output redirection.
CLI_TEST_F(AwkTest, ConcatenationRefusals) {
  // 1--1 is refused rather than read as 1 - (-1), because "--" is one token. The accepted rows
  // mark the border: $(1 "") is a valid target since its brackets yield field number 1, and in
  // substr("xy", 2 > 1) the comparison gives start 1, so all of "xy" is returned.
  checkCases({
      {{"awk", "BEGIN { a = 1; b = 2; print a ++b }"},
       "",
       "",
       "awk: unsupported operator \"++\"\n",
       2},
      {{"awk", "BEGIN { a = 1; b = 2; print a++ b }"},
       "",
       "",
       "awk: unsupported operator \"++\"\n",
       2},
      {{"awk", "BEGIN { print \"a\" (--i) }"}, "", "", "awk: unsupported operator \"--\"\n", 2},
      {{"awk", "BEGIN { print 1--1 }"}, "", "", "awk: unsupported operator \"--\"\n", 2},
      {{"awk", "{ print \"n=\" length }"},
       "abc\n",
       "",
       "awk: -: cannot concatenate length without ()\n",
       2},
      {{"awk", "{ print length \"a\" }"},
       "abc\n",
       "",
       "awk: -: cannot concatenate length without ()\n",
       2},
      {{"awk", "{ print length + 1 \"a\" }"},
       "abc\n",
       "",
       "awk: -: cannot concatenate length without ()\n",
       2},
      {{"awk", "BEGIN { print 1 2 in a }"}, "", "", "awk: unexpected token \"in\"\n", 2},
      {{"awk", "{ $1 \"x\" = 3; print }"},
       "a b\n",
       "",
       "awk: -: invalid assignment target \"$1 \\\"x\\\"\"\n",
       2},
      {{"awk", "{ $(1 \"\") = 3; print }"}, "a b\n", "3 b\n", "", 0},
      {{"awk", "BEGIN { print \"a\" \"b\" > \"f\" }"},
       "",
       "",
       "awk: output redirection is not supported\n",
       2},
      {{"awk", "BEGIN { printf \"%s\", \"a\" > \"f\" }"},
       "",
       "",
       "awk: output redirection is not supported\n",
       2},
      {{"awk", "BEGIN { print \"a\", \"b\" >> \"f\" }"},
       "",
       "",
       "awk: output redirection is not supported\n",
       2},
      // A comparison in brackets is no redirection.
      {{"awk", "BEGIN { print (\"a\" \"b\" > \"a\"), substr(\"xy\", 2 > 1) }"},
       "",
       "1 xy\n",
       "",
       0},
  });
  // The refusal message alone would not show that the target of ">" or ">>" had been left
  // uncreated.
  EXPECT_FALSE(exists("f"));
}

CLI_TEST_F(AwkTest, ReadErrorsNameTheInput) {
  makeDir("d");
  auto r = run("awk", {"{ print }", "d"});
  // A directory can be opened, so the failure comes from the first read; the input's name stands
  // before the read error, which names it again.
  EXPECT_EQ(r.err, "awk: d: read d: is a directory\n");
  EXPECT_EQ(r.status, 2);
  // One line of 65 MiB without a newline, just above the 64 MiB that a record may hold, so the
  // scanner gives up before it finds an end of line.
  writeFile("long", std::string(65 * 1024 * 1024, 'x'));
  r = run("awk", {"{ print }", "long"});
  EXPECT_EQ(r.err, "awk: long: line too long\n");
  EXPECT_EQ(r.status, 2);
}

CLI_TEST_F(AwkTest, HostileProgramsFailCleanly) {
  // A string that grows fourfold per record stops at the record limit.
  std::string lines;
  // Fourteen records are more than enough: s starts at 8 bytes and reaches 2^25 after eleven, and
  // the twelfth would make 2^27, past the limit of 2^26.
  for (int i = 0; i < 14; ++i) lines += "r\n";
  test::RunOptions opts;
  opts.in = lines;
  auto grown =
      run("awk", {"BEGIN { s = \"xxxxxxxx\" } { s = s s s s } END { print length(s) }"}, opts);
  // Nothing is printed because an error in a record rule returns from awkTo before the END rules
  // run.
  EXPECT_EQ(grown.out, "");
  EXPECT_EQ(grown.err, "awk: -: string too long\n");
  EXPECT_EQ(grown.status, 2);
  // An empty match replaced everywhere by the text itself squares its size.
  auto squared =
      run("awk", {"BEGIN { s = \"xxxxxxxx\" } { gsub(//, s, s) } END { print length(s) }"}, opts);
  // A text of n bytes has n + 1 empty matches, each gaining n bytes, so 8 grows to 80, 6560 and
  // 43046720. The fourth record would pass the limit, and awkSubstitute stops early instead of
  // building the whole result.
  EXPECT_EQ(squared.out, "");
  EXPECT_EQ(squared.err, "awk: -: string too long\n");
  EXPECT_EQ(squared.status, 2);

  // Far beyond kAwkMaxNesting (400), so the depth count has to end the translation before its
  // recursion uses up the stack.
  std::string deep =
      "BEGIN { print " + std::string(60000, '(') + "1" + std::string(60000, ')') + " }";
  auto r = run("awk", {deep});
  EXPECT_EQ(r.err, "awk: program nested too deeply\n");
  EXPECT_EQ(r.status, 2);
  // Nested blocks are translated as statements rather than as expressions, so this checks that the
  // depth is counted on that road as well.
  std::string blocks = "BEGIN " + std::string(30000, '{') + std::string(30000, '}');
  r = run("awk", {blocks});
  EXPECT_EQ(r.err, "awk: program nested too deeply\n");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace kez
