// ps: the table of processes from /proc, its columns and its layout, split
// out of the applet for the unit tests.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "frame/output.h"
#include "process/proc_model.h"

namespace kez {

// What happens to a cell wider than its column.
enum class PsFit : int {
  kKeep = 0,  // printed whole, pushing the rest of the line right
  kGrow = 1,  // the column widens to its widest cell
  kCut = 2,   // cut to width - 1 bytes and "+"
};

// The facts of the moment that every cell of one run shares.
struct PsRuntime {
  double uptime = 0;      // seconds since boot
  uint64_t memTotal = 0;  // bytes; 0 when unknown
  struct timespec boot {};
  struct timespec now {};
  int pidWidth = 5;  // the width of PID and PPID
  // Standard output is a terminal: command names and lines, which any user
  // sets for their own processes, are shown through terminalSafe.
  bool terminal = false;

  // The %CPU cell: CPU time over the seconds since the process started, in
  // unsigned integer arithmetic at 100 ticks a second.
  std::string cpuPercent(const ProcessInfo& p) const;
  // The START cell: "09:41" on the day of now, "Mar07" in its year, else
  // the year, in local time.
  std::string startTime(const ProcessInfo& p) const;
};

struct PsColumn {
  std::string_view heading;
  bool right;  // right-aligned cells
  int width;   // the least width; never narrower than the heading
  PsFit fit;
  std::string (*value)(const PsRuntime&, const ProcessInfo&);
};

struct PsColumnKey {
  std::string_view key;
  const PsColumn* column;
};

// The column keys (comm and args share the heading COMMAND).
extern const PsColumnKey psColumns[14];

// The key a column name stands for (the keys themselves and the aliases
// s, state, tt, cmd, command, cputime, %cpu, %mem), or "" for none.
std::string_view psColumnName(std::string_view name);

// The column list of -o: lower-cased, split at commas and blanks (not
// tabs), empty names dropped.
std::vector<std::string> splitPSColumns(std::string_view text);

struct PsOptions {
  bool full = false;  // -f
  bool user = false;  // u
  bool all = false;   // a: processes with a terminal
  bool mine = false;  // x: processes of this user
  PidSet pids;
  std::vector<std::string> columns;  // from -o; empty: a default list

  // Applies one operand written without a dash: BSD letters or a PID list.
  Error parseBSD(std::string_view operand);
  // The processes to print: all of a PID selection, else narrowed by a or
  // by x when exactly one of them is set.
  std::vector<ProcessInfo> filter(std::vector<ProcessInfo> processes) const;
  // The column names to print: -o's, else the default list of the options.
  std::vector<std::string> columnNames() const;
};

Result<PsOptions> parsePsOptions(const Args& args);

// Reads uptime, boot time, MemTotal and the width of PIDs from PROC.
PsRuntime newPSRuntime(std::string_view procRoot = kProcRoot);

// CPU time as M:SS, or H:MM:SS from one hour on.
std::string psCPUTime(const ProcessInfo& p);
// Tenths of a percent: "0.0" to "99.9", whole from 100 on.
std::string psTenths(uint64_t v);

// Appends one line laid out by stop positions, with its newline.
void writePSRow(std::string* line, const std::vector<const PsColumn*>& columns,
                const std::vector<size_t>& widths, const std::vector<std::string>& cells);

// The heading and one line per process, each line one write; the first
// write error. keys are resolved column keys.
Error writePS(Writer& out, const std::vector<ProcessInfo>& processes,
              const std::vector<std::string_view>& keys, const PsRuntime& runtime);

}  // namespace kez
