/*
 * Checks the helpers mostly through tables of input and expected result, so a new case is usually
 * one more row. The parser tables use an empty optional for input that must be refused. The flag
 * test records what its callbacks accept and captures stderr, because the wording of the message
 * is part of the behaviour. Error formatting is tested here as well, and the terminal query runs
 * against a real pipe.
 */
#include "frame/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "frame/error.h"

namespace kez {
namespace {

TEST(ExpandShortOptions, Table) {
  struct Row {
    std::vector<std::string> in;
    std::string letters;
    std::vector<std::string> out;
  };
  // The rows fix where splitting stops: at "--", at a value letter, and for words too short to be
  // clusters. "-5n" with letter 'n' shows that a value letter at the end adds no empty value.
  const Row rows[] = {
      {{"-abc"}, "", {"-a", "-b", "-c"}},
      {{"-ab", "--ab", "-", "-x"}, "", {"-a", "-b", "--ab", "-", "-x"}},
      {{"-a", "--", "-bc"}, "", {"-a", "--", "-bc"}},
      {{"-10"}, "", {"-1", "-0"}},
      {{"-n5"}, "n", {"-n", "5"}},
      {{"-n55"}, "n", {"-n", "55"}},
      {{"-vn5"}, "n", {"-v", "-n", "5"}},
      {{"-5n"}, "n", {"-5", "-n"}},
      {{"-nvq"}, "n", {"-n", "vq"}},
      {{"-m755", "x"}, "m", {"-m", "755", "x"}},
      {{"-vm", "755"}, "m", {"-v", "-m", "755"}},
      {{"word", "-xy", "--", "-ab"}, "", {"word", "-x", "-y", "--", "-ab"}},
  };
  for (const auto& r : rows) {
    // Names the failing row by its first word, so each row needs at least one input word.
    SCOPED_TRACE(r.in[0]);
    EXPECT_EQ(expandShortOptions(r.in, r.letters), r.out);
  }
}

TEST(ParseInt64, Table) {
  // The four long numbers sit on both sides of each 64-bit limit. The negative side reaches one
  // further than the positive, so 9223372036854775808 passes only with a minus sign.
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
    // A mismatch above does not end the test, so both sides are checked before *want is read.
    if (ok && want) {
      EXPECT_EQ(v, *want) << in;
    }
  }
}

TEST(ParseLeadingInt64, Table) {
  // Text after the digits is ignored, but a sign must touch its digits: "- 1" leaves only "-" to
  // parse and fails. A number out of range is refused, not clamped.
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

TEST(ParseFlags, OperandsLongWordsAndClusters) {
  std::vector<std::string> operands, longs;
  std::string letters;
  // Takes exactly one long word, so any other would fall through to the letters.
  auto onLong = [&](std::string_view a) {
    if (a != "--all") return false;
    longs.emplace_back(a);
    return true;
  };
  auto onLetter = [&](char c) {
    if (c != 'a' && c != 'b') return false;
    letters += c;
    return true;
  };
  EXPECT_TRUE(parseFlags("t", {"x", "-ab", "-", "--all", "-b", "--", "-a", "--all"}, &operands,
                         onLong, onLetter));
  EXPECT_EQ(operands, (std::vector<std::string>{"x", "-", "-a", "--all"}));
  EXPECT_EQ(longs, (std::vector<std::string>{"--all"}));
  // "-ab" gives 'a' and 'b' and the later "-b" the last 'b'; the "-a" after "--" is an operand and
  // adds nothing.
  EXPECT_EQ(letters, "abb");

  // Without a taker, a long word is letters, and the first bad one stops the walk.
  operands.clear();
  letters.clear();
  testing::internal::CaptureStderr();
  // With no long-word callback, the second '-' of "--all" is offered as a letter and refused. "y"
  // is never reached, which is why operands stays empty.
  EXPECT_FALSE(parseFlags("t", {"-a", "--all", "y"}, &operands, nullptr, onLetter));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: invalid option -- '-'\n");
  EXPECT_EQ(letters, "a");
  EXPECT_TRUE(operands.empty());

  // The bad character is reported whole as typed.
  testing::internal::CaptureStderr();
  // The literal is split before "b" because a hex escape would otherwise take the b as another
  // digit. The two bytes form one UTF-8 character and must be printed together.
  EXPECT_FALSE(parseFlags("t",
                          {"-a\xc3\xa9"
                           "b"},
                          &operands, onLong, onLetter));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: invalid option -- '\xc3\xa9'\n");
  testing::internal::CaptureStderr();
  // 0xff can't begin a UTF-8 sequence, so it is reported as a single raw byte, not as a
  // replacement character.
  EXPECT_FALSE(parseFlags("t", {"-\xff"}, &operands, onLong, onLetter));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: invalid option -- '\xff'\n");
}

TEST(HumanSize, Table) {
  // Rows sit around the places where the format changes. One byte past a whole unit rounds up, so
  // 1025 is "1.1K" and 10241 is "11K", while 1048575 carries over into the next unit.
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

TEST(HumanSize, Uint64) {
  EXPECT_EQ(humanSizeUint64(1025), "1.1K");
  // 2^63 is the first value too large for the signed formatter, so this and the next line exercise
  // the floating-point path. UINT64_MAX becomes 2^64 as a double, and divided by 2^60 that is
  // 16.0.
  EXPECT_EQ(humanSizeUint64(uint64_t{1} << 63), "8.0E");
  EXPECT_EQ(humanSizeUint64(UINT64_MAX), "16.0E");
}

TEST(ErrText, CapitalisesSystemTextOnly) {
  Error open = Error::sys(ENOENT, "open", "x");
  EXPECT_EQ(open.str(), "open x: no such file or directory");
  EXPECT_EQ(errText(open), "No such file or directory");
  Error wrapped = Error::wrap("configure lease", Error::sys(EACCES, "open", "/etc/x"));
  EXPECT_EQ(wrapped.str(), "configure lease: open /etc/x: permission denied");
  // The outer context, operation and path are all dropped, leaving just the system's text with a
  // capital.
  EXPECT_EQ(errText(wrapped), "Permission denied");
  EXPECT_EQ(errText(Error::text("plain words")), "plain words");
  // A number with no system message still yields readable text.
  EXPECT_EQ(errText(Error::sys(4000)), "Errno 4000");
  EXPECT_EQ(Error::sys(EXDEV, "link", "a", "b").str(), "link a b: invalid cross-device link");
  // The error code must stay reachable through the wrapping, not only in the printed text.
  EXPECT_TRUE(isCrossDevice(Error::wrap("mv", Error::sys(EXDEV, "rename", "a", "b"))));
  EXPECT_FALSE(isCrossDevice(Error::sys(ENOENT)));
  // A default-constructed Error means success and tests false.
  EXPECT_FALSE(Error());
}

TEST(UnixWinsize, NotATerminal) {
  int p[2];
  // ASSERT rather than EXPECT, because without a pipe the descriptors below would be
  // uninitialised.
  ASSERT_EQ(pipe(p), 0);
  Result<int> r = unixWinsize(p[0]);
  EXPECT_EQ(r.err.code(), ENOTTY);
  close(p[0]);
  close(p[1]);
}

TEST(FileModeFromOctal, SpecialBits) {
  EXPECT_EQ(fileModeFromOctal(0755), mode_t{0755});
  EXPECT_EQ(fileModeFromOctal(04755), mode_t{S_ISUID | 0755});
  EXPECT_EQ(fileModeFromOctal(03000), mode_t{S_ISGID | S_ISVTX});
  // The bit above 07777 is dropped.
  EXPECT_EQ(fileModeFromOctal(017777), mode_t{07777});
}

TEST(HexDigitValue, EveryByte) {
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    // The index in digits is the value itself, 10 to 15 for a to f. A byte not found gives npos,
    // which becomes -1 as an int, the same answer the function gives.
    int want = static_cast<int>(digits.find(c));
    if (upper.find(c) != std::string::npos) want = 10 + static_cast<int>(upper.find(c));
    if (want == static_cast<int>(std::string::npos)) want = -1;
    EXPECT_EQ(hexDigitValue(c), want) << b;
  }
}

}  // namespace
}  // namespace kez
