// How the text filters without a test of their own for it say that their
// standard output was lost, with standard output on /dev/full.
#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TextLostOutput : public test::CliTest {};

CLI_TEST_F(TextLostOutput, Cases) {
  const std::string plain = "write error: write /dev/stdout: no space left on device\n";
  test::RunOptions o;
  o.stdoutFile = "/dev/full";
  o.env = {{"KEZ_PINNED", "value"}};
  checkCases(
      {
          {{"printenv", "KEZ_PINNED"}, "", "", "printenv: " + plain, 1},
          {{"strings"}, "printable\n", "", "strings: " + plain, 1},
          {{"hexdump", "-C"}, "ab", "", "hexdump: " + plain, 1},
          {{"od"}, "ab", "", "od: " + plain, 1},
      },
      o);
}

}  // namespace
}  // namespace kez
