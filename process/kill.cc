// kill: sends a signal to processes and process groups, or lists and
// translates signal names.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "frame/args.h"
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

// Returns 0 or an errno value, never the -1 of kill itself. The range check has to come before the
// cast: narrowed to 32 bits, 4294967297 would become 1 and the signal would go to process 1.
int sendSignal(int64_t pid, int sig) {
  if (pid < INT_MIN || pid > INT_MAX) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

namespace {

constexpr char kApplet[] = "kill";
constexpr int kSignalWord = kArgFirstFreeId;  // -9, -KILL, -sigterm

constexpr LongOption kKillLongs[] = {
    {"--list", 'l'},
    {"--signal", 's', ArgValue::kSeparate},
};

// Options come first only. A dash word that is no signal ends them and stays
// an operand.
const ArgSyntax kKillSyntax{
    .letters = "ls",
    .valueLetters = "s",
    .longs = kKillLongs,
    .clusters = false,
    .permute = false,
    .special = [](std::string_view word) -> int {
      // These words are passed on before the signal test; otherwise they would fall through to the
      // last return and end the options as operands.
      if (word == "--" || word == "-l" || word == "-s" || word == "--list" || word == "--signal")
        return kArgPass;
      // The length test keeps a lone "-" an operand. A word like "-999" fails parseSignal and
      // becomes an operand too; parseKillOptions looks at it again.
      if (word.size() >= 2 && word[0] == '-' && parseSignal(word.substr(1)).ok())
        return kSignalWord;
      return kArgOperand;
    },
    .missingValue = "-s requires a signal",
};

}  // namespace

Result<KillOptions> parseKillOptions(const Args& args) {
  KillOptions o;
  bool signalGiven = false;
  ArgWalker w(args, kKillSyntax);
  // Stopping at the list option leaves the words after it unread, so "-l -9 x" has the operands
  // "-9" and "x".
  while (!o.list && w.next()) {
    switch (w.id()) {
      case 'l': o.list = true; break;  // the rest are its operands
      case 's':
      case kSignalWord: {
        std::string_view text = w.id() == 's' ? std::string_view(w.value()) : w.text().substr(1);
        Result<int> sig = parseSignal(text);
        if (!sig.ok()) return sig.err;
        // A later signal replaces an earlier one: "-KILL -HUP 1" sends 1.
        o.sig = sig.value;
        signalGiven = true;
        break;
      }
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  if (o.list || signalGiven || o.operands.empty()) return o;
  // A dash and a number too large for a signal is far more often a mistyped
  // signal than a process group: a group needs "--" or a signal before it.
  const std::string& first = o.operands.front();
  // Operands are the tail of args, as nothing is permuted, so this is the index of the first one.
  // For "-- -5" it is 2 - 1 = 1 and args[0] is the "--"; for "-128 x" it is 0 and no word comes
  // before.
  const size_t at = args.size() - o.operands.size();
  const bool afterEnd = at > 0 && args[at - 1] == "--";
  std::string_view digits = std::string_view(first).substr(first.empty() ? 0 : 1);
  // all_of holds for an empty range, so without the test for empty digits a lone "-" would be
  // reported as a signal instead of an invalid process ID.
  if (!afterEnd && first.starts_with('-') && !digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::text("invalid signal " + quote(digits));
  }
  return o;
}

namespace {

// Lists every signal name, or translates one.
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
    if (!sig.ok()) return reportError(kApplet, sig.err);
    line = signalName(sig.value);
  } else {
    return reportError(kApplet, Error::text("too many arguments for -l"));
  }
  line += '\n';
  if (Error e = writeAll(1, line, stdName(1))) return reportError(kApplet, writeError(e));
  return 0;
}

}  // namespace

int cmdKill(Args args) {
  Result<KillOptions> parsed = parseKillOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const KillOptions& o = parsed.value;
  if (o.list) return listSignals(o.operands);
  if (o.operands.empty()) return reportError(kApplet, Error::text("missing process ID"));
  int status = 0;
  for (const std::string& operand : o.operands) {
    int64_t pid;
    // Two limits apply: a number that does not parse as 64 bits is an invalid ID, while one that
    // parses but exceeds int gets ESRCH from sendSignal. Either way the loop goes on and the
    // status stays 1.
    if (!parseInt64(operand, &pid)) {
      fatalf(kApplet, "invalid process ID %s", quote(operand).c_str());
      status = 1;
      continue;
    }
    if (int err = sendSignal(pid, o.sig)) {
      fatalf(kApplet, "%s: %s", operand.c_str(), errnoText(err).c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
