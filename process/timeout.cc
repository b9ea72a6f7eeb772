// timeout: runs a command in a process group of its own and signals that
// group when a deadline passes, then, after an optional delay, kills it.
//
// A waiter thread waits for the child and reports its end through a pipe
// (the one-slot result queue); the main thread polls that pipe and the
// clock. Every signal that would end timeout is passed on to the command's
// group instead, so that ending timeout never leaves its command running
// without a deadline; timeout then ends as the first such signal would, once
// the command has ended. timeout returns only after the child has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "frame/args.h"
#include "frame/clock.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/signal_end.h"
#include "frame/unique_fd.h"
#include "process/clock_runners.h"
#include "process/process_applets.h"
#include "process/program_start.h"
#include "process/signal_names.h"

namespace kez {

extern const char kTimeoutHelp[] =
    "Usage: timeout [-s SIGNAL] [-k DURATION] DURATION COMMAND [ARG]...\n"
    "Run COMMAND and signal its process group if it exceeds DURATION. Exit status\n"
    "124 indicates a timeout.";

Result<int64_t> commandDuration(std::string_view text) {
  Result<double> seconds = parseSleepDuration(text);
  if (!seconds.ok()) return Error::text("invalid duration");
  double ns = std::trunc(seconds.value * 1e9);
  if (!(ns < 9223372036854775808.0)) return Error::text("invalid duration");
  return static_cast<int64_t>(ns);
}

namespace {

struct TimeoutOptions {
  int sig = SIGTERM;
  int64_t killAfter = 0;
  int64_t duration = 0;
  std::vector<std::string> command;
};

constexpr char kApplet[] = "timeout";
// timeout's own failures, apart from those of the command and its deadline.
constexpr int kTimeoutFailure = 125;
constexpr int kDashAlone = kArgFirstFreeId;

constexpr LongOption kTimeoutLongs[] = {
    {"--signal", 's', ArgValue::kSeparate},
    {"--kill-after", 'k', ArgValue::kSeparate},
};
// Options come first, each a word of its own; "-" is no operand but an
// unsupported option, as are --signal=TERM and -sKILL.
const ArgSyntax kTimeoutSyntax{
    .letters = "sk",
    .valueLetters = "sk",
    .longs = kTimeoutLongs,
    .clusters = false,
    .permute = false,
    .special = [](std::string_view word) { return word == "-" ? kDashAlone : kArgPass; },
    .invalidWord = "unsupported option %q",
    .missingValue = "-%s requires an argument",
    .missingLongValue = "%s requires an argument",
};

Result<int64_t> timeoutDuration(const std::string& text) {
  Result<int64_t> d = commandDuration(text);
  if (!d.ok()) return Error::text("invalid duration " + quote(text));
  return d;
}

Result<TimeoutOptions> parseTimeoutOptions(const Args& args) {
  TimeoutOptions o;
  ArgWalker w(args, kTimeoutSyntax);
  while (w.next()) {
    if (w.id() == kDashAlone) return w.unknown();
    if (w.id() == 's') {
      Result<int> sig = parseSignal(w.value());
      if (!sig.ok()) return sig.err;
      o.sig = sig.value;
    } else {
      Result<int64_t> delay = timeoutDuration(w.value());
      if (!delay.ok()) return delay.err;
      o.killAfter = delay.value;
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();
  if (rest.size() < 2) return Error::text("missing duration or command");
  Result<int64_t> duration = timeoutDuration(rest[0]);
  if (!duration.ok()) return duration.err;
  o.duration = duration.value;
  o.command.assign(rest.begin() + 1, rest.end());
  return o;
}

// Signals the group; a group that is gone already is no error worth a word.
void signalGroup(pid_t group, int sig) { (void)::kill(-group, sig); }

// Starts the command in a process group of its own; the status to return
// when it cannot be.
Result<pid_t> startInGroup(const std::vector<std::string>& command, int* failStatus) {
  bool notFound = false;
  Result<std::string> path = findProgram(command[0], &notFound);
  Result<pid_t> child = path.err;
  if (path.ok()) {
    ProgramRequest request{.path = path.value, .args = &command, .newProcessGroup = true};
    child = startProgram(request, &notFound);
  }
  *failStatus = notFound ? 127 : 126;
  return child;
}

// Waits until the child has ended (told by a byte on done), signalling its
// group at the deadlines; whether the first deadline passed.
bool superviseChild(pid_t pid, const TimeoutOptions& o, int done) {
  bool timedOut = false;
  int64_t deadline = o.duration > 0 ? monotonicDeadline(o.duration) : INT64_MAX;
  bool killPending = false;  // the second deadline is the kill delay's
  for (;;) {
    struct pollfd p = {done, POLLIN, 0};
    struct timespec ts, *limit = nullptr;
    if (deadline != INT64_MAX) {
      int64_t left = std::max<int64_t>(deadline - monotonicNanos(), 0);
      ts = {static_cast<time_t>(left / 1'000'000'000), left % 1'000'000'000};
      limit = &ts;
    }
    int n = ppoll(&p, 1, limit, nullptr);
    if (n > 0 && (p.revents & (POLLIN | POLLHUP))) return timedOut;
    if (deadline == INT64_MAX || monotonicNanos() < deadline) continue;
    if (!killPending) {
      timedOut = true;
      signalGroup(pid, o.sig);
      // A stopped command acts on the signal only once it runs again.
      signalGroup(pid, SIGCONT);
      killPending = o.killAfter > 0;
      deadline = killPending ? monotonicDeadline(o.killAfter) : INT64_MAX;
    } else {
      signalGroup(pid, SIGKILL);
      signalGroup(pid, SIGCONT);
      killPending = false;
      deadline = INT64_MAX;
    }
  }
}

// Runs the command under its deadlines: 124 when the first one passed, else
// the command's status.
int runUnderDeadline(const TimeoutOptions& o) {
  // The waiter's one-slot result queue.
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0)
    return reportError(kApplet, Error::fromErrno("pipe"), kTimeoutFailure);
  UniqueFd resultRead(result[0]), resultWrite(result[1]);
  // Held from before the start until they can be passed on to the group, so
  // that none falls in between; the child gets every signal at its default
  // again. One that came while the start failed ends timeout after its word.
  EndingSignalsHeld held;
  int failStatus = 0;
  Result<pid_t> child = startInGroup(o.command, &failStatus);
  if (!child.ok()) return reportError(kApplet, child.err, failStatus);
  forwardEndingSignals(-child.value);
  Result<int> ended;
  std::thread waiter([&] {
    ended = waitProgram(child.value);
    char byte = 1;
    (void)!::write(resultWrite.get(), &byte, 1);
  });
  held.release();
  bool timedOut = superviseChild(child.value, o, resultRead.get());
  waiter.join();
  if (int sig = forwardedSignal()) {
    endAsSignalWould(sig);
    return 128 + sig;
  }
  if (timedOut) return 124;
  if (ended.ok() && ended.value == 0) return 0;
  return commandStatus(kApplet, ProgramFailure{.err = ended.err, .waitStatus = ended.value});
}

}  // namespace

int cmdTimeout(Args args) {
  Result<TimeoutOptions> parsed = parseTimeoutOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err, kTimeoutFailure);
  return runUnderDeadline(parsed.value);
}

}  // namespace kez
