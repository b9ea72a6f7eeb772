/*
 * Runs both commands with stray operands and options to show that these leave the output empty and
 * the status fixed.
 */
#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TrueFalse : public test::CliTest {};

// --help prints the help and gives 0 even for false, also after an operand, but not after "--".
CLI_TEST_F(TrueFalse, FixedStatusAndHelp) {
  checkCases({
      {{"true"}, "", "", "", 0},
      {{"true", "-x", "--version", "a b"}, "", "", "", 0},
      {{"false"}, "", "", "", 1},
      {{"false", "-h", "--", "--help"}, "", "", "", 1},
      {{"false", "--help"},
       "",
       "Usage: false\nReturn an unsuccessful status.\n\nOptions:\n  --help    show this help\n",
       "",
       0},
      {{"true", "x", "--help"},
       "",
       "Usage: true\nReturn a successful status.\n\nOptions:\n  --help    show this help\n",
       "",
       0},
  });
}

}  // namespace
}  // namespace kez
