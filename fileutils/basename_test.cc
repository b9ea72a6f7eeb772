/*
 * Checks the path rules at two levels: parentPath directly, then basename and dirname as commands,
 * where option parsing, error text and exit status count too. A command row holds the arguments,
 * standard input, expected output, expected error text and status. The last test makes the output
 * itself fail.
 */
#include "fileutils/basename.h"

#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Leading slashes survive only in front of a remaining component: "//a//b//" gives "//a", but
// "//a" gives "/".
TEST(ParentPath, KeepsLeadingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib", "/usr"}, {"/usr/", "/"},      {"usr", "."}, {"//a", "/"},
      {"a//b", "a"},        {"//a//b//", "//a"}, {"", "."},    {"///", "/"},
      {"a/b/", "a"},        {"/", "/"},          {"./x", "."}, {"..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parentPath(in), want) << in;
}

class PathNames : public test::CliTest {};

// Covers a suffix given as operand or option, options placed after names, and a value that looks
// like an option: in -s -a x-a the suffix is "-a", leaving "x".
CLI_TEST_F(PathNames, Basename) {
  checkCases({
      {{"basename", "/usr/lib/"}, "", "lib\n", "", 0},
      {{"basename", "/"}, "", "/\n", "", 0},
      {{"basename", "//"}, "", "/\n", "", 0},
      {{"basename", ""}, "", "\n", "", 0},
      {{"basename", "file.c", ".c"}, "", "file\n", "", 0},
      {{"basename", ".c", ".c"}, "", ".c\n", "", 0},
      {{"basename", "dir/a.c/", "c"}, "", "a.\n", "", 0},
      {{"basename", "a", "b", "c"}, "", "", "basename: extra operand \"c\"\n", 1},
      {{"basename", "-a", "a/x", "b/y"}, "", "x\ny\n", "", 0},
      {{"basename", "-s", ".c", "a.c", "b.c", "c.h"}, "", "a\nb\nc.h\n", "", 0},
      {{"basename", "a.c", "--suffix=.c", "b.c"}, "", "a\nb\n", "", 0},
      {{"basename", "--suffix=", "a.c"}, "", "a.c\n", "", 0},
      {{"basename", "-s", ".c", "--suffix", ".h", "a.h", "b.c"}, "", "a\nb.c\n", "", 0},
      {{"basename", "--multiple", "-s", "-a", "x-a"}, "", "x\n", "", 0},
      {{"basename", "--", "-x"}, "", "-x\n", "", 0},
      {{"basename", "-"}, "", "-\n", "", 0},
      {{"basename", "-ax", "y"}, "", "", "basename: invalid option \"-ax\"\n", 1},
      {{"basename", "--suffix"}, "", "", "basename: option requires an argument -- 's'\n", 1},
      {{"basename", "a", "-s"}, "", "", "basename: option requires an argument -- 's'\n", 1},
      {{"basename"}, "", "", "basename: missing operand\n", 1},
      {{"basename", "-a"}, "", "", "basename: missing operand\n", 1},
  });
}

// A bad option after a valid name leaves the output empty, since parsing finishes before the first
// write. After --, a second -- is an ordinary name with parent ".".
CLI_TEST_F(PathNames, Dirname) {
  checkCases({
      {{"dirname", "//a//b//"}, "", "//a\n", "", 0},
      {{"dirname", "", "-", "a", "/usr/lib"}, "", ".\n.\n.\n/usr\n", "", 0},
      {{"dirname", "--", "-x/y", "--"}, "", "-x\n.\n", "", 0},
      {{"dirname", "a/b", "-x"}, "", "", "dirname: invalid option \"-x\"\n", 1},
      {{"dirname"}, "", "", "dirname: missing operand\n", 1},
      {{"dirname", "--"}, "", "", "dirname: missing operand\n", 1},
  });
}

CLI_TEST_F(PathNames, WriteErrors) {
  // Writes to /dev/full fail for lack of space. Two names still give one error line, because
  // writing stops at the first failure.
  test::RunResult r = test::shellRun(dir(), "exec \"$0\" basename -a x y >/dev/full");
  EXPECT_EQ(r.err, "basename: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
  r = test::shellRun(dir(), "exec \"$0\" dirname x/y >/dev/full");
  EXPECT_EQ(r.err, "dirname: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
