#include "frame/numbers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace kez {
namespace {

TEST(ParseInt64, Table) {
  const std::pair<const char*, std::optional<int64_t>> rows[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    int64_t v = 12345;
    bool ok = parseInt64(in, &v);
    EXPECT_EQ(ok, want.has_value()) << in;
    if (ok && want) {
      EXPECT_EQ(v, *want) << in;
    }
  }
}

TEST(ParseUint64, DigitsAlone) {
  const std::pair<const char*, std::optional<uint64_t>> rows[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1\n", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    uint64_t v = 12345;
    bool ok = parseUint64(in, &v);
    EXPECT_EQ(ok, want.has_value()) << in;
    if (ok && want) {
      EXPECT_EQ(v, *want) << in;
    }
  }
}

TEST(ParseLeadingInt64, Table) {
  const std::pair<const char*, std::optional<int64_t>> rows[] = {
      {"12", 12},
      {" \t\n+7x", 7},
      {"-3 apples", -3},
      {"0009z", 9},
      {"9223372036854775807.5", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"x1", std::nullopt},
      {"- 1", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    int64_t v = 12345;
    bool ok = parseLeadingInt64(in, &v);
    EXPECT_EQ(ok, want.has_value()) << in;
    if (ok && want) {
      EXPECT_EQ(v, *want) << in;
    }
  }
}

TEST(HumanSize, Table) {
  const std::pair<int64_t, const char*> rows[] = {
      {-5, "-5"},
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},
      {10 * 1024 - 1, "10K"},
      {10 * 1024, "10K"},
      {10 * 1024 + 1, "11K"},
      {1048575, "1.0M"},
      {1048576, "1.0M"},
      {1048577, "1.1M"},
      {1023LL * 1024 * 1024 * 1024, "1023G"},
      {(int64_t{1} << 62), "4.0E"},
      {INT64_MAX, "8.0E"},
  };
  for (const auto& [n, want] : rows) EXPECT_EQ(humanSize(n), want) << n;
}

TEST(HexDigitValue, EveryByte) {
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = static_cast<int>(digits.find(c));
    if (upper.find(c) != std::string::npos) want = 10 + static_cast<int>(upper.find(c));
    if (want == static_cast<int>(std::string::npos)) want = -1;
    EXPECT_EQ(hexDigitValue(c), want) << b;
  }
}

TEST(ParseDDNumber, ValuesAndRejections) {
  struct Row {
    const char* text;
    int64_t want;  // -1: "invalid number"
  };
  const Row rows[] = {
      {"0", 0},
      {"512", 512},
      {"2x3", 6},
      {"1kx2", 2048},
      {"2*3*4", 24},
      {"x5x", 5},
      {"010", 8},
      {"0X10", 16},
      {"0x10", 0},
      {"0o17", 15},
      {"0b101", 5},
      {"0b", 0},  // "b" is the suffix, leaving "0"
      {"+7", 7},
      {"-0", 0},
      {"1_000", 1000},
      {"0b_1", 1},
      {"0x_1", -1},
      {"3b", 1536},
      {"1w", 2},
      {"5c", 5},
      {"1K", 1024},
      {"1k", 1024},
      {"1kB", 1000},
      {"1KiB", 1024},
      {"1M", 1048576},
      {"1MB", 1000000},
      {"2x1MiB", 2097152},
      {"1G", 1073741824},
      {"1GB", 1000000000},
      {"1GiB", 1073741824},
      {"9223372036854775807", INT64_MAX},
      {"", -1},
      {"x", -1},
      {"*x*", -1},
      {"b", -1},
      {"-1", -1},
      {"1.5", -1},
      {"08", -1},
      {"1__0", -1},
      {"_1", -1},
      {"1_", -1},
      {"1KB", -1},
      {"1 ", -1},
      {"9223372036854775808", -1},
      {"9007199254740992G", -1},
      {"3037000500x3037000500", -1},
      {"0x99999999999999999999", -1},
  };
  for (const Row& r : rows) {
    Result<int64_t> got = parseDDNumber(r.text);
    if (r.want < 0) {
      EXPECT_EQ(got.err.str(), "invalid number") << r.text;
    } else {
      EXPECT_TRUE(got.ok()) << r.text;
      EXPECT_EQ(got.value, r.want) << r.text;
    }
  }
}

}  // namespace
}  // namespace kez
