#include "frame/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

TEST(ParseSleepDuration, NumbersAndUnits) {
  const std::pair<const char*, double> ok[] = {
      {"1", 1},         {"1.5", 1.5},      {"0.5m", 30}, {"2h", 7200},  {"1d", 86400}, {"3s", 3},
      {"1e3", 1000},    {"1E-1", 0.1},     {".5", 0.5},  {"5.", 5},     {"+3", 3},     {"-0", 0},
      {"0x1p-2", 0.25}, {"0X1.8P1m", 180}, {"0", 0},     {"1e-400", 0}, {"00012", 12},
  };
  for (const auto& [text, want] : ok) {
    Result<double> r = parseSleepDuration(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.err.str();
    EXPECT_EQ(r.value, want) << text;
    EXPECT_FALSE(std::signbit(r.value)) << text;
  }
  // The product with the unit is the caller's to check.
  Result<double> big = parseSleepDuration("1e308d");
  EXPECT_TRUE(big.ok());
  EXPECT_TRUE(std::isinf(big.value));

  for (const char* text :
       {"",    "s",     "d",    "1M",    "1S",    "-1",  "-0.5s", "inf", "infinity", "nan",
        "Inf", " 1",    "1 ",   "1x",    "1ss",   "1e",  "1e+",   "e3",  ".",        "0x",
        "0x1", "0x1.8", "0xp1", "1e400", "1_000", "--1", "1m2",   "0x1p"}) {
    Result<double> r = parseSleepDuration(text);
    EXPECT_FALSE(r.ok()) << '"' << text << '"';
    EXPECT_EQ(r.err.str(), "invalid duration") << text;
  }
}

class Sleep : public test::CliTest {};

CLI_TEST_F(Sleep, Errors) {
  checkCases({
      {{"sleep"}, "", "", "sleep: missing operand\n", 1},
      {{"sleep", "--", "--"}, "", "", "sleep: missing operand\n", 1},
      {{"sleep", "1M"}, "", "", "sleep: invalid time interval \"1M\"\n", 1},
      {{"sleep", "-1"}, "", "", "sleep: invalid time interval \"-1\"\n", 1},
      {{"sleep", "inf"}, "", "", "sleep: invalid time interval \"inf\"\n", 1},
      {{"sleep", ""}, "", "", "sleep: invalid time interval \"\"\n", 1},
      // The first bad operand fails before any pause.
      {{"sleep", "100", "x\ty", "z"}, "", "", "sleep: invalid time interval \"x\\ty\"\n", 1},
      {{"sleep", "1e308d"}, "", "", "sleep: time interval is out of range\n", 1},
      {{"sleep", "9223372037"}, "", "", "sleep: time interval is out of range\n", 1},
      {{"sleep", "106751d", "1d"}, "", "", "sleep: time interval is out of range\n", 1},
      {{"sleep", "0", "--", "0s"}, "", "", "", 0},
      {{"sleep", "-h"}, "", "", "sleep: invalid time interval \"-h\"\n", 1},
      {{"sleep", "--help"},
       "",
       std::string(
           "Usage: sleep NUMBER[SUFFIX]...\nPause for the combined duration of all operands.\n\n"
           "SUFFIX may be s for seconds (default), m for minutes, h for hours, or d for days.\n\n"
           "Options:\n  --help    show this help\n"),
       "",
       0},
  });
}

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

CLI_TEST_F(Sleep, PausesForTheSumEvenWhenSignalled) {
  // Operands add up (1 + 0.01 minutes = 1.6 s); a signal the applet handles
  // interrupts the wait but must not shorten it. The signal goes once the
  // handler is in place (before, it would end the applet) and the pause has
  // begun; the pause is long enough to be seen on a busy machine.
  double t0 = now();
  pid_t pid = start({"sleep", "1", "--", "0.01m"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::waitForSignalCaught(pid, SIGPIPE));
  EXPECT_TRUE(test::waitForBlockedIn(pid, SYS_clock_nanosleep));
  kill(pid, SIGPIPE);  // our own child
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_GE(now() - t0, 1.6);
}

}  // namespace
}  // namespace kez
