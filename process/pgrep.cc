// pgrep and pkill select processes by a regular expression on their name or
// command line, and print or signal them; pidof prints the processes that
// run a named program.
#include <re2/re2.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "process/process_applets.h"
#include "process/signal_names.h"
#include "process/signal_tools.h"

namespace kez {

extern const char kPgrepHelp[] =
    "Usage: pgrep [-fxv] PATTERN\n"
    "Print PIDs whose process names match a regular expression.";
extern const char kPkillHelp[] =
    "Usage: pkill [-SIGNAL] [-fxv] PATTERN\n"
    "Signal processes whose names match a regular expression.";
extern const char kPidofHelp[] =
    "Usage: pidof NAME...\n"
    "Print process IDs for program names.";

namespace {

constexpr int kOtherDash = kArgFirstFreeId;  // pkill's -SIGNAL, or unsupported

constexpr LongOption kMatchLongs[] = {
    {"-f", 'f'},
    {"--full", 'f'},
    {"-x", 'x'},
    {"--exact", 'x'},
    {"-v", 'v'},
    {"--inverse", 'v'},
    {"-signal", 's', ArgValue::kSeparate},
};

// Options are the leading dash words, each a word of its own; "--" is no
// end of them but one more unsupported word, so a pattern never begins
// with "-".
const ArgSyntax kMatchSyntax{
    .longs = kMatchLongs,
    .clusters = false,
    .permute = false,
    .doubleDash = false,
    .special =
        [](std::string_view word) {
          if (word.empty() || word[0] != '-') return kArgPass;
          for (const LongOption& o : kMatchLongs)
            if (word == o.name) return kArgPass;
          return kOtherDash;
        },
    .missingValue = "",
};

}  // namespace

Result<MatchOptions> parseMatchOptions(const Args& args, bool signalMode) {
  MatchOptions o;
  ArgWalker w(args, kMatchSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'f': o.full = true; break;
      case 'x': o.exact = true; break;
      case 'v': o.inverse = true; break;
      default: {
        bool named = w.id() == 's';
        Result<int> sig = !signalMode ? Error::text("")
                          : named     ? parseSignal(w.value())
                                      : parseSignal(w.text().substr(1));
        // A bad -signal fails without a word.
        if (!sig.ok()) return named ? Error::text("") : w.fail("unsupported option %q");
        o.sig = sig.value;
      }
    }
  }
  if (w.failed()) return w.error();
  std::vector<std::string> rest = w.takeOperands();
  if (rest.size() != 1) return Error::text("expected one pattern");
  o.pattern = rest[0];
  return o;
}

bool patternSelects(const RE2& re, std::string_view text, bool exact) {
  re2::StringPiece in(text.data(), text.size());
  if (!exact) return re.Match(in, 0, in.size(), RE2::UNANCHORED, nullptr, 0);
  // The first match found must be the whole text: a longer alternative
  // that would also cover it does not count.
  re2::StringPiece m;
  return re.Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1) && m.data() == in.data() &&
         m.size() == in.size();
}

int processMatchCommand(std::string_view applet, const Args& args, bool signalMode) {
  Result<MatchOptions> parsed = parseMatchOptions(args, signalMode);
  if (!parsed.ok() && parsed.err.str().empty()) return kMatchUsage;
  if (!parsed.ok()) return reportError(applet, parsed.err, kMatchUsage);
  const MatchOptions& o = parsed.value;
  RE2::Options reOptions;
  reOptions.set_log_errors(false);
  RE2 re(o.pattern, reOptions);
  if (!re.ok()) return reportError(applet, Error::text(re.error()), kMatchUsage);
  Result<std::vector<ProcessInfo>> table = readProcesses({});
  if (!table.ok()) return kMatchUsage;

  const int64_t self = getpid();
  Writer out(1);
  bool selected = false;
  for (const ProcessInfo& p : table.value) {
    if (patternSelects(re, o.full ? p.args : p.comm, o.exact) == o.inverse) continue;
    if (p.pid == self) continue;
    selected = true;
    if (!signalMode) {
      out.printf("%lld\n", static_cast<long long>(p.pid));
    } else if (int err = sendSignal(p.pid, o.sig)) {
      fatalf(applet, "%lld: %s", static_cast<long long>(p.pid), errnoText(err).c_str());
    }
  }
  return finishOutput(applet, out, selected ? 0 : 1, kMatchUsage);
}

int cmdPgrep(Args args) { return processMatchCommand("pgrep", args, false); }
int cmdPkill(Args args) { return processMatchCommand("pkill", args, true); }

bool pidofMatches(const ProcessInfo& p, std::string_view name) {
  if (p.comm == name) return true;
  std::vector<std::string_view> words;
  splitFields(p.args, &words);
  return !words.empty() && baseName(words[0]) == name;
}

namespace {

constexpr int kPidofOption = kArgFirstFreeId;

// pidof has no options: a dash word of two or more bytes before "--" is
// refused wherever it stands, "-" alone is a name.
const ArgSyntax kPidofSyntax{
    .special =
        [](std::string_view word) {
          return word.size() >= 2 && word[0] == '-' && word != "--" ? kPidofOption : kArgPass;
        },
};

Result<std::vector<std::string>> parsePidofNames(const Args& args) {
  ArgWalker w(args, kPidofSyntax);
  if (w.next()) return w.fail("unrecognized option '%s'");
  std::vector<std::string> names = w.takeOperands();
  if (names.empty()) return Error::text("missing program name");
  return names;
}

// The PIDs running name, highest first, on one line; empty for none.
std::string pidofLine(const std::vector<ProcessInfo>& table, std::string_view name) {
  std::string line;
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (!pidofMatches(*it, name)) continue;
    if (!line.empty()) line += ' ';
    line += std::to_string(it->pid);
  }
  if (!line.empty()) line += '\n';
  return line;
}

}  // namespace

int cmdPidof(Args args) {
  Result<std::vector<std::string>> names = parsePidofNames(args);
  if (!names.ok()) return reportError("pidof", names.err);
  Result<std::vector<ProcessInfo>> table = readProcesses({});
  if (!table.ok()) return reportError("pidof", table.err);
  Writer out(1);
  bool found = false;
  for (const std::string& name : names.value) {
    std::string line = pidofLine(table.value, name);
    found = found || !line.empty();
    out.write(line);
  }
  return finishOutput("pidof", out, found ? 0 : 1);
}

}  // namespace kez
