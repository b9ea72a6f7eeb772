/*
 * Tests tr at two levels. The set parser is called directly, comparing expanded byte lists and
 * error texts, and the command is run with given input to compare its output, messages and status.
 * The command tests also cover what needs more than a small table: runs longer than one read, an
 * unreadable standard input, and a full output device hit during the copy or at the final flush.
 */
#include "text/tr.h"

#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

// Takes its length from the view, so a std::string with a zero byte converts whole, while a bare
// literal would end at the first zero.
ByteList bytes(std::string_view s) { return ByteList(s.begin(), s.end()); }

TEST(ExpandSet, Syntax) {
  // The pairs hold std::string so that the octal row can carry a zero byte, with its length of 4
  // given explicitly. There \777 is 511, capped to 255, and the fourth 7 is a plain byte; the
  // literal is split because "\xff7" would read as one hex escape.
  const std::pair<std::string, std::string> rows[] = {
      {"a-e", "abcde"},
      {"[a-c]", "[abc]"},  // brackets are plain bytes
      {"[:digit:]x", "0123456789x"},
      {"[:space:]", " \t\n\r\v\f"},
      {"[:blank:]", " \t"},
      {"[:]", "[:]"},  // no closing ":]" after the "[:"
      {"[:alpha", "[:alpha"},
      {"\\101\\0\\7777", std::string("A\0\xff"
                                     "7",
                                     4)},  // three octal digits at most, capped at 255
      {"\\n\\t\\\\\\-\\]\\q", "\n\t\\-]q"},
      {"a\\", "a\\"},
      {"a-\\n", "a-\n"},  // a backslash cannot end a range
      {"a-", "a-"},
      {"--/", "-./"},
      {"aa", "aa"},
  };
  for (const auto& [in, want] : rows) {
    Result<ByteList> r = expandSet(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.err.str();
    EXPECT_EQ(r.value, bytes(want)) << in;
  }
  EXPECT_EQ(expandClass("punct").value.size(), 32u);
  EXPECT_EQ(expandClass("alnum").value,
            bytes("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Familiar class names that expandClass refuses, along with the empty name.
  for (const char* name : {"cntrl", "graph", "print", "xdigit", ""}) {
    EXPECT_FALSE(expandClass(name).ok()) << name;
  }
  EXPECT_EQ(expandSet("[:foo:]").err.str(), "unknown character class \"foo\"");
  // The x before the range is taken as a plain byte, so the message quotes just the three bytes of
  // the range.
  EXPECT_EQ(expandSet("xz-a").err.str(), "range-endpoints of \"z-a\" are in reverse order");
  ByteList c =
      complementSet(bytes("\x01"
                          "b"));
  // Two of the 256 values are excluded. Value 1 is one of them, so index 1 holds 2. The size is
  // asserted first because the lines below index into the list.
  ASSERT_EQ(c.size(), 254u);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 2);
  EXPECT_EQ(c.back(), 255);
}

class TrCli : public CliTest {};

CLI_TEST_F(TrCli, Cases) {
  // Fields in order: command words, standard input, standard output, standard error, status. In
  // the -s row with sets "ab" and "xy", the input x bytes are squeezed too, as they belong to the
  // second set.
  checkCases({
      {{"tr", "a-z", "A-Z"}, "hello, w\xc3\xb6rld\n", "HELLO, W\xc3\xb6RLD\n", "", 0},
      {{"tr", "abc", "x"}, "abcd", "xxxd", "", 0},
      {{"tr", "ab", "xyz"}, "abz", "xyz", "", 0},
      {{"tr", "aa", "xy"}, "a", "y", "", 0},
      {{"tr", "[:upper:]", "[:lower:]"}, "MiXeD", "mixed", "", 0},
      {{"tr", "[:space:]", "abcdef"}, " \t\n\r\v\f", "abcdef", "", 0},
      {{"tr", "\\101", "x"}, "ABA", "xBx", "", 0},
      {{"tr", "\\777", "x"}, "\xff\xfe", "x\xfe", "", 0},
      {{"tr", "-d", "a-c"}, "abcdabc", "d", "", 0},
      {{"tr", "-cd", "0-9"}, "a1\nb2\n", "12", "", 0},
      {{"tr", "-s", " "}, "a   b  c ", "a b c ", "", 0},
      {{"tr", "-s", "ab", "xy"}, "aabbxx", "xyx", "", 0},
      {{"tr", "-ds", "a", "b"}, "aabbab", "b", "", 0},
      {{"tr", "-s", "a", ""}, "aaabaa", "aba", "", 0},
      // Complement pairs the lowest byte not in SET1 with SET2's first byte.
      {{"tr", "-c", "b-z", "AB"}, std::string("\0\1x", 3), "ABx", "", 0},
      {{"tr", "\\001-\\003", "x"}, "\1\2-\3", "x\2xx", "", 0},  // escapes are never range ends
      {{"tr", "-C", "a", "x"}, "abc\n", "axxx", "", 0},
      {{"tr", "--delete", "--", "-d"}, "a-d-b", "ab", "", 0},
      {{"tr", "\x80-\xff", "?"}, "a\xc3\xa9", "a??", "", 0},
      // Errors.
      {{"tr"}, "", "", "tr: missing operand\n", 1},
      {{"tr", "a"}, "", "", "tr: missing operand\n", 1},
      {{"tr", "-ds", "a"}, "", "", "tr: missing operand\n", 1},
      {{"tr", "-d", "a", "b"}, "", "", "tr: extra operand \"b\"\n", 1},
      {{"tr", "a", "b", "c"}, "", "", "tr: extra operand \"c\"\n", 1},
      {{"tr", "a", ""}, "", "", "tr: missing operand after \"a\"\n", 1},
      {{"tr", "z-a", "x"}, "", "", "tr: range-endpoints of \"z-a\" are in reverse order\n", 1},
      {{"tr", "a", "z-a"}, "", "", "tr: range-endpoints of \"z-a\" are in reverse order\n", 1},
      {{"tr", "[:foo:]", "x"}, "", "", "tr: unknown character class \"foo\"\n", 1},
      {{"tr", "-dx", "a"}, "", "", "tr: invalid option \"-dx\"\n", 1},
      {{"tr", "--squeeze", "a"}, "", "", "tr: invalid option \"--squeeze\"\n", 1},
      {{"tr", "--delete=a", "a"}, "", "", "tr: invalid option \"--delete=a\"\n", 1},
      {{"tr", "-d\xc3\xa9", "a"}, "", "", "tr: invalid option \"-d\xc3\xa9\"\n", 1},
  });
}

CLI_TEST_F(TrCli, LargeInputAndReadError) {
  // Runs across many read blocks, including squeezes that span two blocks.
  std::string in(100000, 'a');
  in += std::string(5000, 'b');
  test::RunOptions o;
  o.in = in;
  // A read takes at most 65536 bytes, so the 100000 a's span several reads. A previous byte
  // forgotten between them would leave more than one x.
  test::RunResult r = run("tr", {"-s", "ab", "xy"}, o);
  EXPECT_EQ(r.out, "xy");
  EXPECT_EQ(r.status, 0);
  // Without -s the bytes go through the table copy. The 105000 bytes are 25 whole blocks and 2600
  // more, and that tail has to come out at the final flush.
  r = run("tr", {"b", "c"}, o);
  EXPECT_EQ(r.out, std::string(100000, 'a') + std::string(5000, 'c'));

  // A directory as standard input cannot be read.
  r = test::runProgram("/bin/sh", {"sh", "-c", "exec \"$0\" tr a b < .", test::kezBinary()},
                       {.in = {}, .env = {}, .cwd = dir()});
  // The shell can open the directory, so the failure comes from tr's own read.
  EXPECT_EQ(r.err, "tr: read error: read /dev/stdin: is a directory\n");
  EXPECT_EQ(r.status, 1);

  // A failed write while copying stops the copy; it is a write error there
  // as at the final flush.
  writeFile("big", std::string(10000, 'a'));
  // One byte fills no block, so this file meets the full device at the final flush, while the
  // 10000 bytes of the other contain two whole blocks that are written during the copy.
  writeFile("small", "a");
  for (auto [file, want] :
       {std::pair{"big", "tr: write error: write /dev/stdout: no space left on device\n"},
        std::pair{"small", "tr: write error: write /dev/stdout: no space left on device\n"}}) {
    // After the -c script, the binary becomes $0 and the file name $1. With exec, tr replaces the
    // shell, so the status checked is its own.
    r = test::runProgram(
        "/bin/sh", {"sh", "-c", "exec \"$0\" tr a b < $1 > /dev/full", test::kezBinary(), file},
        {.in = {}, .env = {}, .cwd = dir()});
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace kez
