// The small process applets over the process model: kill, free, pgrep,
// pkill and pidof. The pieces that decide what they print or whom they
// signal are here, apart from their handlers, so that tests and fuzzing can
// drive them without a running system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "process/proc_model.h"

namespace re2 {
class RE2;
}

namespace kez {

// Sends sig to pid (a negative pid addresses a process group) and returns
// the error number, 0 on success. A number that is no pid_t is ESRCH: it
// names no process, and handing it on cut to 32 bits would name another.
int sendSignal(int64_t pid, int sig);

// What kill's arguments ask for: send sig to the operands, or (list) list or
// translate signal names.
struct KillOptions {
  int sig = 15;
  bool list = false;
  std::vector<std::string> operands;
};
// Errors: "-s requires a signal", the signal parser's, and "invalid signal
// %q" for a first operand of a dash and a number above 127 that follows
// neither "--" nor a signal.
Result<KillOptions> parseKillOptions(const Args& args);

// free's unit (bytes per printed number) or, when human, sizes as text.
struct FreeOptions {
  bool human = false;
  uint64_t unit = 1024;
};
// The error is "invalid option %q"; "--" ends the options, and free takes
// no operands.
Result<FreeOptions> parseFreeOptions(const Args& args);

// The three lines free prints for these counters.
std::string freeReport(const MemoryCounters& counters, const FreeOptions& options);
// The same for the counters of PROC/meminfo; the error is readMeminfo's.
Result<std::string> freeText(const FreeOptions& options, std::string_view procRoot = kProcRoot);

// A size in powers of 1024 with B, Ki, Mi, ... Ei: whole below one unit's 10
// ("512B", "15Gi"), else with one decimal ("1.5Gi", "10.0Gi").
std::string scaleMemory(uint64_t bytes);

// The selection of pgrep and pkill.
struct MatchOptions {
  bool full = false;     // the command line instead of the name
  bool exact = false;    // the leftmost-first match must cover the text
  bool inverse = false;  // select what does not match
  int sig = 15;
  std::string pattern;
};
// The errors are "unsupported option %q", "expected one pattern" and, for
// a bad -signal, one with an empty text: nothing is printed. pgrep and pkill
// fail on any of them with kMatchUsage.
Result<MatchOptions> parseMatchOptions(const Args& args, bool signalMode);
inline constexpr int kMatchUsage = 2;

// Whether the pattern selects text: anywhere in it, or with exact when its
// leftmost-first match is the whole text.
bool patternSelects(const re2::RE2& re, std::string_view text, bool exact);

// pgrep (signal mode off) and pkill (on) under the applet's name.
int processMatchCommand(std::string_view applet, const Args& args, bool signalMode);

// Whether pidof counts p as running name: its command name is name, or
// else the last path element of the first word of its command line is.
bool pidofMatches(const ProcessInfo& p, std::string_view name);

}  // namespace kez
