// How the process applets say that their standard output was lost, with
// standard output on /dev/full: the whole line, so the wording stays pinned.
#include <gtest/gtest.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class ProcessLostOutput : public test::CliTest {};

CLI_TEST_F(ProcessLostOutput, Cases) {
  const std::string plain = "write error: write /dev/stdout: no space left on device\n";
  // This test's own process, which pidof is sure to find.
  std::string self = test::readProcFile("/proc/self/comm");
  ASSERT_FALSE(self.empty());
  self.pop_back();
  test::RunOptions o;
  o.stdoutFile = "/dev/full";
  checkCases(
      {
          {{"kill", "-l"}, "", "", "kill: " + plain, 1},
          {{"free"}, "", "", "free: " + plain, 1},
          {{"pgrep", "-v", "zzz never such"}, "", "", "pgrep: " + plain, 2},
          {{"pidof", self}, "", "", "pidof: " + plain, 1},
          {{"ps"}, "", "", "ps: " + plain, 1},
          {{"watch", "-n", "1", "true"}, "", "", "watch: " + plain, 1},
      },
      o);
}

}  // namespace
}  // namespace kez
