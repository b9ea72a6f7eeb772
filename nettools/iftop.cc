// iftop: receive and transmit rates of every interface over one interval.
#include "nettools/iftop.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "frame/args.h"
#include "frame/clock.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/time_span.h"
#include "nettools/nettools_applets.h"
#include "nettools/socket_tables.h"

namespace kez {

// Measures throughput by reading /proc/net/dev twice with a sleep in between and dividing the
// growth of the byte counters by the requested interval. cmdIftop sets the order: options are
// parsed, readInterfaceCounters fills the first sample, the sleep follows, the second sample is
// taken, and writeIftopReport matches the two by interface name. The samples and the interval
// travel as arguments, with no shared state. A failed read of either sample ends the command
// before the report starts.
extern const char kIftopHelp[] =
    "Usage: iftop [-t] [-i INTERFACE] [-s SECONDS]\n"
    "Sample /proc/net/dev and report receive/transmit rates and totals per interface.\n"
    "This focused batch implementation accepts -n, -N, and -P for compatibility.";

// Splits a line at its first colon, with the interface name on the left and the counters on the
// right. The table's two heading lines have no colon and drop out. A name that occurs twice keeps
// its last row.
Result<InterfaceSample> readInterfaceCounters(const std::string& path) {
  InterfaceSample sample;
  Result<Input> in = openInput(path);
  if (!in.ok()) return in.err;
  LineScanner lines = newShortLineScanner(in.value);
  std::string_view line;
  while (lines.next(&line)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> name = tableFields(line.substr(0, colon));
    std::vector<std::string_view> f = tableFields(line.substr(colon + 1));
    // The right side holds eight receive fields and then eight transmit fields, each group
    // starting with bytes, hence f[0] and f[8] below. This test must stay ahead of them, or a
    // short row would be indexed past its end.
    if (name.size() != 1 || f.size() < 16) continue;
    InterfaceCounters c;
    if (!parseUint64(f[0], &c.receive) || !parseUint64(f[8], &c.transmit)) continue;
    sample.insert_or_assign(std::string(name[0]), c);
  }
  (void)in.value.close();
  if (!lines.err().ok()) return {std::move(sample), lines.err()};
  return sample;
}

namespace {

struct IftopOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::string interface;
};

constexpr std::string_view kApplet = "iftop";

constexpr LongOption kIftopWords[] = {
    {"-i", 'i', ArgValue::kSeparate, "-i requires an interface"},
    {"-s", 's', ArgValue::kSeparate, "-s requires seconds"},
    // Accepted for compatibility; the report is always this one table.
    {"-t", 't'},
    {"-n", 'n'},
    {"-N", 'N'},
    {"-P", 'P'},
};
const ArgSyntax kIftopSyntax{
    .longs = kIftopWords,
    .operandsInline = true,
    .wholeWords = true,
    .invalidWord = "unsupported option %q",
};

// Accepts more than zero and at most one hour, one hour itself included. rate() divides by the
// result and relies on its being positive.
Result<std::chrono::nanoseconds> parseIftopInterval(const std::string& v) {
  Result<std::chrono::nanoseconds> span = parseSeconds(v);
  // An interval that truncates to no time at all has no rate.
  if (!span.ok() || span.value.count() <= 0 || span.value > std::chrono::hours(1))
    return Error::text(strf("invalid duration %s", quote(v).c_str()));
  return span;
}

// There are no operands: every word that is no option is an unsupported one.
Result<IftopOptions> parseIftopOptions(const Args& args) {
  IftopOptions o;
  ArgWalker w(args, kIftopSyntax);
  while (w.next()) {
    // -t, -n, -N and -P match no case and so change nothing. A repeated -i or -s keeps the last
    // value, and an empty -i value selects every interface, as the default does.
    switch (w.id()) {
      case kArgOperand: return w.fail("unsupported option %q");
      case 'i': o.interface = w.value(); break;
      case 's': {
        Result<std::chrono::nanoseconds> interval = parseIftopInterval(w.value());
        if (!interval.ok()) return interval.err;
        o.interval = interval.value;
        break;
      }
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();
  if (!rest.empty()) return Error::text(fillArgMessage("unsupported option %q", rest.front()));
  return o;
}

// Scales the growth to one second and drops the fraction: 3000 bytes over 1.5 s give 2000.
// Converting a double of 2^64 or more to uint64_t is undefined, so such a result is capped before
// the cast.
uint64_t rate(uint64_t delta, std::chrono::nanoseconds interval) {
  double perSecond = static_cast<double>(delta) / (static_cast<double>(interval.count()) / 1e9);
  if (!(perSecond < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(perSecond);
}

}  // namespace

bool writeIftopReport(Writer& out, const InterfaceSample& first, const InterfaceSample& second,
                      std::chrono::nanoseconds interval, const std::string& interface) {
  out.printf("Interface RX/s TX/s RX-total TX-total (%s sample)\n", spanText(interval).c_str());
  bool found = false;
  for (const auto& [name, now] : second) {  // the map keeps byte order
    if (!interface.empty() && name != interface) continue;
    found = true;
    // An interface new in the second sample has no rate yet.
    auto before = first.find(name);
    // Using the current counters as the old ones makes both deltas 0, so the row shows zero rates
    // beside real totals. An interface found only in the first sample gets no row.
    InterfaceCounters old = before == first.end() ? now : before->second;
    out.printf("%-9s %10s %10s %10s %10s\n", name.c_str(),
               humanSizeUint64(rate(counterDelta(old.receive, now.receive), interval)).c_str(),
               humanSizeUint64(rate(counterDelta(old.transmit, now.transmit), interval)).c_str(),
               humanSizeUint64(now.receive).c_str(), humanSizeUint64(now.transmit).c_str());
  }
  return interface.empty() || found;
}

int cmdIftop(Args args) {
  Result<IftopOptions> o = parseIftopOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  const std::string path = "/proc/net/dev";
  Result<InterfaceSample> first = readInterfaceCounters(path);
  if (!first.ok()) return reportError(kApplet, first.err);
  sleepFor(o.value.interval);
  Result<InterfaceSample> second = readInterfaceCounters(path);
  if (!second.ok()) return reportError(kApplet, second.err);
  // Every heading and row is its own write.
  Writer out(1, 0);
  if (!writeIftopReport(out, first.value, second.value, o.value.interval, o.value.interface))
    return reportError(kApplet, Error::text("unknown interface " + quote(o.value.interface)));
  return finishOutput(kApplet, out, 0);
}

}  // namespace kez
