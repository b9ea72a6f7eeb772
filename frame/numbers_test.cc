/*
 * Runs the number readers and size formatters over tables that pair an input with the result it
 * must give. A refusal is written into the table itself: as std::nullopt for most readers that
 * return bool, or as a negative number where no accepted result can be negative. The loops use
 * EXPECT checks, which carry on after a failure, so one run shows every bad row, and the streamed
 * input names it. The tests share no state and may run in any order.
 */
#include "frame/numbers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kez {
namespace {

TEST(ParseInt64, Table) {
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a reader that gathers a positive
  // int64_t and negates it at the end would fail that row. The two rows after it are one step past
  // each end of the range.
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
    // No row expects 12345, so a parser that returns true without storing anything fails the value
    // check.
    int64_t v = 12345;
    bool ok = parseInt64(in, &v);
    EXPECT_EQ(ok, want.has_value()) << in;
    // Dereferencing an empty optional is undefined, so the value is compared only when a number
    // was both expected and read.
    if (ok && want) {
      EXPECT_EQ(v, *want) << in;
    }
  }
}

TEST(ParseUint64, DigitsAlone) {
  // "-0" is refused for its form although its value would fit, and "1\n" shows that a line's
  // ending has to be removed before the call.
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
  // Trailing bytes are ignored but overflow is not: "9223372036854775807.5" stops at the point and
  // gives INT64_MAX, while a last digit one higher is refused rather than clamped. Blanks may
  // stand before the sign but not after it, so "- 1" fails.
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
  // Rounding up shows just past each unit: 1025 / 1024 is about 1.001 and becomes 1.1K. From ten
  // on the decimal is dropped, so 10241 gives 11K. Rounding can also carry into the next unit:
  // 1048575 is just under 1024K and is shown as 1.0M, not 1024K.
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
  // The counter is an int because a char could never reach 256 and the loop would not end. Where
  // char is signed, bytes from 128 up arrive as negative values, which must give -1 too.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    int want = static_cast<int>(digits.find(c));
    if (upper.find(c) != std::string::npos) want = 10 + static_cast<int>(upper.find(c));
    // A miss in digits is judged only after the capitals had their turn, otherwise 'A' would be
    // taken for a non-digit instead of 10.
    if (want == static_cast<int>(std::string::npos)) want = -1;
    EXPECT_EQ(hexDigitValue(c), want) << b;
  }
}

TEST(ParseDDNumber, ValuesAndRejections) {
  struct Row {
    const char* text;
    int64_t want;  // -1: "invalid number"
  };
  // Empty pieces are skipped, so "x5x" is 5, but "x" alone has no piece left and fails. "0x_1" is
  // cut into "0" and "_1", and the second may not begin with an underscore. "08" fails because a
  // leading zero means octal. 3037000500 squared is 9223372037000250000, just above INT64_MAX, so
  // the product needs an overflow check as well as each piece.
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

TEST(ParseUint32, Table) {
  // The number of digits is no limit: twenty of them pass when ten are leading zeros, while twenty
  // nines exceed even 64 bits and must still be refused.
  const std::pair<const char*, std::optional<uint32_t>> rows[] = {
      {"0", 0u},
      {"007", 7u},
      {"00000000004294967295", UINT32_MAX},
      {"4294967295", UINT32_MAX},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    uint32_t v = 12345;
    bool ok = parseUint32(in, &v);
    EXPECT_EQ(ok, want.has_value()) << in;
    // Unlike the tests above, this one also checks v after a refusal: it must still hold 12345.
    EXPECT_EQ(v, ok ? *want : 12345u) << in;
  }
}

TEST(ParseSeconds, Table) {
  constexpr int64_t kMax = INT64_MAX;
  // want >= 0: the nanoseconds; -EINVAL or -ERANGE: the error's code.
  const std::pair<const char*, int64_t> rows[] = {
      {"1", 1'000'000'000},
      {"0", 0},
      {"0.5", 500'000'000},
      {".25", 250'000'000},
      {"2.", 2'000'000'000},
      {"0.3", 300'000'000},
      {"1.0000000019", 1'000'000'001},  // cut, not rounded
      {"000000000000000000000001.5", 1'500'000'000},
      {"1e3", 1'000'000'000'000},
      {"15E-1", 1'500'000'000},
      {"1e+2", 100'000'000'000},
      {"1e-10", 0},
      {"0e999999999999999", 0},
      {"5e-99999999999999999999", 0},
      {"9223372036.854775807", kMax},
      {"9223372036.8547758079", kMax},
      {"9223372036.854775808", -ERANGE},
      {"9999999999", -ERANGE},
      {"1e19", -ERANGE},
      {"1e99999999999999999999", -ERANGE},
      {"", -EINVAL},
      {".", -EINVAL},
      {"e3", -EINVAL},
      {".e3", -EINVAL},
      {"1e", -EINVAL},
      {"1e+", -EINVAL},
      {"1.2.3", -EINVAL},
      {"-1", -EINVAL},
      {"+1", -EINVAL},
      {" 1", -EINVAL},
      {"1 ", -EINVAL},
      {"1s", -EINVAL},
      {"inf", -EINVAL},
      {"nan", -EINVAL},
      {"0x10", -EINVAL},
      {"1_000", -EINVAL},
  };
  for (const auto& [in, want] : rows) {
    Result<std::chrono::nanoseconds> got = parseSeconds(in);
    if (want >= 0) {
      EXPECT_TRUE(got.ok()) << in << ": " << got.err.code();
      EXPECT_EQ(got.value.count(), want) << in;
    } else {
      EXPECT_EQ(got.err.code(), -want) << in;
      // The text must be the system's own for that number, with no operation or input added.
      EXPECT_EQ(got.err.str(), errnoText(-want)) << in;
    }
  }
}

TEST(ParseBoundedSeconds, Table) {
  struct Row {
    const char* in;
    double max;
    bool zero;
    int64_t want;  // -1: refused
  };
  // HUGE_VAL as the maximum means no upper limit, so "inf" passes the bound and is then held at
  // 1e18ns, as is "1e12", which would be 1e21ns. "1e400" is refused even so, because it does not
  // convert to a double. "-0" equals zero and needs zeroAllowed like "0".
  const Row rows[] = {
      {"1", 60, false, 1'000'000'000},
      {"0.5", 60, false, 500'000'000},
      {"60", 60, false, 60'000'000'000},
      {"60.000001", 60, false, -1},
      {"1e1", 60, false, 10'000'000'000},
      {"-0", 60, false, -1},
      {"0", 60, false, -1},
      {"0", HUGE_VAL, true, 0},
      {"-1", HUGE_VAL, true, -1},
      {"inf", HUGE_VAL, false, 1'000'000'000'000'000'000},
      {"1e12", HUGE_VAL, false, 1'000'000'000'000'000'000},
      {"inf", 60, false, -1},
      {"nan", HUGE_VAL, true, -1},
      {"1e400", HUGE_VAL, false, -1},
      {"+1", HUGE_VAL, false, -1},
      {" 1", HUGE_VAL, false, -1},
      {"1s", HUGE_VAL, false, -1},
      {"", HUGE_VAL, true, -1},
  };
  for (const Row& r : rows) {
    std::chrono::nanoseconds got{-7};
    bool ok = parseBoundedSeconds(r.in, r.max, r.zero, &got);
    EXPECT_EQ(ok, r.want >= 0) << r.in << " max " << r.max << " zero " << r.zero;
    if (ok) {
      EXPECT_EQ(got.count(), r.want) << r.in;
    }
  }
}

TEST(ParseFloatText, Forms) {
  // Each expected value is exact in binary, so plain equality is enough. "-0X1P-2" is -(1 * 2^-2)
  // = -0.25 and "0x1.8p1" is 1.5 * 2 = 3. "0x1.8" fails because the hexadecimal form needs its "p"
  // exponent.
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"1.", 1.0},
      {".5", 0.5},
      {"1_000.2_5", 1000.25},
      {"-0X1P-2", -0.25},
      {"0x1.8p1", 3.0},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"0x1.8", std::nullopt},
      {"nan(1)", std::nullopt},
      {" 1", std::nullopt},
      {"1__0", std::nullopt},
      {"-nan", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : rows) {
    double d = 42;
    bool ok = parseFloatText(in, &d);
    EXPECT_EQ(ok, want.has_value()) << in;
    if (ok && want) {
      EXPECT_EQ(d, *want) << in;
    }
  }
  double d = 0;
  EXPECT_TRUE(parseFloatText("InFiNiTy", &d));
  EXPECT_TRUE(std::isinf(d));
  EXPECT_TRUE(parseFloatText("NaN", &d));
  // NaN is not equal even to itself, so the table's EXPECT_EQ could not check this case.
  EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(floatSyntaxText("1e400"));
  EXPECT_FALSE(floatSyntaxText("1e"));
}

TEST(FloatTextEnds, EveryCompletePrefix) {
  using Ends = std::vector<std::pair<size_t, int>>;
  // "12.5e" is no number, so length 5 is missing between the fraction and the exponent digits, and
  // the "x" ends the scan.
  EXPECT_EQ(floatTextEnds("12.5e3x"), (Ends{{1, 1}, {2, 1}, {3, 2}, {4, 2}, {6, 3}}));
  // After the lone "0" nothing is complete until the exponent has a digit, hence the jump from 1
  // to 5.
  EXPECT_EQ(floatTextEnds("0x1p4"), (Ends{{1, 0}, {5, 3}}));
  EXPECT_EQ(floatTextEnds("infinity"), (Ends{{3, 4}, {8, 4}}));
  EXPECT_EQ(floatTextEnds("-"), Ends{});
  // Every end it lists has the syntax on its own.
  for (auto [end, run] : floatTextEnds("-1_2.3_4e-5_6"))
    EXPECT_TRUE(floatSyntaxText(std::string_view("-1_2.3_4e-5_6").substr(0, end))) << end;
}

}  // namespace
}  // namespace kez
