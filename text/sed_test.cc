/*
 * Checks the stream editor at two levels. The first test calls the parsing helpers directly and
 * looks at the templates, positions and commands they return. The others run whole command lines
 * through the CLI fixture, where a case lists the arguments, standard input, expected output,
 * expected error text and exit status. Named inputs are written with writeFile before the cases
 * that read them, and the last test covers output that cannot be written.
 */
#include "text/sed.h"

#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::runToFull;

TEST(SedParse, ReplacementAndDelimitedText) {
  const std::pair<std::string, std::string> repl[] = {
      {"&", "${0}"},   {"\\2\\1", "${2}${1}"}, {"\\&", "&"},
      {"$1", "$$1"},   {"\\n", "\\n"},         {"\\\\&", "\\\\${0}"},
      {"\\$", "\\$$"}, {"a\\", "a\\"},         {"[\\0]", "[${0}]"},
  };
  // A literal "$" comes out doubled because the template reserves "${n}" for groups. Escapes are
  // consumed in pairs: in the third row the backslash makes "&" literal, while two backslashes
  // before "&" stand for themselves and leave "&" as the whole match. A backslash at the very end
  // is kept.
  for (const auto& [in, want] : repl) EXPECT_EQ(sedReplacement(in), want) << in;

  size_t next = 0;
  Result<std::string> t = readSedDelimited("a\\/b/rest", 0, '/', &next);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value, "a/b");
  // The escaped slash at index 2 loses its backslash and does not end the text; the one at index 4
  // does, so next is 5.
  EXPECT_EQ(next, 5u);
  t = readSedDelimited("x\\\\|y", 0, '|', &next);  // an escaped backslash, then the delimiter
  // Unlike an escaped delimiter, an escaped backslash keeps both characters, leaving them for the
  // expression compiler to interpret.
  EXPECT_EQ(t.value, "x\\\\");
  EXPECT_EQ(next, 4u);
  // The only slash is escaped, so the script runs out before a delimiter is found.
  EXPECT_EQ(readSedDelimited("abc\\/", 0, '/', &next).err.str(), "unterminated expression");

  // The comment line yields no command, and both newline and ";" separate commands, with blanks
  // allowed after ";". That leaves three commands.
  Result<std::vector<SedCommand>> p = parseSedScript("# c\n1,/x/!d; $p;s/a/b/gp", false);
  ASSERT_TRUE(p.ok()) << p.err.str();
  ASSERT_EQ(p.value.size(), 3u);
  EXPECT_TRUE(p.value[0].negated && p.value[0].hasSecond && p.value[0].second.regex);
  // The "$" of the second command is enough to make this true for the whole script.
  EXPECT_TRUE(sedNeedsLastAddress(p.value));
  EXPECT_TRUE(p.value[2].global && p.value[2].printOnChange);
}

class SedCli : public CliTest {};

CLI_TEST_F(SedCli, Commands) {
  const std::string five = "1\n2\n3\n4\n5\n";
  // A second address that lies before the first selects one line, so "3,1p" prints just 3. In the
  // second "/a/,/b/" case the range reopens at the third line and never meets its end, so "c" is
  // printed too. "p" on an unterminated "a" gives "aa", with no newline added between the copies.
  checkCases({
      {{"sed", "2,4d"}, five, "1\n5\n", "", 0},
      {{"sed", "-n", "2p"}, five, "2\n", "", 0},
      {{"sed", "-n", "3,1p"}, five, "3\n", "", 0},
      {{"sed", "2!d"}, five, "2\n", "", 0},
      {{"sed", "-n", "1,2!p"}, five, "3\n4\n5\n", "", 0},
      {{"sed", "-n", "$p"}, five, "5\n", "", 0},
      {{"sed", "-n", "3,$p"}, five, "3\n4\n5\n", "", 0},
      {{"sed", "-n", "5,$p"}, five, "5\n", "", 0},
      // A line matching both ends starts the range without ending it.
      {{"sed", "/a/,/b/d"}, "x\nab\ny\nb\nz\n", "x\nz\n", "", 0},
      {{"sed", "-n", "/a/,/b/p"}, "a\nb\na\nc\n", "a\nb\na\nc\n", "", 0},
      {{"sed", "p"}, "a", "aa", "", 0},
      {{"sed", ""}, "a\r\nb", "a\r\nb", "", 0},
      {{"sed", "1q"}, five, "1\n", "", 0},
      {{"sed", "-n", "1q"}, five, "", "", 0},
      {{"sed", "="}, "a\nb\n", "1\na\n2\nb\n", "", 0},
      {{"sed", "-e", "s/a/b/", "-e", "/b/d"}, "a\nc\n", "c\n", "", 0},
      {{"sed", "s/a/b/;p", "-n"}, "a\n", "", "sed: -n: open -n: no such file or directory\n", 1},
      {{"sed", "-e", "p", "-n"}, "a\n", "a\n", "", 0},
      {{"sed", "-ep", "--quiet"}, "a\n", "a\n", "", 0},
      {{"sed", "--", "p"}, "a\n", "a\na\n", "", 0},
  });
}

CLI_TEST_F(SedCli, Substitution) {
  // Groups that took no part in the match, or that don't exist, expand to nothing: "[\1\2\9]"
  // gives "[x]" and then "[y]". With "b*" the two bytes of one UTF-8 character are not split by an
  // empty match. The last input is written as two adjacent literals because "\xff" followed
  // directly by "ab" would be read as one longer hex escape.
  checkCases({
      {{"sed", "s/\\(a\\)\\(b\\)/\\2\\1/"}, "ab\n", "ba\n", "", 0},
      {{"sed", "s/a/[&]/g"}, "aXa\n", "[a]X[a]\n", "", 0},
      {{"sed", "s/a/\\&/"}, "a\n", "&\n", "", 0},
      {{"sed", "s/a/$1/"}, "a\n", "$1\n", "", 0},
      {{"sed", "s/a/x\\ny/"}, "a\n", "x\\ny\n", "", 0},
      {{"sed", "s/\\\\/x/"}, "a\\b\n", "axb\n", "", 0},
      {{"sed", "s/a\\/b/c/"}, "a/b\n", "c\n", "", 0},
      {{"sed", "s|/|_|g"}, "/x/y\n", "_x_y\n", "", 0},
      {{"sed", "s/a/b/ g"}, "aaa\n", "bbb\n", "", 0},
      {{"sed", "-E", "s/(a|b)+/X/"}, "abba|\n", "X|\n", "", 0},
      {{"sed", "s/(a|b)+/X/"}, "(a|b)+\n", "X\n", "", 0},
      {{"sed", "-r", "s/(x)|(y)/[\\1\\2\\9]/g"}, "xy\n", "[x][y]\n", "", 0},
      {{"sed", "s/A/b/I"}, "a\n", "b\n", "", 0},
      {{"sed", "-n", "s/a/b/p"}, "a\nc\n", "b\n", "", 0},
      // Longest match, empty matches, and no empty match right after a match.
      {{"sed", "-E", "s/a|ab/X/"}, "abc\n", "Xc\n", "", 0},
      {{"sed", "s/x*/-/g"}, "abc\n", "-a-b-c-\n", "", 0},
      {{"sed", "s/x*/-/g"}, "xab\n", "-a-b-\n", "", 0},
      {{"sed", "s/^a/x/g"}, "aaa\n", "xaa\n", "", 0},
      {{"sed", "s/b*/-/g"}, "\xc3\xa9\n", "-\xc3\xa9-\n", "", 0},
      // A later command sees the text an earlier s made.
      {{"sed", "-n", "s/a/b/;/b/p"}, "a\n", "b\n", "", 0},
      {{"sed", "s/ab/X/g"},
       "aab\xff"
       "ab\n",
       "aX\xffX\n",
       "",
       0},
  });
}

CLI_TEST_F(SedCli, Errors) {
  checkCases({
      {{"sed", "p "}, "", "", "sed: extra characters after command 'p'\n", 1},
      {{"sed", "s/a/b/w f"}, "", "", "sed: unsupported substitution flag 'w'\n", 1},
      {{"sed", "s/a/b/2"}, "", "", "sed: unsupported substitution flag '2'\n", 1},
      {{"sed", "y/a/b/"}, "", "", "sed: unsupported command 'y'\n", 1},
      {{"sed", "\x01"}, "", "", "sed: unsupported command '\\x01'\n", 1},
      {{"sed", "0p"}, "", "", "sed: invalid line address\n", 1},
      {{"sed", "99999999999999999999p"}, "", "", "sed: invalid line address\n", 1},
      {{"sed", "1,+2p"}, "", "", "sed: invalid second address\n", 1},
      {{"sed", "1, 2p"}, "", "", "sed: invalid second address\n", 1},
      {{"sed", "1,/\\(/p"}, "", "", "sed: invalid second address\n", 1},
      {{"sed", "1!!p"}, "", "", "sed: multiple '!'s\n", 1},
      {{"sed", "1"}, "", "", "sed: missing command\n", 1},
      {{"sed", "s"}, "", "", "sed: missing substitution delimiter\n", 1},
      {{"sed", "s/a/b"}, "", "", "sed: unterminated expression\n", 1},
      {{"sed", "/a"}, "", "", "sed: unterminated expression\n", 1},
      {{"sed", "s/\\1/x/"},
       "",
       "",
       "sed: invalid regular expression: regular-expression backreferences such as \\1 are not "
       "supported by RE2\n",
       1},
      {{"sed", "-E", "/(/p"}, "", "", "sed: invalid address regular expression: missing ): (\n", 1},
      {{"sed"}, "", "", "sed: missing script\n", 1},
      {{"sed", "-n"}, "", "", "sed: missing script\n", 1},
      {{"sed", "-e"}, "", "", "sed: option requires an argument -- 'e'\n", 1},
      {{"sed", "-f"}, "", "", "sed: option requires an argument -- 'f'\n", 1},
      {{"sed", "-ne", "p"}, "", "", "sed: invalid option \"-ne\"\n", 1},
      {{"sed", "-i", "p"}, "", "", "sed: invalid option \"-i\"\n", 1},
      {{"sed", "-fnone"}, "", "", "sed: none: open none: no such file or directory\n", 1},
      {{"sed", "--expression=p"}, "", "", "sed: invalid option \"--expression=p\"\n", 1},
      // A script operand ends the options; after -e, options and files mix.
      {{"sed", "p", "-n"}, "", "", "sed: -n: open -n: no such file or directory\n", 1},
      {{"sed", "-e", "p", "-", "-n"}, "a\n", "a\n", "", 0},
      // The script is parsed whole before any input is read.
      {{"sed", "-e", "p", "-e", "k", "missing"}, "", "", "sed: unsupported command 'k'\n", 1},
  });
}

CLI_TEST_F(SedCli, Inputs) {
  writeFile("a", "1\n2\n3\n");
  writeFile("b", "4\n5\n6\n");
  // There is no final newline, so what is printed after this "x" follows on the same output line.
  writeFile("c", "x");
  writeFile("script", "s/1/one/\n$p\n");
  // Line numbers run on across inputs, and "$" is the last line of the last one. With "a",
  // standard input and "b" the stream is 1, 2, 3, in, 4, 5, 6, so "2,5!p" leaves the first, sixth
  // and seventh lines: 1, 5 and 6.
  checkCases({
      {{"sed", "-n", "4p", "a", "b"}, "", "4\n", "", 0},
      {{"sed", "-n", "$p", "a", "b"}, "", "6\n", "", 0},
      {{"sed", "-n", "2,5!p", "a", "-", "b"}, "in\n", "1\n5\n6\n", "", 0},
      {{"sed", "-f", "script", "a", "c"}, "", "one\n2\n3\nxx", "", 0},
      {{"sed", "-fscript", "-E", "c", "a"}, "", "xone\n2\n3\n3\n", "", 0},
      // The run ends at an input that cannot be read; what came before is written.
      {{"sed", "p", "a", "missing", "b"},
       "",
       "1\n1\n2\n2\n3\n3\n",
       "sed: missing: open missing: no such file or directory\n",
       1},
      {{"sed", "p", "."}, "", "", "sed: .: read .: is a directory\n", 1},
  });

  // Lines longer than the read block, with and without the look-ahead.
  std::string longLine(200000, 'a');
  // At 200000 bytes each line spans more than three 64 KiB blocks, and the second one ends without
  // a newline.
  writeFile("long", longLine + "\n" + longLine);
  // Under -n the first line contributes only its number, from "1=", and the second only its
  // substituted text, from "$p".
  test::RunResult r = run("sed", {"-n", "s/a*/<&>/;$p;1=", "long"});
  EXPECT_EQ(r.out, "1\n<" + longLine + ">");
  EXPECT_EQ(r.status, 0);
}

CLI_TEST_F(SedCli, WriteError) {
  writeFile("in", "a\n");
  // The script and input are both valid here, so the exit status of 1 comes from the failed write
  // alone.
  test::RunResult r = runToFull(dir(), {"sed", "p", "in"});
  EXPECT_EQ(r.err, "sed: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
