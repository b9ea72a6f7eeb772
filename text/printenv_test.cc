/*
 * Runs printenv as a command and compares its output, error text and exit status, first for chosen
 * names and options, then for the whole environment.
 */
#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class PrintenvCli : public test::CliTest {};

CLI_TEST_F(PrintenvCli, NamesAndOptions) {
  test::RunOptions o;
  // A variable really named "-x" shows that "--" makes it reachable, while without it the word is
  // refused as an option.
  o.env = {{"EMPTY", ""}, {"-x", "dash"}, {"A", "b=c"}};
  const std::string usage =
      "printenv: unrecognized option '-x'\nTry 'printenv --help' for more information.\n";
  checkCases(
      {
          {{"printenv", "A", "EMPTY", "TZ"}, "", "b=c\n\nUTC\n", "", 0},
          {{"printenv", "A", "NOPE", "TZ"}, "", "b=c\nUTC\n", "", 1},
          {{"printenv", "A=b"}, "", "", "", 1},
          {{"printenv", "--", "-x"}, "", "dash\n", "", 0},
          {{"printenv", "HOME", "-x"}, "", "", usage, 2},
          {{"printenv", "--x=1"},
           "",
           "",
           "printenv: unrecognized option '--x=1'\nTry 'printenv --help' for more information.\n",
           2},
          {{"printenv", "-"}, "", "", "", 1},
      },
      o);
  auto r = run("printenv", {}, o);
  // The entries' order is not fixed, so single lines are searched for.
  EXPECT_NE(r.out.find("\nEMPTY=\n"), std::string::npos);
  EXPECT_NE(r.out.find("TZ=UTC\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kez
