#include "frame/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace kez {
namespace {

TEST(UnixWinsize, NotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Result<int> r = unixWinsize(p[0]);
  EXPECT_EQ(r.err.code(), ENOTTY);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace kez
