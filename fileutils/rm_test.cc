/*
 * Runs the rm and rmdir commands in a scratch directory and compares their output, error text and
 * exit status, then looks at which files are left. One plain unit test calls the root check
 * directly. Tables cover usage errors and refusals, while the longer tests build small trees, feed
 * answers to the prompts, or start the command from another directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {

// Declared by hand to reach the function defined beside the rm command. The parameter list must
// match that definition, or the test will not link.
bool isRootPath(const std::string& path);

namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class RmTest : public CliTest {};

TEST(IsRootPath, LooksAtTheTextOnly) {
  EXPECT_TRUE(isRootPath("/"));
  EXPECT_TRUE(isRootPath("//"));
  EXPECT_TRUE(isRootPath("/tmp/.."));
  // Both "." and ".." are cancelled and the trailing slash is dropped, which leaves "/".
  EXPECT_TRUE(isRootPath("/./usr/../"));
  EXPECT_FALSE(isRootPath("/tmp"));
  EXPECT_FALSE(isRootPath("."));  // the test does not run in "/"
}

CLI_TEST_F(RmTest, UsageAndErrors) {
  makeDir("d");
  writeFile("f", "x");
  // The last two fields of a row are the expected error text and exit status. The "-f" rows show
  // that a missing name is forgiven but "f/x" is not, as that fails with ENOTDIR. In the row with
  // the two-byte character, the message must show it whole and not just its first byte.
  checkCases({
      {{"rm"}, "", "", "rm: missing operand\n", 1},
      {{"rm", "-f"}, "", "", "", 0},
      {{"rm", "-f", "missing"}, "", "", "", 0},
      {{"rm", "missing"}, "", "", "rm: cannot remove 'missing': No such file or directory\n", 1},
      {{"rm", "-f", "f/x"}, "", "", "rm: cannot remove 'f/x': Not a directory\n", 1},
      {{"rm", "d"}, "", "", "rm: cannot remove 'd': Is a directory\n", 1},
      {{"rm", "-rz", "f"}, "", "", "rm: invalid option -- 'z'\n", 1},
      {{"rm", "f", "--bogus"}, "", "", "rm: invalid option -- '-'\n", 1},
      {{"rm", "-r\xc3\xa9", "f"}, "", "", "rm: invalid option -- '\xc3\xa9'\n", 1},
      {{"rm", "-r", "."}, "", "", "rm: cannot remove '.': Invalid argument\n", 1},
      {{"rm", "-r", "d/."}, "", "", "rm: cannot remove 'd/.': Invalid argument\n", 1},
  });
  // Several rows name d or f next to a bad option or in a refused form, so both must outlast the
  // whole table.
  EXPECT_TRUE(exists("d"));
  EXPECT_TRUE(exists("f"));
}

// A last component "." or "..", however written, names the directory the
// path is walked from or the one above it: refused, nothing removed, with or
// without -r, also from inside the tree it would empty.
CLI_TEST_F(RmTest, DotAndDotDotAreRefused) {
  makeDir("p/sub/a/b");
  writeFile("p/keep", "k");
  writeFile("p/sub/file", "f");
  RunOptions inSub;
  // Run from p/sub, ".." means p, so a removal that wrongly went ahead would take p/keep as well
  // as the current directory.
  inSub.cwd = path("p/sub");
  for (const char* op : {"..", "../", "a/..", "a/../", "a/b/..//", "../sub/..", ".", "./", "a/.",
                         "a/./", "a/../."}) {
    // Each flag gets past the "Is a directory" check, so the refusal has to come from the removal
    // itself. The "-rf" runs show that -f does not hide it.
    for (const char* flag : {"-r", "-d", "-rf"}) {
      SCOPED_TRACE(std::string(flag) + " " + op);
      RunResult r = kez({"rm", flag, op}, inSub);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "rm: cannot remove '" + std::string(op) + "': Invalid argument\n");
      EXPECT_EQ(r.status, 1);
    }
  }
  // One file above the starting directory and one inside it, to show that neither level was
  // touched.
  EXPECT_EQ(readFile("p/keep"), "k");
  EXPECT_EQ(readFile("p/sub/file"), "f");
  EXPECT_TRUE(exists("p/sub/a/b"));
  // A name that only begins with dots is an ordinary name.
  makeDir("p/sub/..x");
  EXPECT_EQ(kez({"rm", "-r", "..x"}, inSub).status, 0);
  EXPECT_FALSE(exists("p/sub/..x"));
}

CLI_TEST_F(RmTest, RefusesTheRoot) {
  // -i with no answers as a second guard: nothing could be removed even if
  // the refusal failed.
  const std::string refusal =
      "rm: refusing to recurse into the filesystem root \"/\"\n"
      "rm: pass --no-preserve-root if that is genuinely intended\n";
  checkCases({
      {{"rm", "-ri", "/"}, "", "", refusal, 1},
      {{"rm", "-ri", "--preserve-root=all", "/tmp/.."},
       "",
       "",
       "rm: refusing to recurse into the filesystem root \"/tmp/..\"\n"
       "rm: pass --no-preserve-root if that is genuinely intended\n",
       1},
  });
  RunOptions atRoot;
  // From "/" the operand "." is the root too, and the message quotes the operand as typed.
  atRoot.cwd = "/";
  EXPECT_EQ(kez({"rm", "-ri", "."}, atRoot).err,
            "rm: refusing to recurse into the filesystem root \".\"\n"
            "rm: pass --no-preserve-root if that is genuinely intended\n");
  // Without the guard the removal goes ahead to the question.
  RunResult r = kez({"rm", "-ri", "--no-preserve-root", "/"});
  // No input is given, so the question counts as declined: "/" stays and the status is 0.
  EXPECT_EQ(r.err, "rm: remove '/'? ");
  EXPECT_EQ(r.status, 0);
}

CLI_TEST_F(RmTest, RecursiveRemovalKeepsLinkedOutsideTree) {
  // The directory outside is reached in three ways: an absolute link inside the tree, a relative
  // link to one of its files, and a link named as an operand. Removing them must delete the links
  // and leave what they point to.
  makeDir("outside/sub");
  writeFile("outside/keep", "k");
  makeDir("t/a/b");
  writeFile("t/a/b/f", "x");
  ASSERT_EQ(symlink(path("outside").c_str(), path("t/a/out").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/keep", path("t/a/keep").c_str()), 0);
  ASSERT_EQ(symlink(path("outside").c_str(), path("dirlink").c_str()), 0);
  writeFile("g", "x");

  RunResult r = kez({"rm", "-rv", "t", "dirlink", "g"});
  // The entries below t get no lines of their own, and dirlink is removed as a link.
  EXPECT_EQ(r.out, "removed 't'\nremoved 'dirlink'\nremoved 'g'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("t"));
  EXPECT_FALSE(exists("dirlink"));
  EXPECT_EQ(readFile("outside/keep"), "k");
  EXPECT_TRUE(exists("outside/sub"));
}

CLI_TEST_F(RmTest, DirectoryFlag) {
  makeDir("empty");
  makeDir("full/x");
  // The failure on "full" does not undo or prevent the removal of "empty", and -d does not descend
  // into full/x.
  RunResult r = kez({"rm", "-d", "empty", "full"});
  EXPECT_EQ(r.err, "rm: cannot remove 'full': Directory not empty\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("empty"));
  EXPECT_TRUE(exists("full/x"));
}

CLI_TEST_F(RmTest, Interactive) {
  for (const char* f : {"a", "b", "c", "d"}) writeFile(f, "x");
  makeDir("tree/x");
  RunOptions o;
  // One line for each question: "y" removes a, "no" keeps b, "Yes please" removes c, the empty
  // line keeps d, and "yes" removes tree. No line is needed for "missing", which fails lstat
  // before a question is asked.
  o.in = "y\nno\nYes please\n\nyes\n";
  RunResult r = kez({"rm", "-ir", "a", "b", "c", "d", "tree", "missing"}, o);
  // Prompts end without a newline, so they run together on one line of the error text.
  EXPECT_EQ(r.err,
            "rm: remove 'a'? rm: remove 'b'? rm: remove 'c'? rm: remove 'd'? rm: remove 'tree'? "
            "rm: cannot remove 'missing': No such file or directory\n");
  // The status comes from "missing" alone, as the declined b and d do not count as failures.
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(exists("b"));
  EXPECT_FALSE(exists("c"));
  EXPECT_TRUE(exists("d"));
  EXPECT_FALSE(exists("tree"));

  // End of input is no; --force keeps asking but hides missing operands,
  // while -f switches the questions off.
  r = kez({"rm", "--interactive", "--force", "b", "missing"});
  EXPECT_EQ(r.err, "rm: remove 'b'? ");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists("b"));
  r = kez({"rm", "-i", "-f", "b"});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists("b"));
}

CLI_TEST_F(RmTest, OptionsAndOperandsMix) {
  writeFile("-f", "x");
  writeFile("v", "x");
  // An option is still recognised after an operand, so -v takes effect. After "--" the word "-f"
  // is a file name, and its removal is reported like the other.
  RunResult r = kez({"rm", "v", "-v", "--", "-f"});
  EXPECT_EQ(r.out, "removed 'v'\nremoved '-f'\n");
  EXPECT_EQ(r.status, 0);
}

// A class of its own gives the rmdir tests their own suite name with the same helpers.
class RmdirTest : public RmTest {};

CLI_TEST_F(RmdirTest, Usage) {
  makeDir("d");
  checkCases({
      {{"rmdir"}, "", "", "rmdir: missing operand\n", 1},
      {{"rmdir", "-pv", "d"}, "", "", "rmdir: invalid option \"-pv\"\n", 1},
      {{"rmdir", "missing"},
       "",
       "",
       "rmdir: failed to remove 'missing': No such file or directory\n",
       1},
  });
  // The "-pv" row must be refused before d is removed.
  EXPECT_TRUE(exists("d"));
}

CLI_TEST_F(RmdirTest, Parents) {
  makeDir("a/b/c");
  writeFile("a/other", "x");
  makeDir("x/y/z");
  makeDir("full/sub");
  // The climb from a/b/c removes b and stops at a, which still holds "other". The trailing slash
  // on "x/y/z/" does not keep y and x from going, and "full" fails as an operand.
  RunResult r = kez({"rmdir", "-p", "a/b/c", "x/y/z/", "full"});
  EXPECT_EQ(r.err,
            "rmdir: failed to remove 'a': Directory not empty\n"
            "rmdir: failed to remove 'full': Directory not empty\n");
  EXPECT_EQ(r.status, 1);  // from full only
  EXPECT_FALSE(exists("a/b"));
  EXPECT_TRUE(exists("a/other"));
  EXPECT_FALSE(exists("x"));

  // The first run removed b and c but left a with its file, so the same climb meets a non-empty
  // parent again. This time neither that nor the non-empty operand is reported or changes the
  // status.
  makeDir("a/b/c");
  r = kez({"rmdir", "--ignore-fail-on-non-empty", "--parents", "a/b/c", "full"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("a/b"));
  EXPECT_TRUE(exists("full/sub"));
}

}  // namespace
}  // namespace kez
