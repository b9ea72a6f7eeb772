#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/clock.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kSleepHelp[] =
    "Usage: sleep NUMBER[SUFFIX]...\nPause for the combined duration of all operands.\n\n"
    "SUFFIX may be s for seconds (default), m for minutes, h for hours, or d for days.\n\n"
    "Options:\n  --help    show this help";

namespace {

// The longest span of nanoseconds a signed 64-bit count holds, in seconds.
constexpr double kMaxSleepSeconds = 9223372036.854776;

}  // namespace

namespace {

constexpr int kDoubleDash = 256;  // not a letter of this syntax
// Every word is a duration ("-1" too, to be refused as one) except "--",
// which is dropped wherever it stands.
const ArgSyntax kSleepSyntax{
    .special = [](std::string_view word) { return word == "--" ? kDoubleDash : kArgOperand; }};

// The durations to add up, in order.
Args parseSleepOptions(const Args& args) {
  ArgWalker w(args, kSleepSyntax);
  while (w.next()) {
    // Only the "--" words come back here, to be dropped.
  }
  return w.takeOperands();
}

// The sum of the durations; an error names the first one that is none.
Result<double> sumDurations(const Args& operands) {
  double total = 0;
  for (const std::string& a : operands) {
    Result<double> d = parseSleepDuration(a);
    if (!d.ok()) return Error::text(strf("invalid time interval %s", quote(a).c_str()));
    total += d.value;
  }
  return total;
}

}  // namespace

int cmdSleep(Args args) {
  Args operands = parseSleepOptions(args);
  if (operands.empty()) return reportError("sleep", Error::text("missing operand"));
  Result<double> sum = sumDurations(operands);
  if (!sum.ok()) return reportError("sleep", sum.err);
  double total = sum.value;
  if (!std::isfinite(total) || total < 0 || total > kMaxSleepSeconds)
    return reportError("sleep", Error::text("time interval is out of range"));
  // At the very top of the range the count of nanoseconds reaches 2^63 in
  // double precision; such a sleep is cut to the largest count.
  double ns = std::trunc(total * 1e9);
  int64_t count = ns >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(ns);
  sleepFor(std::chrono::nanoseconds(count));
  return 0;
}

}  // namespace kez
