/*
 * Runs the pwd command under chosen arguments, directories and PWD values, and checks output,
 * messages and exit status. One test covers the choice between PWD and getcwd, then calls
 * isSameDir directly from a changed working directory; the other covers rejected arguments, a
 * deleted directory and a failed write.
 */
#include "fileutils/pwd.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunOptions;
using test::RunResult;

class Pwd : public test::CliTest {};

CLI_TEST_F(Pwd, LogicalOnlyWhenPwdNamesTheDirectory) {
  makeDir("real/sub");
  makeDir("other");
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  char resolved[PATH_MAX];
  // getcwd returns a path free of links, so the expected physical path must be resolved too, in
  // case the test directory itself lies behind a link.
  ASSERT_NE(realpath(path("real").c_str(), resolved), nullptr);
  const std::string phys = resolved;
  const std::string link = path("link");
  RunOptions inLink;
  inLink.cwd = link;
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> pwd;
    std::string out;
  };
  // An accepted PWD is printed unnormalised: link/../link goes through real back to its parent and
  // into real again, so it matches "." and comes out as given.
  const Row rows[] = {
      {{}, std::nullopt, phys},
      {{}, "", phys},
      {{}, link, link},
      {{"-L"}, link + "/../link", link + "/../link"},
      {{"-P", "-L"}, link, link},
      {{"-P"}, link, phys},
      {{"--physical"}, link, phys},
      {{"-L", "--"}, ".", "."},
      {{"--logical"}, path("other"), phys},
      {{}, "sub/..", "sub/.."},
      {{}, "/nonexistent", phys},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args) + " PWD=" + row.pwd.value_or("(unset)"));
    RunOptions o = inLink;
    // nullopt adds no PWD entry while "" adds an empty one, which cmdPwd checks for separately.
    if (row.pwd) o.env.emplace_back("PWD", *row.pwd);
    RunResult r = run("pwd", row.args, o);
    EXPECT_EQ(r.out, row.out + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // Later tests in this process expect the directory they started in.
  char* start = getcwd(nullptr, 0);
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(chdir(path("real").c_str()), 0);
  // isSameDir compares with this process's own ".", hence the chdir into real first.
  EXPECT_TRUE(isSameDir(link));
  EXPECT_FALSE(isSameDir(path("other")));
  EXPECT_FALSE(isSameDir(path("missing")));
  EXPECT_EQ(chdir(start), 0);
  free(start);
}

CLI_TEST_F(Pwd, ArgumentsAndFailures) {
  // Parse errors exit with 2, operands with 1. In "x -Q" the operand ends option parsing, so -Q is
  // never examined.
  checkCases({
      {{"pwd", "-LP"}, "", "", "pwd: invalid option \"-LP\"\n", 2},
      {{"pwd", "-"}, "", "", "pwd: invalid option \"-\"\n", 2},
      {{"pwd", "-L", "--bogus"}, "", "", "pwd: invalid option \"--bogus\"\n", 2},
      {{"pwd", "x", "-Q"}, "", "", "pwd: extra operand \"x\"\n", 1},
      {{"pwd", ""}, "", "", "pwd: extra operand \"\"\n", 1},
      {{"pwd", "--", "x"}, "", "", "pwd: extra operand \"x\"\n", 1},
      {{"pwd", "--", "-P"}, "", "", "pwd: extra operand \"-P\"\n", 1},
  });
  makeDir("gone");
  // PWD=/ fails isSameDir, so the second run also reaches getcwd, which fails in a removed
  // directory.
  RunResult r =
      test::shellRun(dir(), "cd gone && rmdir ../gone && \"$0\" pwd -P; echo $?; PWD=/ \"$0\" pwd");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err,
            "pwd: getwd: no such file or directory\npwd: getwd: no such file or directory\n");
  r = test::shellRun(dir(), "exec \"$0\" pwd >/dev/full");
  EXPECT_EQ(r.err, "pwd: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
