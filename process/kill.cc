// kill: sends a signal to processes and process groups, or lists and
// translates signal names.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "process/process_applets.h"
#include "process/signal_names.h"
#include "process/signal_tools.h"

namespace kez {

extern const char kKillHelp[] =
    "Usage: kill [OPTION]... PID...\n"
    "Send a signal to each PID.\n"
    "\n"
    "Options:\n"
    "  -s SIGNAL select a signal by name or number (default TERM)\n"
    "  -SIGNAL   shorthand for -s SIGNAL\n"
    "  -l [SIGNAL]\n"
    "            list signal names or translate one signal\n"
    "  --help    show this help";

int sendSignal(int64_t pid, int sig) {
  if (pid < INT_MIN || pid > INT_MAX) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

Result<KillOptions> parseKillOptions(const Args& args) {
  KillOptions o;
  size_t i = 0;
  // A dash word that is no signal ends the options and stays an operand,
  // so that a large negative number addresses its process group.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-l" || a == "--list") {
      o.list = true;
      ++i;
      break;
    }
    if (a == "-s" || a == "--signal") {
      if (i + 1 == args.size()) return Error::text("-s requires a signal");
      Result<int> sig = parseSignal(args[++i]);
      if (!sig.ok()) return sig.err;
      o.sig = sig.value;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') break;
    Result<int> sig = parseSignal(std::string_view(a).substr(1));
    if (!sig.ok()) break;
    o.sig = sig.value;
  }
  o.operands.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return o;
}

namespace {

int listSignals(const std::vector<std::string>& operands) {
  std::string line;
  if (operands.empty()) {
    std::vector<std::string_view> names;
    for (const SignalNumber& s : signalNumbers) names.push_back(s.name);
    std::sort(names.begin(), names.end());
    for (std::string_view n : names) {
      if (!line.empty()) line += ' ';
      line.append(n);
    }
  } else if (operands.size() == 1) {
    Result<int> sig = parseSignal(operands[0]);
    if (!sig.ok()) {
      fatalf("kill", "%s", sig.err.str().c_str());
      return 1;
    }
    line = signalName(sig.value);
  } else {
    fatalf("kill", "too many arguments for -l");
    return 1;
  }
  line += '\n';
  if (Error e = writeAll(1, line, stdName(1))) {
    fatalf("kill", "write error: %s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int cmdKill(Args args) {
  Result<KillOptions> parsed = parseKillOptions(args);
  if (!parsed.ok()) {
    fatalf("kill", "%s", parsed.err.str().c_str());
    return 1;
  }
  const KillOptions& o = parsed.value;
  if (o.list) return listSignals(o.operands);
  if (o.operands.empty()) {
    fatalf("kill", "missing process ID");
    return 1;
  }
  int status = 0;
  for (const std::string& operand : o.operands) {
    int64_t pid;
    if (!parseInt64(operand, &pid)) {
      fatalf("kill", "invalid process ID %s", quote(operand).c_str());
      status = 1;
      continue;
    }
    if (int err = sendSignal(pid, o.sig)) {
      fatalf("kill", "%s: %s", operand.c_str(), errnoText(err).c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
