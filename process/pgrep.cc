// pgrep and pkill select processes by a regular expression on their name or
// command line, and print or signal them; pidof prints the processes that
// run a named program.
#include <re2/re2.h>
#include <unistd.h>

#include <string_view>
#include <vector>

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

MatchParse parseMatchOptions(const Args& args, bool signalMode) {
  MatchParse r;
  MatchOptions& o = r.options;
  size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--full") {
      o.full = true;
    } else if (a == "-x" || a == "--exact") {
      o.exact = true;
    } else if (a == "-v" || a == "--inverse") {
      o.inverse = true;
    } else if (a == "-signal" && signalMode) {
      Result<int> sig = i + 1 < args.size() ? parseSignal(args[++i]) : Error::text("");
      if (!sig.ok()) {
        r.status = 2;
        return r;
      }
      o.sig = sig.value;
    } else if (a == "-signal") {
      r.status = 2;
      return r;
    } else {
      Result<int> sig = signalMode ? parseSignal(std::string_view(a).substr(1)) : Error::text("");
      if (!sig.ok()) {
        r.status = 2;
        r.message = "unsupported option " + quote(a);
        return r;
      }
      o.sig = sig.value;
    }
  }
  if (args.size() - i != 1) {
    r.status = 2;
    r.message = "expected one pattern";
    return r;
  }
  o.pattern = args[i];
  return r;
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
  MatchParse parsed = parseMatchOptions(args, signalMode);
  if (parsed.status != 0) {
    if (!parsed.message.empty()) fatalf(applet, "%s", parsed.message.c_str());
    return parsed.status;
  }
  const MatchOptions& o = parsed.options;
  RE2::Options reOptions;
  reOptions.set_log_errors(false);
  RE2 re(o.pattern, reOptions);
  if (!re.ok()) {
    fatalf(applet, "%s", re.error().c_str());
    return 2;
  }
  Result<std::vector<ProcessInfo>> table = readProcesses({});
  if (!table.ok()) return 2;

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
  if (Error e = out.flush()) {
    fatalf(applet, "write error: %s", e.str().c_str());
    return 2;
  }
  return selected ? 0 : 1;
}

int cmdPgrep(Args args) { return processMatchCommand("pgrep", args, false); }
int cmdPkill(Args args) { return processMatchCommand("pkill", args, true); }

bool pidofMatches(const ProcessInfo& p, std::string_view name) {
  if (p.comm == name) return true;
  std::vector<std::string_view> words;
  splitFields(p.args, &words);
  return !words.empty() && baseName(words[0]) == name;
}

int cmdPidof(Args args) {
  for (const std::string& a : args) {
    if (a.size() >= 2 && a[0] == '-') {
      fatalf("pidof", "unrecognized option '%s'", a.c_str());
      return 1;
    }
  }
  if (args.empty()) {
    fatalf("pidof", "missing program name");
    return 1;
  }
  Result<std::vector<ProcessInfo>> table = readProcesses({});
  if (!table.ok()) {
    fatalf("pidof", "%s", table.err.str().c_str());
    return 1;
  }
  Writer out(1);
  bool found = false;
  std::string line;
  for (const std::string& name : args) {
    line.clear();
    for (auto it = table.value.rbegin(); it != table.value.rend(); ++it) {
      if (!pidofMatches(*it, name)) continue;
      if (!line.empty()) line += ' ';
      line += std::to_string(it->pid);
    }
    if (line.empty()) continue;
    found = true;
    line += '\n';
    out.write(line);
  }
  if (Error e = out.flush()) {
    fatalf("pidof", "write error: %s", e.str().c_str());
    return 1;
  }
  return found ? 0 : 1;
}

}  // namespace kez
