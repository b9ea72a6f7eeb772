/*
 * Runs the echo command and checks option parsing, escape decoding and the report of a failed
 * write.
 */
#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class EchoCli : public test::CliTest {};

// The last of e and E wins, and the first word that is not an option ends the options. Since
// arguments are joined before decoding, \c also drops later arguments and the newline. The octal
// row needs an explicit length of 16 because its expected text contains NUL bytes.
CLI_TEST_F(EchoCli, OptionsAndEscapes) {
  checkCases({
      {{"echo"}, "", "\n", "", 0},
      {{"echo", "-n"}, "", "", "", 0},
      {{"echo", "a", "", "b"}, "", "a  b\n", "", 0},
      {{"echo", "--", "a"}, "", "-- a\n", "", 0},
      {{"echo", "-", "-x", "-nx"}, "", "- -x -nx\n", "", 0},
      {{"echo", "-nnE", "-n", "a\\tb"}, "", "a\\tb", "", 0},
      {{"echo", "-e", "-E", "a\\tb"}, "", "a\\tb\n", "", 0},
      {{"echo", "-eE", "-e", "a\\tb", "-n"}, "", "a\tb -n\n", "", 0},
      {{"echo", "-e", "a\\cb", "c"}, "", "a", "", 0},
      {{"echo", "-e", "\\0101|\\101|\\0|\\0400|\\0777|\\01234"},
       "",
       std::string("A|\\101|\0|\0|\xff|S4\n", 16),
       "",
       0},
      {{"echo", "-e", "\\a\\b\\f\\n\\r\\t\\v\\\\|\\e|\\x41\\x4g|\\x|\\q|\\"},
       "",
       "\a\b\f\n\r\t\v\\|\\e|A\x04g|\\x|\\q|\\\n",
       "",
       0},
  });
}

// The binary's path comes first, so the shell's own echo is not what runs.
CLI_TEST_F(EchoCli, WriteError) {
  auto r = test::runProgram("/bin/sh", {"sh", "-c", test::kezBinary() + " echo hi >/dev/full"}, {});
  EXPECT_EQ(r.err, "echo: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
