/*
 * Runs the uniq command as a user would and compares its output, error text and exit status. Table
 * cases cover grouping and options through standard input, while the other tests put files in the
 * fixture's directory and read them back. A shell starts the command where a test needs
 * redirection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::kezCommand;

class UniqCli : public test::CliTest {};

// Each row holds arguments, standard input, expected output, expected errors and exit status. The
// rows also fix that case folding reaches beyond ASCII, that a carriage return before a newline is
// dropped, and that an unterminated last line gains a newline.
CLI_TEST_F(UniqCli, Groups) {
  checkCases({
      {{"uniq"}, "", "", "", 0},
      {{"uniq"}, "a\na\nb\na\n", "a\nb\na\n", "", 0},
      {{"uniq", "-c"}, "a\na\nb\na\n", "      2 a\n      1 b\n      1 a\n", "", 0},
      {{"uniq", "-d"}, "a\na\nb\na\n", "a\n", "", 0},
      {{"uniq", "-u"}, "a\na\nb\na\n", "b\na\n", "", 0},
      {{"uniq", "-d", "-u"}, "a\na\nb\na\n", "", "", 0},
      {{"uniq", "-cd"}, "x\nx\nx\n", "      3 x\n", "", 0},
      {{"uniq", "-i"}, "Apple\napple\nAPPLE\n", "Apple\n", "", 0},
      {{"uniq", "-ic"},
       "Apple\napple\nAPPLE\n\xc3\x89\n\xc3\xa9\n",
       "      3 Apple\n      2 \xc3\x89\n",
       "",
       0},
      {{"uniq", "--count", "--ignore-case"}, "b\nB\n", "      2 b\n", "", 0},
      {{"uniq", "--repeated", "--unique"}, "a\na\n", "", "", 0},
      {{"uniq"}, "a\r\na\nb", "a\nb\n", "", 0},
      {{"uniq"}, "a\na", "a\n", "", 0},
      {{"uniq", "-x"}, "", "", "uniq: invalid option -- 'x'\n", 1},
      {{"uniq", "--all"}, "", "", "uniq: invalid option -- '-'\n", 1},
      {{"uniq", "a", "b", "c"}, "", "", "uniq: extra operand \"c\"\n", 1},
      {{"uniq", "nope"}, "", "", "uniq: nope: open nope: no such file or directory\n", 1},
      {{"uniq", "-", ""}, "q\nq\n", "q\n", "", 0},
  });
  std::string many;
  for (int i = 0; i < 1234567; ++i) many += "same\n";
  // Seven digits fill the count column exactly, so the first line has no padding while the count 1
  // gets six spaces.
  EXPECT_EQ(runIn("uniq", {"-c"}, many + "other\n").out, "1234567 same\n      1 other\n");
}

CLI_TEST_F(UniqCli, OutputFile) {
  writeFile("in", "a\na\nb\n");
  // The second "-" creates a file of that name, so standard output stays empty.
  auto r = kez({"uniq", "in", "-"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("-"), "a\nb\n");
  // The old text is 29 bytes and the new 20, so a missing truncation would leave a visible tail.
  writeFile("out", "old contents that are longer\n");
  r = linked("uniq", {"-c", "in", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("out"), "      2 a\n      1 b\n");
  // The directory does not exist, so creating the output fails.
  r = kez({"uniq", "in", "nodir/out"});
  EXPECT_EQ(r.err, "uniq: nodir/out: open nodir/out: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(UniqCli, RefusesToOverwriteItsInput) {
  writeFile("in", "a\na\n");
  ASSERT_EQ(link(path("in").c_str(), path("hard").c_str()), 0);
  // The target is relative to the link's own directory.
  ASSERT_EQ(symlink("in", path("soft").c_str()), 0);
  // The three names reach one file directly, by hard link and by symbolic link, so comparing names
  // would miss two.
  for (const char* out : {"in", "hard", "soft"}) {
    checkCases({{{"uniq", "in", out},
                 "",
                 "",
                 std::string("uniq: ") + out + ": input and output files are the same\n",
                 1}});
    // The message alone is not enough: the refusal has to come before truncation.
    EXPECT_EQ(readFile("in"), "a\na\n");
  }
  // Standard input opened on the output file is refused as well.
  auto r =
      test::runProgram("/bin/sh", {"sh", "-c", kezCommand() + " uniq - in <in"}, {.cwd = dir()});
  // The message names the output operand, not the "-" given as input.
  EXPECT_EQ(r.err, "uniq: in: input and output files are the same\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("in"), "a\na\n");
}

CLI_TEST_F(UniqCli, ReadAndWriteErrors) {
  makeDir("dir");
  // Opening the directory succeeds and reading it fails, so the error comes from the scan.
  checkCases({{{"uniq", "dir"}, "", "", "uniq: error reading 'dir': Is a directory\n", 1}});
  writeFile("in", "a\n");
  // Every write to /dev/full fails with "no space left", which surfaces when the buffered output
  // is flushed.
  auto r = test::runProgram("/bin/sh", {"sh", "-c", kezCommand() + " uniq in >/dev/full"},
                            {.cwd = dir()});
  EXPECT_EQ(r.err, "uniq: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
  // The same failure through the OUTPUT operand must name that file instead of standard output.
  r = kez({"uniq", "in", "/dev/full"});
  EXPECT_EQ(r.err, "uniq: write error: write /dev/full: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
