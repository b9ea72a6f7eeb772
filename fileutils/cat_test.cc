#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::RunResult;

class Cat : public test::CliTest {
 protected:
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
};

CLI_TEST_F(Cat, OptionsAndLineState) {
  writeFile("p", "x\n\ny\n");
  writeFile("q", "\n\nz\tw");
  writeFile("e", "\n");
  writeFile("-n", "dash n\n");
  checkCases({
      {{"cat"}, std::string("plain\0bytes\n", 12), std::string("plain\0bytes\n", 12), "", 0},
      {{"cat", "-sA"}, "a\tb\n\n\n\nc", "a^Ib$\n$\nc", "", 0},
      // The counter runs on across files; -b wins over -n in either order.
      {{"cat", "-n", "p", "q"},
       "",
       "     1\tx\n     2\t\n     3\ty\n     4\t\n     5\t\n     6\tz\tw",
       "",
       0},
      {{"cat", "-bn", "p", "q"}, "", "     1\tx\n\n     2\ty\n\n\n     3\tz\tw", "", 0},
      {{"cat", "-n", "-b", "p"}, "", "     1\tx\n\n     2\ty\n", "", 0},
      // An empty last line of one file squeezes the empty first line of the next.
      {{"cat", "-s", "e", "q"}, "", "\nz\tw", "", 0},
      {{"cat", "-s", "e", "e", "e"}, "", "\n", "", 0},
      {{"cat", "-sn", "e", "-", "p"}, "\n\n", "     1\t\n     2\tx\n     3\t\n     4\ty\n", "", 0},
      {{"cat", "-T", "q"}, "", "\n\nz^Iw", "", 0},
      {{"cat", "-E", "-T", "q", "p"}, "", "$\n$\nz^Iwx$\n$\ny$\n", "", 0},
      // A last line without newline does not hold back the next file's number.
      {{"cat", "-n", "q", "p"},
       "",
       "     1\t\n     2\t\n     3\tz\tw     4\tx\n     5\t\n     6\ty\n",
       "",
       0},
      {{"cat", "-", "p", "-"}, "in\n", "in\nx\n\ny\n", "", 0},
      {{"cat", "--", "-n"}, "", "dash n\n", "", 0},
      {{"cat", "p", "--", "-n", "-"}, "s", "x\n\ny\ndash n\ns", "", 0},
      // Bad options are found before anything is read or written.
      {{"cat", "p", "-v"}, "", "", "cat: invalid option -- 'v'\n", 1},
      {{"cat", "-nx"}, "input", "", "cat: invalid option -- 'x'\n", 1},
      {{"cat", "-\xc3\xa9"}, "", "", "cat: invalid option -- '\xc3\xa9'\n", 1},
      {{"cat", "-\xff"}, "", "", "cat: invalid option -- '\xef\xbf\xbd'\n", 1},
      {{"cat", "--number"}, "", "", "cat: invalid option -- '-'\n", 1},
  });
}

CLI_TEST_F(Cat, LargeNumbersAndLongLines) {
  std::string in = "\n";
  for (int i = 1; i <= 1000002; ++i) in += "l\n";
  RunResult r = runIn("cat", {"-b"}, in);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 9), "\n     1\tl");
  EXPECT_NE(r.out.find("\n 99999\tl\n100000\tl\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n999999\tl\n1000000\tl\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n1000002\tl\n"));
  std::string longLine(200000, 'a');
  longLine[150000] = '\t';
  r = runIn("cat", {"-nT"}, longLine + "\n" + longLine);
  std::string shown = longLine.substr(0, 150000) + "^I" + longLine.substr(150001);
  EXPECT_EQ(r.out, "     1\t" + shown + "\n     2\t" + shown);
}

CLI_TEST_F(Cat, FailedInputsDoNotStopTheOthers) {
  writeFile("f", "data\n");
  makeDir("d");
  for (bool numbered : {false, true}) {
    SCOPED_TRACE(numbered);
    std::vector<std::string> args = {"d", "missing", "f"};
    if (numbered) args.insert(args.begin(), "-n");
    RunResult r = run("cat", args);
    EXPECT_EQ(r.out, numbered ? "     1\tdata\n" : "data\n");
    EXPECT_EQ(r.err, "cat: d: Is a directory\ncat: missing: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
  }
}

CLI_TEST_F(Cat, WriteErrors) {
  writeFile("a", "aaa\n");
  writeFile("b", "bbb\n");
  writeFile("big", std::string(1 << 20, 'x'));
  // Plain mode: the lost output is said once, as a write error, and no
  // input is blamed for it; later inputs are not copied.
  RunResult r = sh("\"$0\" cat a missing b >/dev/full");
  EXPECT_EQ(r.err,
            "cat: missing: No such file or directory\n"
            "cat: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  // Line mode: the failure shows once, at the flush.
  r = sh("\"$0\" cat -n a b >/dev/full");
  EXPECT_EQ(r.err, "cat: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  // A closed standard output.
  r = sh("\"$0\" cat a >&-; \"$0\" cat -n a <&- >&-");
  EXPECT_EQ(r.err,
            "cat: write error: Bad file descriptor\ncat: write error: Bad file descriptor\n");
  EXPECT_EQ(readFile("a"), "aaa\n");
  // A reader that goes away ends cat by SIGPIPE, in both modes.
  r = sh("\"$0\" cat /dev/zero | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}");
  EXPECT_EQ(r.out, "141\n");
  r = sh("\"$0\" cat big | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}");
  EXPECT_EQ(r.out, "141\n");
  r = sh("yes | \"$0\" cat -n | head -c 10 >/dev/null; echo ${PIPESTATUS[1]}");
  EXPECT_EQ(r.out, "141\n");
}

CLI_TEST_F(Cat, PlainCopyIsExactOverEveryRoute) {
  std::string big;
  big.reserve(3 << 20);
  for (int64_t i = 0; big.size() < (3u << 20) + 123; ++i) big += std::to_string(i * 7919) + ",";
  writeFile("big", big);
  writeFile("small", "tail\n");
  const std::string both = big + "tail\n";
  // File to file, file to pipe, pipe to file, regular standard input, and an
  // output opened for appending.
  RunResult r =
      sh("\"$0\" cat big small >f1 && \"$0\" cat big small | \"$0\" cat >f2 && "
         "\"$0\" cat - small <big >f3 && echo x >f4 && \"$0\" cat big small >>f4 && "
         "\"$0\" cat </proc/self/status | grep -c '^Name:'");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1\n") << "pseudo-files with no size still have content";
  EXPECT_EQ(readFile("f1"), both);
  EXPECT_EQ(readFile("f2"), both);
  EXPECT_EQ(readFile("f3"), both);
  EXPECT_EQ(readFile("f4"), "x\n" + both);
  // Reading from the middle of an input starts there.
  r = sh("{ read -r -N 5 x; \"$0\" cat; } <big >f5");
  EXPECT_EQ(readFile("f5"), big.substr(5));
  // Pipe to pipe, a device that is neither file nor pipe, and a pseudo-file
  // with no size into a file.
  r =
      sh("\"$0\" cat big | \"$0\" cat | \"$0\" cat small /dev/null - small >f6 && "
         "\"$0\" cat /dev/zero | head -c 100000 | \"$0\" cat >f7 && "
         "\"$0\" cat /proc/self/status >f8 && grep -c '^Name:' f8");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(readFile("f6"), "tail\n" + big + "tail\n");
  EXPECT_EQ(readFile("f7"), std::string(100000, '\0'));
}

// Output copied in the kernel and messages written between the inputs share
// one file in the order they were made.
CLI_TEST_F(Cat, PlainOutputAndMessagesKeepTheirOrderInOneFile) {
  writeFile("a", std::string(300000, 'a'));
  writeFile("b", "bbb\n");
  makeDir("d");
  for (std::string out : {">out 2>&1", ">>out 2>&1", "2>&1 | \"$0\" cat >out"}) {
    SCOPED_TRACE(out);
    writeFile("out", "");
    RunResult r = sh("printf 'in\\n' | \"$0\" cat a missing - d b " + out);
    EXPECT_EQ(readFile("out"), std::string(300000, 'a') +
                                   "cat: missing: No such file or directory\nin\n"
                                   "cat: d: Is a directory\nbbb\n");
  }
}

CLI_TEST_F(Cat, RefusesToReadItsOwnGrowingOutput) {
  writeFile("g", "two\n");
  for (std::string opt : {"-E", "--"}) {
    SCOPED_TRACE(opt);
    writeFile("f", "one\n");
    RunResult r = sh("\"$0\" cat " + opt + " g f >>f");
    EXPECT_EQ(r.err, "cat: f: input file is output file\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile("f"), opt == "-E" ? "one\ntwo$\n" : "one\ntwo\n");
  }
  // Writing over the file from its start never overtakes the reading.
  writeFile("f", "one\n");
  RunResult r = sh("\"$0\" cat f 1<>f && \"$0\" cat -n f 1<>f; \"$0\" cat - <f >>f");
  EXPECT_EQ(r.err, "cat: -: input file is output file\n");
  EXPECT_EQ(readFile("f"), "     1\tone\n");
}

// The marks of -E and -T are put in one pass over many bytes at a time; the
// output is that of marking line by line, across reads and buffer cuts, and
// a message lands after the whole 4 KiB blocks written before it.
CLI_TEST_F(Cat, MarksAcrossBlocksAndKeepsItsPlaceAmongMessages) {
  std::string text;
  unsigned seed = 5;
  while (text.size() < 200000) {
    seed = seed * 1103515245 + 12345;
    const char pick[] = "ab\t\n\t\n\txyz\r";
    text.push_back(pick[(seed >> 16) % (sizeof pick - 1)]);
  }
  writeFile("in", text);
  for (std::string flags : {"-E", "-T", "-A", "-ET"}) {
    std::string want;
    for (char c : text) {
      if (c == '\t' && flags != "-E") {
        want += "^I";
      } else if (c == '\n' && flags != "-T") {
        want += "$\n";
      } else {
        want += c;
      }
    }
    EXPECT_EQ(kez({"cat", flags, "in"}).out, want) << flags;
  }
  writeFile("five", std::string(5000, 'x'));
  RunResult r = sh("\"$0\" cat -E five missing five >out 2>&1; cat out");
  EXPECT_EQ(r.out, std::string(4096, 'x') + "cat: missing: No such file or directory\n" +
                       std::string(10000 - 4096, 'x'));
}

}  // namespace
}  // namespace kez
