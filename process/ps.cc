// ps: one line per process under a heading line. Every cell is rendered
// before the first line is printed, so that a column can widen to its
// widest cell; each line then goes out in one write.
#include "process/ps.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/quote.h"
#include "frame/terminal.h"
#include "frame/unicode.h"
#include "process/process_applets.h"

namespace kez {

// extern gives the text external linkage, which a const at namespace scope does not have by
// default.
extern const char kPsHelp[] =
    "Usage: ps [OPTION]... [BSD OPTIONS] [PID]...\n"
    "Display processes by reading /proc. All processes are shown by default.\n"
    "\n"
    "Options:\n"
    "  -e/-A     show all processes (default)\n"
    "  -f        full output\n"
    "  -p LIST   restrict output to comma-separated PIDs\n"
    "  -o LIST   columns: pid,ppid,uid,user,stat,tty,vsz,rss,%cpu,%mem,\n"
    "            start,time,comm,args\n"
    "  --help    show this help\n"
    "\n"
    "BSD options are written without a dash, and several may share one word:\n"
    "  a         processes that have a controlling terminal\n"
    "  x         processes belonging to the current user\n"
    "  u         user-oriented format, as in \"ps aux\"\n"
    "  A         every process\n"
    "  w         wide output; command lines are never truncated here";

namespace {

// Clock ticks from /proc are taken at 100 a second, without asking the system.
constexpr uint64_t kTicksPerSecond = 100;

// The whole seconds of an uptime; what is no time at all (negative, not a
// number) counts as 0 and a value beyond the range as its largest value.
uint64_t wholeSeconds(double seconds) {
  // Written as a negation because comparisons with NaN are false: NaN and negative values leave
  // here, before a cast that would be undefined for them.
  if (!(seconds >= 1)) return 0;
  // As a double this constant rounds to 2^64, the first value that does not fit, so whatever
  // passes can be cast.
  if (seconds >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(seconds);
}

// Rounds up: 1025 bytes are 2 KiB, 1024 are 1, and 0 stays 0.
std::string kib(uint64_t bytes) { return std::to_string((bytes + 1023) / 1024); }

// The suffixes follow the state in a fixed order. A locked session leader with nice -5, two
// threads and the foreground of its terminal reads "S<Lsl+".
std::string statText(const ProcessInfo& p) {
  std::string s = p.state;
  if (p.nice < 0) s += '<';
  if (p.nice > 0) s += 'N';
  if (p.locked) s += 'L';
  if (p.session == p.pid) s += 's';
  if (p.threads > 1) s += 'l';
  // The terminal is checked first, since a process without one cannot be in its foreground,
  // whatever the two group numbers say.
  if (p.tty != 0 && p.tpgid == p.pgrp) s += '+';
  return s;
}

// The cell functions share one signature so that the column constants below can hold them as plain
// function pointers; those that need nothing from the run leave its parameter unnamed.
std::string cellPid(const PsRuntime&, const ProcessInfo& p) { return std::to_string(p.pid); }
std::string cellPpid(const PsRuntime&, const ProcessInfo& p) { return std::to_string(p.ppid); }
std::string cellUid(const PsRuntime&, const ProcessInfo& p) { return std::to_string(p.uid); }
std::string cellUser(const PsRuntime&, const ProcessInfo& p) { return p.user; }
std::string cellStat(const PsRuntime&, const ProcessInfo& p) { return statText(p); }
std::string cellVsz(const PsRuntime&, const ProcessInfo& p) { return kib(p.vsz); }
std::string cellRss(const PsRuntime&, const ProcessInfo& p) { return kib(p.rss); }
std::string cellPcpu(const PsRuntime& rt, const ProcessInfo& p) { return rt.cpuPercent(p); }
std::string cellPmem(const PsRuntime& rt, const ProcessInfo& p) {
  // An unknown total must not reach the division below.
  if (rt.memTotal == 0) return "0.0";
  // Works in tenths of a percent: a process holding a quarter of memory gives 250, shown as
  // "25.0".
  return psTenths(p.rss * 1000 / rt.memTotal);
}
std::string cellTty(const PsRuntime&, const ProcessInfo& p) { return ttyName(p.tty); }
std::string cellStart(const PsRuntime& rt, const ProcessInfo& p) { return rt.startTime(p); }
std::string cellTime(const PsRuntime&, const ProcessInfo& p) { return psCPUTime(p); }
std::string cellComm(const PsRuntime& rt, const ProcessInfo& p) {
  // The replacement happens before writePS measures the cell, so the column width fits what is
  // really printed. Pipes and files get the bytes unchanged.
  return rt.terminal ? terminalSafe(p.comm) : p.comm;
}
std::string cellArgs(const PsRuntime& rt, const ProcessInfo& p) {
  return rt.terminal ? terminalSafe(p.args) : p.args;
}

// PID and PPID take the run's PID width instead of the width stored here.
constexpr PsColumn kPidColumn{"PID", true, 5, PsFit::kGrow, cellPid};
constexpr PsColumn kPpidColumn{"PPID", true, 5, PsFit::kGrow, cellPpid};
constexpr PsColumn kUidColumn{"UID", true, 5, PsFit::kGrow, cellUid};
// A name over 8 bytes is shortened here instead of moving the rest of the line: "ninebytes"
// becomes "ninebyt+".
constexpr PsColumn kUserColumn{"USER", false, 8, PsFit::kCut, cellUser};
constexpr PsColumn kStatColumn{"STAT", false, 4, PsFit::kKeep, cellStat};
constexpr PsColumn kVszColumn{"VSZ", true, 6, PsFit::kKeep, cellVsz};
constexpr PsColumn kRssColumn{"RSS", true, 5, PsFit::kKeep, cellRss};
constexpr PsColumn kPcpuColumn{"%CPU", true, 4, PsFit::kKeep, cellPcpu};
constexpr PsColumn kPmemColumn{"%MEM", true, 4, PsFit::kKeep, cellPmem};
constexpr PsColumn kTtyColumn{"TTY", false, 8, PsFit::kKeep, cellTty};
constexpr PsColumn kStartColumn{"START", true, 5, PsFit::kKeep, cellStart};
constexpr PsColumn kTimeColumn{"TIME", true, 6, PsFit::kKeep, cellTime};
// The stored width of 0 leaves the heading's 7 bytes as the least width; longer cells widen the
// column from there.
constexpr PsColumn kCommColumn{"COMMAND", false, 0, PsFit::kGrow, cellComm};
constexpr PsColumn kArgsColumn{"COMMAND", false, 0, PsFit::kGrow, cellArgs};

// Knows the keys but not their aliases, and gives nullptr for anything else. writePS uses the
// result unchecked, so names have to pass through psColumnName first.
const PsColumn* findColumn(std::string_view key) {
  for (const PsColumnKey& c : psColumns)
    if (c.key == key) return c.column;
  return nullptr;
}

// The entries view string literals, so data() ends in a zero byte and can be printed with %s in
// startTime.
constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Keys are string literals and columns are constants of static storage, so views and pointers
// taken from this table stay valid for the whole run.
extern constexpr PsColumnKey psColumns[14] = {
    {"pid", &kPidColumn},   {"ppid", &kPpidColumn},   {"uid", &kUidColumn},
    {"user", &kUserColumn}, {"stat", &kStatColumn},   {"vsz", &kVszColumn},
    {"rss", &kRssColumn},   {"pcpu", &kPcpuColumn},   {"pmem", &kPmemColumn},
    {"tty", &kTtyColumn},   {"start", &kStartColumn}, {"time", &kTimeColumn},
    {"comm", &kCommColumn}, {"args", &kArgsColumn},
};

// The match is exact: "PID" finds nothing, and it is splitPSColumns that lowers the case
// beforehand. The result views static text, never the argument, so it may outlive the name it was
// looked up for.
std::string_view psColumnName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"s", "stat"},       {"state", "stat"},   {"tt", "tty"},    {"cmd", "args"},
      {"command", "args"}, {"cputime", "time"}, {"%cpu", "pcpu"}, {"%mem", "pmem"},
  };
  for (const auto& [alias, key] : kAliases)
    if (alias == name) return key;
  for (const PsColumnKey& c : psColumns)
    if (c.key == name) return c.key;
  return {};
}

std::vector<std::string> splitPSColumns(std::string_view text) {
  std::string lower = toLowerString(text);
  std::vector<std::string> names;
  size_t start = 0;
  // Runs one step past the last byte, so that the end of the text closes the last name just as a
  // comma would.
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != ',' && lower[i] != ' ') continue;
    // Two separators in a row leave start equal to i and add nothing: "PID,,Comm" gives "pid" and
    // "comm".
    if (i > start) names.push_back(lower.substr(start, i - start));
    start = i + 1;
  }
  return names;
}

// Cuts off instead of rounding: 999 is "99.9" and 1234 is "123". Below 1000 both parts fit an int
// easily.
std::string psTenths(uint64_t v) {
  if (v >= 1000) return std::to_string(v / 10);
  return strf("%d.%d", static_cast<int>(v / 10), static_cast<int>(v % 10));
}

std::string psCPUTime(const ProcessInfo& p) {
  // There are 6000 ticks in a minute and 360000 in an hour. A sum of 372500 ticks is 1 hour, 62 %
  // 60 = 2 minutes and 3725 % 60 = 5 seconds: "1:02:05".
  uint64_t t = p.utime + p.stime;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (t < 3600 * kTicksPerSecond)
    return strf("%llu:%02llu", u(t / 6000), u(t / kTicksPerSecond % 60));
  return strf("%llu:%02llu:%02llu", u(t / 360000), u(t / 6000 % 60), u(t / kTicksPerSecond % 60));
}

std::string PsRuntime::cpuPercent(const ProcessInfo& p) const {
  uint64_t up = wholeSeconds(uptime);
  uint64_t started = p.startTicks / kTicksPerSecond;
  // A process that started in the current second would divide by zero below, and one that seems to
  // start later would wrap the unsigned difference.
  if (started >= up) return "0.0";
  // The factor 1000 gives tenths of a percent. 25000 ticks over 100 seconds are 250 CPU seconds,
  // so the value is 2500 and the cell "250".
  return psTenths((p.utime + p.stime) * 1000 / kTicksPerSecond / (up - started));
}

std::string PsRuntime::startTime(const ProcessInfo& p) const {
  uint64_t after = p.startTicks / kTicksPerSecond;
  time_t start;
  struct tm s, n;
  // The order matters: the addition sets start before localtime_r reads it. localtime_r returns
  // null when the year does not fit struct tm, which is how an absurd tick count ends as "?".
  if (after > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(boot.tv_sec, static_cast<int64_t>(after), &start) ||
      localtime_r(&start, &s) == nullptr || localtime_r(&now.tv_sec, &n) == nullptr)
    return "?";
  // The day of the year alone would also match the same day of another year.
  if (s.tm_year == n.tm_year && s.tm_yday == n.tm_yday)
    return strf("%02d:%02d", s.tm_hour, s.tm_min);
  if (s.tm_year == n.tm_year) return strf("%s%02d", kMonths[s.tm_mon].data(), s.tm_mday);
  // Widened before the addition, so that a year near the limit of int cannot overflow.
  return strf("%lld", static_cast<long long>(s.tm_year) + 1900);
}

// Reports no errors: whatever cannot be read or parsed keeps the default of PsRuntime, so ps still
// prints with an uptime of 0, an unknown memory size or PID columns 5 wide.
PsRuntime newPSRuntime(std::string_view procRoot) {
  PsRuntime rt;
  std::string root(procRoot);
  clock_gettime(CLOCK_REALTIME, &rt.now);

  constexpr size_t kSmallFile = 1 << 20;
  std::vector<std::string_view> fields;
  Result<std::string> up = readSmallFile(root + "/uptime", kSmallFile);
  // The fields are views into up.value, which therefore has to stay alive while they are used.
  splitFields(up.value, &fields);
  if (up.ok() && !fields.empty()) {
    std::string_view f = fields[0];
    // from_chars does not accept a leading plus sign.
    if (f.starts_with('+')) f.remove_prefix(1);
    double v;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // The number must fill the whole field; "100x" leaves the uptime at 0. Spellings of infinity
    // and NaN do pass, which is why the arithmetic below asks isfinite.
    if (ec == std::errc() && end == f.data() + f.size()) rt.uptime = v;
  }

  // The boot time: now less the uptime, unless the kernel's own count of
  // seconds is there. An uptime beyond any real one is kept within a range
  // where the arithmetic stays exact.
  double ago = std::isfinite(rt.uptime) ? std::clamp(rt.uptime, -1e11, 1e11) : 0;
  // floor keeps the fraction from being negative even for a negative uptime. An uptime of 100.25
  // splits into 100 seconds and 250000000 nanoseconds.
  double whole = std::floor(ago);
  long nanos = std::lround((ago - whole) * 1e9);
  rt.boot.tv_sec = rt.now.tv_sec - static_cast<time_t>(whole);
  rt.boot.tv_nsec = rt.now.tv_nsec - nanos;
  // Borrows a second when the nanoseconds run below zero: 100000000 less 250000000 becomes
  // 850000000 with one second fewer.
  while (rt.boot.tv_nsec < 0) {
    rt.boot.tv_nsec += 1000000000;
    --rt.boot.tv_sec;
  }
  if (Result<Input> stat = openInput(root + "/stat"); stat.ok()) {
    LineScanner sc = newLineScanner(stat.value);
    std::string_view line;
    while (sc.next(&line)) {
      // The blank in the prefix keeps longer names that begin with btime from matching.
      if (!line.starts_with("btime ")) continue;
      int64_t secs;
      // A number that does not parse leaves the estimate from the uptime in place, and the search
      // ends at this line either way.
      if (parseInt64(trimSpace(line.substr(6)), &secs)) rt.boot = {static_cast<time_t>(secs), 0};
      break;
    }
  }

  if (Result<MemoryCounters> mem = readMeminfo(root); mem.ok()) {
    auto it = mem.value.find("MemTotal");
    if (it != mem.value.end()) rt.memTotal = it->second;
  }

  Result<std::string> pidMax = readSmallFile(root + "/sys/kernel/pid_max", kSmallFile);
  if (pidMax.ok()) {
    size_t len = trimSpace(pidMax.value).size();
    // The column has to hold the longest PID: a pid_max of 4194304 has 7 digits and widens it to
    // 7, while 32768 keeps the default of 5.
    if (len > 5) rt.pidWidth = static_cast<int>(std::min<size_t>(len, kSmallFile));
  }
  return rt;
}

Error PsOptions::parseBSD(std::string_view operand) {
  if (operand.empty()) return {};
  // A word of digits and commas alone is a PID list, so "," comes here too and fails as one. The
  // PIDs join those already in the set.
  if (operand.find_first_not_of("0123456789,") == std::string_view::npos) {
    if (parsePIDList(operand, &pids)) return Error::text("invalid PID list");
    return {};
  }
  for (char c : operand) {
    switch (c) {
      // Setting both flags makes filter keep everything, as with neither set, but columnNames
      // still picks the list with a TTY column.
      case 'A': all = mine = true; break;
      case 'a': all = true; break;
      case 'u': user = true; break;
      case 'x': mine = true; break;
      case 'w': break;  // lines are never cut anyway
      default: return Error::text("unsupported operand " + quote(operand));
    }
  }
  return {};
}

std::vector<ProcessInfo> PsOptions::filter(std::vector<ProcessInfo> processes) const {
  // With a PID list the table was already narrowed when it was read. Equal flags mean neither or
  // both of a and x, and in both cases nothing is dropped.
  if (!pids.empty() || all == mine) return processes;
  uint32_t me = static_cast<uint32_t>(geteuid());
  std::erase_if(processes, [&](const ProcessInfo& p) { return all ? p.tty == 0 : p.uid != me; });
  return processes;
}

std::vector<std::string> PsOptions::columnNames() const {
  // Tested first, so -o beats the format options, then u beats -f. An -o list without a single
  // name, such as ",", is empty and falls through to the defaults.
  if (!columns.empty()) return columns;
  if (user)
    return {"user", "pid", "pcpu", "pmem", "vsz", "rss", "tty", "stat", "start", "time", "args"};
  if (full) return {"user", "pid", "ppid", "vsz", "rss", "stat", "args"};
  if (all || mine) return {"pid", "tty", "stat", "time", "args"};
  return {"pid", "stat", "args"};
}

namespace {

// -p and -o stand here as whole words and not among the letters, so "-pf" is a cluster with the
// unknown letter p, not -p with the value "f".
constexpr LongOption kPsLongs[] = {
    {"-p", 'p', ArgValue::kSeparate, "invalid PID list"},
    {"--pid", 'p', ArgValue::kRequired, "invalid PID list"},
    {"-o", 'o', ArgValue::kSeparate, "-o requires an argument"},
    {"--format", 'o', ArgValue::kRequired, "-o requires an argument"},
};

// Every dash word but -p, -o and "--" is a cluster of letters; unknown long
// words are such clusters too, whose first letter is the second dash.
// Operands come in place, so that the first bad word is the one reported.
// "--" is a cluster like any other, and its second dash is no letter.
const ArgSyntax kPsSyntax{
    .letters = "Aef",
    .longs = kPsLongs,
    .doubleDash = false,
    .operandsInline = true,
    .invalidWord = "invalid option -- '-'",
};

}  // namespace

Result<PsOptions> parsePsOptions(const Args& args) {
  PsOptions o;
  ArgWalker w(args, kPsSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'p':
        // Repeated PID lists add up, whereas a repeated -o replaces the columns of the one before.
        if (parsePIDList(w.value(), &o.pids)) return Error::text("invalid PID list");
        break;
      case 'o': o.columns = splitPSColumns(w.value()); break;
      case 'f': o.full = true; break;
      case kArgOperand:
        if (Error e = o.parseBSD(w.value())) return e;
        break;
      default: break;  // -A and -e: every process is shown anyway
    }
  }
  // The loop ends both at the last argument and at a bad one; this tells the two apart.
  if (w.failed()) return w.error();
  for (const std::string& operand : w.takeOperands()) {  // those after "--"
    if (Error e = o.parseBSD(operand)) return e;
  }
  return o;
}

void writePSRow(std::string* line, const std::vector<const PsColumn*>& columns,
                const std::vector<size_t>& widths, const std::vector<std::string>& cells) {
  size_t begin = line->size();
  size_t stop = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The stop is the position where column i should end, counted from where this row began.
    // Widths of 3 and 3 give stops at 3 and 7.
    stop += widths[i] + (i > 0 ? 1 : 0);
    const std::string& cell = cells[i];
    size_t used = line->size() - begin;
    if (columns[i]->right) {
      // Padding aims at the stop, not at a fixed cell width, so a column can absorb the excess of
      // an earlier one: after "12345", the cell "6" gets one blank and still ends at 7. The
      // comparison keeps the unsigned subtraction from wrapping.
      size_t pad = stop > used + cell.size() ? stop - used - cell.size() : 0;
      if (i > 0 && pad == 0) pad = 1;
      line->append(pad, ' ');
      *line += cell;
    } else {
      if (i > 0) *line += ' ';
      *line += cell;
      used = line->size() - begin;
      // The last column gets no padding, so a left-aligned one ends in no run of blanks.
      if (i + 1 < columns.size() && used < stop) line->append(stop - used, ' ');
    }
  }
  *line += '\n';
}

Error writePS(Writer& out, const std::vector<ProcessInfo>& processes,
              const std::vector<std::string_view>& keys, const PsRuntime& runtime) {
  std::vector<const PsColumn*> columns;
  std::vector<size_t> widths;
  std::vector<std::string> headings;
  for (std::string_view key : keys) {
    const PsColumn* c = findColumn(key);
    // The column is used without a check for null, so an unresolved key must not get this far.
    int width = (key == "pid" || key == "ppid") ? runtime.pidWidth : c->width;
    columns.push_back(c);
    // A negative width is raised to 0 before the cast, which would turn it into a huge size.
    widths.push_back(std::max(static_cast<size_t>(std::max(width, 0)), c->heading.size()));
    headings.emplace_back(c->heading);
  }

  std::vector<std::vector<std::string>> rows(processes.size());
  for (size_t r = 0; r < processes.size(); ++r) {
    rows[r].reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string cell = columns[i]->value(runtime, processes[r]);
      if (columns[i]->fit == PsFit::kGrow) {
        widths[i] = std::max(widths[i], cell.size());
      } else if (columns[i]->fit == PsFit::kCut && cell.size() > widths[i] && widths[i] > 0) {
        // The test for a width above 0 protects this subtraction. The cut counts bytes, and the
        // plus sign brings the cell back to exactly the column width.
        cell.resize(widths[i] - 1);
        cell += '+';
      }
      rows[r].push_back(std::move(cell));
    }
  }

  std::string line;
  writePSRow(&line, columns, widths, headings);
  out.write(line);
  for (const std::vector<std::string>& cells : rows) {
    // After a failed write no further row is laid out or sent; the error is returned below.
    if (out.err()) break;
    line.clear();
    writePSRow(&line, columns, widths, cells);
    out.write(line);
  }
  return out.err();
}

namespace {

constexpr char kApplet[] = "ps";

// The column keys of the names; the error names the first unknown one.
Result<std::vector<std::string_view>> psColumnKeys(const std::vector<std::string>& names) {
  std::vector<std::string_view> keys;
  for (const std::string& name : names) {
    std::string_view key = psColumnName(name);
    // The name shown is already in lower case, since splitPSColumns changed it: "FOO" is reported
    // as "foo".
    if (key.empty()) return Error::text("unknown output column " + quote(name));
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

int cmdPs(Args args) {
  Result<PsOptions> parsed = parsePsOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const PsOptions& o = parsed.value;
  // The list of names is a temporary that is gone after this line; the keys survive because they
  // view the static column tables. Checking them here reports a bad column before /proc is read.
  Result<std::vector<std::string_view>> keys = psColumnKeys(o.columnNames());
  if (!keys.ok()) return reportError(kApplet, keys.err);
  Result<std::vector<ProcessInfo>> table = readProcesses(o.pids);
  if (!table.ok()) return reportError(kApplet, table.err);
  std::vector<ProcessInfo> shown = o.filter(std::move(table.value));
  Writer out(1, 0);
  // Taken after the process table, so that the uptime is not older than the processes it is
  // compared with.
  PsRuntime runtime = newPSRuntime();
  // newPSRuntime leaves this flag false, so it has to be set before writePS renders the names.
  runtime.terminal = isTerminal(1);
  if (Error e = writePS(out, shown, keys.value, runtime))
    return reportError(kApplet, writeError(e));
  return 0;
}

}  // namespace kez
