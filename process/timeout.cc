// timeout: runs a command in a process group of its own and signals that
// group when a deadline passes, then, after an optional delay, kills it.
//
// A waiter thread waits for the child and reports its end through a pipe
// (the one-slot result queue); the main thread polls that pipe, the signal
// queue and the clock. SIGTERM, SIGINT and SIGHUP sent to timeout are
// passed on to the command's group, so that ending timeout never leaves its
// command running without a deadline. timeout returns only after the child
// has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "fileutils/sleep.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "process/clock_runners.h"
#include "process/process_applets.h"
#include "process/program_start.h"
#include "process/signal_names.h"
#include "process/signal_queue.h"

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

// Errors are printed here; the status is then 125.
bool parseTimeoutOptions(const Args& args, TimeoutOptions* o) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    bool isSignal = a == "-s" || a == "--signal";
    if (isSignal || a == "-k" || a == "--kill-after") {
      if (i + 1 == args.size()) {
        fatalf("timeout", "%s requires an argument", a.c_str());
        return false;
      }
      const std::string& value = args[++i];
      if (isSignal) {
        Result<int> sig = parseSignal(value);
        if (!sig.ok()) {
          fatalf("timeout", "%s", sig.err.str().c_str());
          return false;
        }
        o->sig = sig.value;
      } else {
        Result<int64_t> delay = commandDuration(value);
        if (!delay.ok()) {
          fatalf("timeout", "invalid duration %s", quote(value).c_str());
          return false;
        }
        o->killAfter = delay.value;
      }
      continue;
    }
    if (a.starts_with('-')) {
      fatalf("timeout", "unsupported option %s", quote(a).c_str());
      return false;
    }
    break;
  }
  if (args.size() - i < 2) {
    fatalf("timeout", "missing duration or command");
    return false;
  }
  Result<int64_t> duration = commandDuration(args[i]);
  if (!duration.ok()) {
    fatalf("timeout", "invalid duration %s", quote(args[i]).c_str());
    return false;
  }
  o->duration = duration.value;
  o->command.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
  return true;
}

// Signals the group; a group that is gone already is no error worth a word.
void signalGroup(pid_t group, int sig) { (void)::kill(-group, sig); }

}  // namespace

int cmdTimeout(Args args) {
  TimeoutOptions o;
  if (!parseTimeoutOptions(args, &o)) return 125;

  // Caught before the start, so that no signal falls between the start and
  // the wait; the child gets every signal at its default again.
  SignalQueue signals;
  if (Error e = signals.catchSignals({SIGTERM, SIGINT, SIGHUP})) {
    fatalf("timeout", "%s", e.str().c_str());
    return 125;
  }
  // The waiter's one-slot result queue.
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) {
    fatalf("timeout", "%s", Error::fromErrno("pipe").str().c_str());
    return 125;
  }
  UniqueFd resultRead(result[0]), resultWrite(result[1]);
  bool notFound = false;
  Result<std::string> path = findProgram(o.command[0], &notFound);
  Result<pid_t> child = path.err;
  if (path.ok()) {
    ProgramRequest request{.path = path.value, .args = &o.command, .newProcessGroup = true};
    child = startProgram(request, &notFound);
  }
  if (!child.ok()) {
    fatalf("timeout", "%s", child.err.str().c_str());
    return notFound ? 127 : 126;
  }
  const pid_t pid = child.value;

  Result<int> ended;
  std::thread waiter([&] {
    ended = waitProgram(pid);
    char byte = 1;
    (void)!::write(resultWrite.get(), &byte, 1);
  });

  bool timedOut = false;
  int64_t deadline = o.duration > 0 ? monotonicDeadline(o.duration) : INT64_MAX;
  bool killPending = false;  // the second deadline is the kill delay's
  for (;;) {
    struct pollfd p[2] = {{resultRead.get(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    struct timespec ts, *limit = nullptr;
    if (deadline != INT64_MAX) {
      int64_t left = std::max<int64_t>(deadline - monotonicNanos(), 0);
      ts = {static_cast<time_t>(left / 1'000'000'000), left % 1'000'000'000};
      limit = &ts;
    }
    int n = ppoll(p, 2, limit, nullptr);
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP))) break;
    if (n > 0 && (p[1].revents & POLLIN)) {
      if (int sig = signals.take()) signalGroup(pid, sig);
      continue;
    }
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
  waiter.join();
  signals.release();
  if (timedOut) return 124;
  if (ended.ok() && ended.value == 0) return 0;
  return commandStatus("timeout", ProgramFailure{.err = ended.err, .waitStatus = ended.value});
}

}  // namespace kez
