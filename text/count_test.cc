/*
 * Checks parseCount on accepted spellings, with their exact values, and on rejected ones, where
 * just the presence of an error matters.
 */
#include "text/count.h"

#include <gtest/gtest.h>

#include <string>

namespace kez {
namespace {

TEST(ParseCount, Values) {
  struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {" +5 ", 5},
      {"\t7\n", 7},
      {"5b", 2560},
      {"1k", 1024},
      {"1K", 1024},
      {"1M", 1048576},
      {"2m", 2097152},
      {"1g", 1073741824},
      {"3G", 3221225472},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = parseCount(c.in);
    ASSERT_FALSE(r.err) << c.in;
    EXPECT_EQ(r.value, c.want) << c.in;
  }
  // The largest count that k can scale; one more appears among the errors below.
  Result<int64_t> top = parseCount("9007199254740991k");
  ASSERT_FALSE(top.err);
  EXPECT_EQ(top.value, int64_t{9007199254740991} * 1024);
}

TEST(ParseCount, Errors) {
  // "5B" fails because only a lower-case b multiplies, and "1 k" because trimming happens before
  // the suffix is removed.
  for (const char* in : {"", "  ", "5B", "-1", "1.5k", "k", "+", "+-5", "--5", "0x10", "5kk", "1 k",
                         "9223372036854775807k", "9223372036854775808", "9007199254740992k",
                         "99999999999999999999"}) {
    EXPECT_TRUE(parseCount(in).err) << in;
  }
}

}  // namespace
}  // namespace kez
