// watch: runs a command again and again, one interval after each run ends,
// under an optional title line, until SIGINT or SIGTERM. The signals are
// caught into a one-entry queue, so one that comes during a run ends watch
// once the run is over, never in the middle of a write.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"
#include "process/clock_runners.h"
#include "process/process_applets.h"
#include "process/program_start.h"
#include "process/signal_queue.h"

namespace kez {

extern const char kWatchHelp[] =
    "Usage: watch [-n SECONDS] [-t] COMMAND [ARG]...\n"
    "Run a command repeatedly. -n sets the interval (at least 0.1 seconds) and -t\n"
    "suppresses the title line.";

Result<int64_t> parseWatchInterval(std::string_view text) {
  double seconds;
  if (!parseFloatText(text, &seconds) || seconds < 0.1)
    return Error::text("interval must be at least 0.1 seconds");
  double ns = std::trunc(seconds * 1e9);
  // 2^63 is the first value beyond the range; NaN fails every comparison.
  if (!(ns > 0 && ns < 9223372036854775808.0))
    return Error::text("invalid interval " + quote(text));
  return static_cast<int64_t>(ns);
}

std::string formatWatchInterval(int64_t interval) {
  double seconds = static_cast<double>(interval / 1'000'000'000) +
                   static_cast<double>(interval % 1'000'000'000) / 1e9;
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  out += 's';
  return out;
}

namespace {

constexpr char kApplet[] = "watch";
constexpr int kAttachedInterval = kArgFirstFreeId;  // -n5
constexpr int kDashAlone = kArgFirstFreeId + 1;

constexpr LongOption kWatchLongs[] = {
    {"--no-title", 't'},
    {"--interval", 'n', ArgValue::kRequired},
};
// Options come first, each a word of its own ("-tn" is none); "-" is an
// unsupported option rather than a command.
const ArgSyntax kWatchSyntax{
    .letters = "tn",
    .valueLetters = "n",
    .longs = kWatchLongs,
    .clusters = false,
    .permute = false,
    .special =
        [](std::string_view word) {
          if (word == "-") return kDashAlone;
          return word.size() >= 3 && word.starts_with("-n") ? kAttachedInterval : kArgPass;
        },
    .invalidWord = "unsupported option %q",
    .missingValue = "option -%s requires an argument",
    .missingLongValue = "option %s requires an argument",
};

}  // namespace

Result<WatchOptions> parseWatchOptions(const Args& args) {
  WatchOptions o;
  ArgWalker w(args, kWatchSyntax);
  while (w.next()) {
    if (w.id() == 't') {
      o.noTitle = true;
      continue;
    }
    if (w.id() == kDashAlone) return w.unknown();
    std::string_view value = w.value();
    if (w.id() == kAttachedInterval) value.remove_prefix(2);
    Result<int64_t> interval = parseWatchInterval(value);
    if (!interval.ok()) return interval.err;
    o.interval = interval.value;
  }
  if (w.failed()) return w.error();
  o.command = w.takeOperands();
  if (o.command.empty()) return Error::text("missing command");
  return o;
}

int64_t monotonicNanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t monotonicDeadline(int64_t span) {
  int64_t at;
  return __builtin_add_overflow(monotonicNanos(), span, &at) ? INT64_MAX : at;
}

namespace {

std::string titleLine(int64_t interval, const std::vector<std::string>& command) {
  std::string words;
  for (const std::string& w : command) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  char host[256] = {};
  std::string hostName = gethostname(host, sizeof host - 1) == 0 ? host : "?";
  char date[128] = "?";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr)
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return strf("Every %s: %s\t%s\t%s\n\n", formatWatchInterval(interval).c_str(), words.c_str(),
              hostName.c_str(), date);
}

// One run with watch's own standard files; what went wrong, if anything.
std::string runOnce(const std::vector<std::string>& command) {
  bool notFound;
  Result<std::string> path = findProgram(command[0], &notFound);
  if (!path.ok()) return errText(path.err);
  ProgramRequest request{.path = path.value, .args = &command};
  Result<pid_t> pid = startProgram(request, &notFound);
  if (!pid.ok()) return errText(pid.err);
  Result<int> status = waitProgram(pid.value);
  if (!status.ok()) return errText(status.err);
  if (status.value == 0) return {};
  return programEndText(status.value);
}

// Waits until the deadline or a signal; whether a signal came.
bool signalBefore(int64_t deadline, SignalQueue& signals) {
  for (;;) {
    int64_t left = deadline - monotonicNanos();
    if (left <= 0) return false;
    struct pollfd p = {signals.fd(), POLLIN, 0};
    struct timespec ts = {static_cast<time_t>(left / 1'000'000'000), left % 1'000'000'000};
    if (ppoll(&p, 1, &ts, nullptr) > 0 && signals.take() != 0) return true;
  }
}

}  // namespace

int runWatch(int64_t interval, bool noTitle, const std::vector<std::string>& command,
             SignalQueue& signals) {
  const bool terminal = isTerminal(1);
  for (;;) {
    // A job in the background leaves the screen to whoever has the
    // terminal: it waits for the foreground before every screen, as a
    // job whose output stops it; a signal meanwhile ends it there.
    if (terminal && !awaitTerminalForeground(1, signals.fd())) return 0;
    std::string head;
    if (terminal) head = "\x1b[H\x1b[2J";
    if (!noTitle) head += titleLine(interval, command);
    if (Error e = writeAll(1, head, stdName(1))) return reportError(kApplet, writeError(e));
    std::string failure = runOnce(command);
    if (!failure.empty()) fatalf(kApplet, "%s", failure.c_str());
    if (signalBefore(monotonicDeadline(interval), signals)) return 0;
  }
}

int cmdWatch(Args args) {
  Result<WatchOptions> parsed = parseWatchOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  SignalQueue signals;
  if (Error e = signals.catchSignals({SIGINT, SIGTERM})) return reportError(kApplet, e);
  const WatchOptions& o = parsed.value;
  int status = runWatch(o.interval, o.noTitle, o.command, signals);
  signals.release();
  return status;
}

}  // namespace kez
