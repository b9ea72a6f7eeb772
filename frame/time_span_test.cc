/*
 * Checks spanText against a table of exact strings, covering zero, the units, fractions with inner
 * zeros, negative spans and the most negative count.
 */
#include "frame/time_span.h"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(TimeSpan, Text) {
  using namespace std::chrono;
  struct {
    nanoseconds span;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(32), "32s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {microseconds(1500), "1.5ms"},
      {microseconds(2), "2µs"},
      {nanoseconds(7), "7ns"},
      {milliseconds(1001), "1.001s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(3661) + milliseconds(500), "1h1m1.5s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // A mismatch prints the count in nanoseconds, which tells the rows apart, and the loop still
  // goes on to the next.
  for (const auto& c : cases) EXPECT_EQ(spanText(c.span), c.want) << c.span.count();
}

}  // namespace
}  // namespace kez
