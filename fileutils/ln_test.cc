/*
 * Runs ln against small file trees and checks the messages, the exit status and what is left on
 * disk. Link identity is judged by inode number for hard links and by stored text for symbolic
 * ones. Commands within a test build on the tree left by earlier ones, so their order matters.
 * Refused commands are followed by checks that the existing files still hold their data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class LnTest : public CliTest {
 protected:
  // Uses lstat, so a symbolic link gives its own inode, not its target's. A name that can't be
  // examined gives 0, which the tests use to show that no link was made; two absent names would
  // therefore compare equal.
  ino_t inode(const std::string& rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

CLI_TEST_F(LnTest, UsageAndErrors) {
  writeFile("a", "A");
  writeFile("b", "B");
  writeFile("c", "C");
  makeDir("d");
  // With -T the destination is not examined as a directory, so two sources fail even though "d" is
  // one. A single source with -fT gets as far as makeLink, which refuses to remove a directory.
  checkCases({
      {{"ln"}, "", "", "ln: missing file operand\n", 1},
      {{"ln", "-sx", "a", "z"}, "", "", "ln: invalid option -- 'x'\n", 1},
      {{"ln", "--symbolic", "a", "z"}, "", "", "ln: invalid option -- '-'\n", 1},
      {{"ln", "a", "b", "c"}, "", "", "ln: target 'c' is not a directory\n", 1},
      {{"ln", "-T", "a", "b", "d"}, "", "", "ln: target 'd' is not a directory\n", 1},
      {{"ln", "a", "b"}, "", "", "ln: failed to create link 'b': link a b: file exists\n", 1},
      {{"ln", "-s", "a", "b"},
       "",
       "",
       "ln: failed to create link 'b': symlink a b: file exists\n",
       1},
      {{"ln", "a"}, "", "", "ln: failed to create link 'a': 'a' and 'a' are the same file\n", 1},
      {{"ln", "missing", "z"},
       "",
       "",
       "ln: failed to create link 'z': lstat missing: no such file or directory\n",
       1},
      {{"ln", "-fT", "a", "d"},
       "",
       "",
       "ln: failed to create link 'd': cannot overwrite directory\n",
       1},
  });
  EXPECT_EQ(readFile("b"), "B");
  EXPECT_EQ(inode("z"), 0u);
}

CLI_TEST_F(LnTest, HardAndForced) {
  writeFile("a", "A");
  writeFile("b", "B");
  RunResult r = kez({"ln", "-fv", "a", "b"});
  EXPECT_EQ(r.out, "'b' -> 'a'\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(inode("a"), inode("b"));
  // The names now share an inode, and the same-file check for hard links runs before -f removes
  // anything, so "b" stays in place.
  r = kez({"ln", "-f", "a", "b"});
  EXPECT_EQ(r.err, "ln: failed to create link 'b': 'a' and 'b' are the same file\n");
  EXPECT_EQ(readFile("b"), "A");
  // A symbolic link given as source is linked itself.
  ASSERT_EQ(symlink("a", path("sl").c_str()), 0);
  r = kez({"ln", "sl", "hard"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(inode("hard"), inode("sl"));
}

CLI_TEST_F(LnTest, SymbolicIntoDirectories) {
  makeDir("dir");
  makeDir("other");
  ASSERT_EQ(symlink("other", path("dl").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  // The entry name comes from the cleaned source, so "x/y/" becomes "dir/y", while the link text
  // keeps the trailing slash as typed.
  RunResult r = kez({"ln", "-s", "x/y/", "../t", "dir"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("dir/y"), "x/y/");
  EXPECT_EQ(linkText("dir/t"), "../t");
  // Without -n, "dl" is followed to "other" and the link is made inside it, so -f never touches
  // "dl" itself.
  r = kez({"ln", "-sf", "x", "dl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("other/x"), "x");
  EXPECT_EQ(linkText("dl"), "other");
  // Two sources, "x" and "dl", need a directory as the last operand. The check comes before the
  // loop over sources, so "dl" is still there for the next command.
  r = kez({"ln", "-sfn", "x", "dl", "--", "dangling"});
  EXPECT_EQ(r.err, "ln: target 'dangling' is not a directory\n");
  // With -n, lstat sees "dl" as a link rather than a directory, so it becomes the link name and -f
  // replaces it.
  r = kez({"ln", "-s", "-n", "-f", "x", "dl"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("dl"), "x");
  // One operand links into the current directory under the last name.
  r = kez({"ln", "-s", path("dir/t")});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("t"), path("dir/t"));
  // An empty directory at the link name is not replaced.
  makeDir("dir/e");
  r = kez({"ln", "-sf", "q", "dir/e"});
  EXPECT_EQ(linkText("dir/e/q"), "q");
}

// -sf where the link name already is what the new link would lead to: it
// would be replaced by a link to itself. Refused as the same file, however the
// source is written and wherever ln runs.
CLI_TEST_F(LnTest, ForcedLinkOntoItsOwnTarget) {
  makeDir("c");
  writeFile("c/conf", "data");
  ASSERT_EQ(symlink("conf", path("c/x").c_str()), 0);
  ASSERT_EQ(symlink("self", path("c/self").c_str()), 0);
  const std::string same =
      "ln: failed to create link 'conf': 'conf' and 'conf' are the same file\n";
  RunOptions inC;
  inC.cwd = path("c");
  struct Row {
    std::vector<std::string> args;
    bool inC;
    std::string err;
  };
  const std::string abs = path("c/conf");
  // Relative sources are resolved from the link's directory: "conf" into "c" is compared as
  // "c/conf", though ln runs one level up. "x" matches only through stat, which follows it to
  // "conf"; "self" matches through lstat, since following it would loop.
  const std::vector<Row> rows = {
      {{"ln", "-sf", "conf", "."}, true, same},
      {{"ln", "-sf", "conf"}, true, same},
      {{"ln", "-sf", "conf", "conf"}, true, same},
      {{"ln", "-sf", "../c/conf", "."},
       true,
       "ln: failed to create link 'conf': '../c/conf' and 'conf' are the same file\n"},
      {{"ln", "-sf", abs, "."},
       true,
       "ln: failed to create link 'conf': '" + abs + "' and 'conf' are the same file\n"},
      {{"ln", "-sf", "x", "conf"},
       true,
       "ln: failed to create link 'conf': 'x' and 'conf' are the same file\n"},
      {{"ln", "-sf", "conf", "c"},
       false,
       "ln: failed to create link 'c/conf': 'conf' and 'c/conf' are the same file\n"},
      {{"ln", "-sf", "self", "self"},
       true,
       "ln: failed to create link 'self': 'self' and 'self' are the same file\n"},
  };
  for (const Row& row : rows) {
    RunResult r = kez(row.args, row.inC ? inC : RunOptions{});
    EXPECT_EQ(r.err, row.err) << test::Case{row.args};
    EXPECT_EQ(r.status, 1) << test::Case{row.args};
    // Checked after each row because the rows share one tree, and a wrongly replaced file would
    // spoil the later ones.
    EXPECT_EQ(readFile("c/conf"), "data");
    EXPECT_EQ(linkText("c/self"), "self");
  }
  // A link name that is another link to the file is replaced as asked.
  ASSERT_EQ(symlink("conf", path("c/alias").c_str()), 0);
  // "alias" has an inode of its own, different from that of "conf", so the check lets -f remove
  // it.
  RunResult r = kez({"ln", "-sf", "conf", "alias"}, inC);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(linkText("c/alias"), "conf");
  EXPECT_EQ(readFile("c/conf"), "data");
}

CLI_TEST_F(LnTest, WriteErrorStopsAtOnce) {
  // Standard output closed: the first verbose line fails and the remaining
  // sources are not linked.
  writeFile("a", "");
  writeFile("b", "");
  makeDir("y");
  std::string cmd = "cd '" + dir() + "' && '" + test::kezBinary() + "' ln -v a b y >&- 2>err";
  int st = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(readFile("err"), "ln: write error: write /dev/stdout: bad file descriptor\n");
  // The link is made before its verbose line is written, so "y/a" exists although the command
  // fails.
  EXPECT_NE(inode("y/a"), 0u);
  EXPECT_EQ(inode("y/b"), 0u);
}

}  // namespace
}  // namespace kez
