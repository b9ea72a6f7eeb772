/*
 * Reads files under /proc and a directory to cover growth, the exact limit and the error texts.
 */
#include "frame/read_input.h"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(ReadInputBytes, ReadsWholeAndRefusesMore) {
  // /proc files report no size, so this goes through the growing reads.
  Result<std::string> all = readInputBytes("/proc/self/status");
  ASSERT_TRUE(all.ok()) << all.err.str();
  ASSERT_GT(all.value.size(), 100u);
  EXPECT_EQ(all.value.substr(0, 5), "Name:");

  // The command line stays the same between reads, so its length can serve as the limit.
  Result<std::string> exact = readInputBytes("/proc/self/cmdline", 1 << 20);
  ASSERT_TRUE(exact.ok());
  const auto n = static_cast<int64_t>(exact.value.size());
  Result<std::string> atLimit = readInputBytes("/proc/self/cmdline", n);
  EXPECT_TRUE(atLimit.ok()) << atLimit.err.str();
  EXPECT_EQ(atLimit.value, exact.value);
  // The buffer may hold n bytes here; filling it exceeds the limit of n - 1.
  Result<std::string> over = readInputBytes("/proc/self/cmdline", n - 1);
  EXPECT_EQ(over.err.str(),
            "read /proc/self/cmdline: input exceeds the " + std::to_string(n - 1) + "-byte limit");

  Result<std::string> missing = readInputBytes("/nonexistent/x");
  EXPECT_EQ(missing.err.str(), "open /nonexistent/x: no such file or directory");
  // A directory opens for reading without error, so the failure comes from the read.
  Result<std::string> dir = readInputBytes("/");
  EXPECT_EQ(dir.err.str(), "read /: is a directory");
}

}  // namespace
}  // namespace kez
