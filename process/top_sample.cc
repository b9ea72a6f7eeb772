// top's sampler. A reading takes the files in a fixed order; the ones that
// only decorate the report (load, memory, users) fail silently, the ones
// the report cannot do without (uptime, CPU counters, the table) fail it.
#include "process/top_sample.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "frame/lines.h"
#include "frame/numbers.h"
#include "frame/unicode.h"

namespace kez {

namespace {

// The qualified call is needed because this one-argument overload hides the outer function inside
// the unnamed namespace. The results are views into s, so the text must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  kez::splitFields(s, &out);
  return out;
}

std::string procFile(std::string_view root, std::string_view name) {
  std::string p(root);
  p.append("/").append(name);
  return p;
}

int64_t toNs(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The limit is compared before adding, since max - b can't wrap. With a = max - 1 and b = 5 the
// result is max rather than 3.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// A missing name and a counter of zero look the same to the caller.
uint64_t counter(const MemoryCounters& c, std::string_view name) {
  auto it = c.find(name);
  return it == c.end() ? 0 : it->second;
}

// Needs only operator<, so one template serves numbers and strings.
template <class T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Only the padding at the end goes; a NUL between other characters stays.
std::string_view trimTrailingNuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

}  // namespace

// Both clocks are read because sample() measures intervals on the monotonic one, which setting the
// wall clock doesn't move.
TopInstant topSystemClock() {
  timespec wall{}, mono{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return {toNs(wall), toNs(mono)};
}

uint64_t TopCPUTime::total() const {
  return user + nice + system + idle + iowait + irq + softirq + steal;
}

// Expects the fields after the cpu label, in the order of slots. A shorter line leaves the
// remaining counters at their initial values, and fields past the eighth are ignored.
Result<TopCPUTime> parseTopCPUTimes(const std::vector<std::string_view>& fields) {
  TopCPUTime t;
  uint64_t* slots[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                       &t.iowait, &t.irq,  &t.softirq, &t.steal};
  for (size_t i = 0; i < fields.size() && i < 8; ++i) {
    if (!parseUint64(fields[i], slots[i])) return Error::text("invalid /proc/stat CPU counter");
  }
  return t;
}

// The line labelled "cpu" is required and fills the total; "cpu0", "cpu1" and so on append to
// cores. A core's index is therefore its position among those lines: if the file lists only cpu0
// and cpu2, the latter lands at index 1.
Result<TopCPUStats> parseTopCPUStats(std::string_view text) {
  TopCPUStats stats;
  bool sawAll = false;
  Error err;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f = splitFields(line);
    if (f.size() < 2 || !f[0].starts_with("cpu")) return true;
    int64_t number;
    bool all = f[0] == "cpu";
    // Labels that merely begin with cpu, without a number after it, are skipped rather than
    // treated as errors.
    if (!all && !parseInt64(f[0].substr(3), &number)) return true;
    Result<TopCPUTime> t = parseTopCPUTimes(std::vector<std::string_view>(f.begin() + 1, f.end()));
    if (!t.ok()) {
      // The lambda can't return from the outer function, so it stores the error and ends the line
      // loop with false.
      err = t.err;
      return false;
    }
    if (all) {
      stats.all = t.value;
      sawAll = true;
    } else {
      stats.cores.push_back(t.value);
    }
    return true;
  });
  if (err) return err;
  if (!sawAll) return Error::text("invalid /proc/stat CPU data");
  return stats;
}

Result<TopCPUStats> readTopCPUStats(std::string_view procRoot) {
  std::string buf;
  std::string_view text;
  std::string path(procRoot);
  path.append("/stat");
  if (Error e = readWholeFile(path, &buf, &text)) return e;
  return parseTopCPUStats(text);
}

// Turns counters into shares of the time between two readings, or of the counters' whole run when
// there is no earlier one. If user rises from 100 to 130 and idle from 200 to 270, with the rest
// unchanged, the shares are 30 and 70.
TopCPUUsage topCPUPercentages(const TopCPUTime& current, bool hasPrevious,
                              const TopCPUTime& previous) {
  const uint64_t cur[] = {current.user,   current.nice, current.system,  current.idle,
                          current.iowait, current.irq,  current.softirq, current.steal};
  const uint64_t prev[] = {previous.user,   previous.nice, previous.system,  previous.idle,
                           previous.iowait, previous.irq,  previous.softirq, previous.steal};
  uint64_t v[8];
  for (int i = 0; i < 8; ++i) {
    // A counter that went backwards would wrap to a huge unsigned difference and swamp the other
    // shares, so the whole result is left empty.
    if (hasPrevious && cur[i] < prev[i]) return {};
    v[i] = hasPrevious ? cur[i] - prev[i] : cur[i];
  }
  // Summed in floating point: counters near the top of the range would wrap
  // a 64-bit total and give shares above 100.
  double total = 0;
  for (uint64_t x : v) total += static_cast<double>(x);
  // Two readings with equal counters leave nothing to divide by.
  if (total == 0) return {};
  double p[8];
  for (int i = 0; i < 8; ++i) p[i] = static_cast<double>(v[i]) * 100 / total;
  return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
}

TopMemory topMemoryFromMeminfo(const MemoryCounters& c) {
  TopMemory m;
  m.total = counter(c, "MemTotal");
  m.free = counter(c, "MemFree");
  m.available = counter(c, "MemAvailable");
  m.swapTotal = counter(c, "SwapTotal");
  m.swapFree = counter(c, "SwapFree");
  m.buffCache = saturatingAdd(saturatingAdd(counter(c, "Buffers"), counter(c, "Cached")),
                              counter(c, "SReclaimable"));
  // The kernel's own estimate of available memory is preferred: total 1000 and available 600 give
  // 400 used. Without it, free 200 and buffCache 300 give 500. Each subtraction is guarded first,
  // and figures that fit neither branch leave used at its initial value.
  if (m.available != 0 && m.total >= m.available) {
    m.used = m.total - m.available;
  } else if (m.free <= m.total && m.buffCache <= m.total - m.free) {
    m.used = m.total - m.free - m.buffCache;
  }
  m.swapUsed = m.swapTotal >= m.swapFree ? m.swapTotal - m.swapFree : 0;
  return m;
}

// Counts the fixed-size records whose type is 7 and whose two text fields, at bytes 40 and 44,
// both hold something besides padding. A partial record at the end is ignored: 800 bytes hold two
// records and 32 spare bytes.
int64_t countTopUtmpEntries(std::string_view records) {
  constexpr size_t kRecord = 384;
  int64_t n = 0;
  // The unsigned subtraction can't wrap, because off advances only when a full record remained.
  for (size_t off = 0; records.size() - off >= kRecord; off += kRecord) {
    const char* r = records.data() + off;
    int16_t type;
    // Copying the bytes avoids reading a 16-bit value through a char pointer that may not be
    // aligned for it.
    std::memcpy(&type, r, sizeof type);
    if (type == 7 && !trimTrailingNuls(std::string_view(r + 40, 4)).empty() &&
        !trimTrailingNuls(std::string_view(r + 44, 32)).empty())
      ++n;
  }
  return n;
}

// The first readable file settles the count, even when it gives zero; later paths are only tried
// after a failed read.
int64_t topUserCount(const std::vector<std::string>& utmpPaths) {
  std::string buf;
  std::string_view text;
  for (const std::string& path : utmpPaths)
    if (readWholeFile(path, &buf, &text).ok()) return countTopUtmpEntries(text);
  return 0;
}

// One buffer serves the direct reads, so fields split from one file are used or copied before the
// next read replaces them.
Result<TopSnapshot> readTopSnapshot(const TopOptions& options, const TopSources& sources) {
  TopSnapshot s;
  std::string buf;
  std::string_view text;
  const std::string& root = sources.procRoot;
  if (Error e = readWholeFile(procFile(root, "uptime"), &buf, &text)) return e;
  std::vector<std::string_view> f = splitFields(text);
  // The test below is written as !(up >= 0) so that NaN is refused along with negative values.
  double up;
  // The kernel writes plain decimals; anything else is not its file.
  if (f.empty() || !parseFloatText(f[0], &up) || !(up >= 0))
    return Error::text("invalid /proc/uptime");
  s.uptime = up;
  s.at = sources.clock();
  // The placeholders go in first, so an unreadable file leaves three question marks and a short
  // one leaves them only in the missing places.
  for (std::string& l : s.load) l.assign(1, '?');
  if (readWholeFile(procFile(root, "loadavg"), &buf, &text).ok()) {
    f = splitFields(text);
    for (size_t i = 0; i < 3 && i < f.size(); ++i) s.load[i] = std::string(f[i]);
  }
  Result<TopCPUStats> cpu = readTopCPUStats(root);
  if (!cpu.ok()) return cpu.err;
  s.cpu = std::move(cpu.value);
  Result<MemoryCounters> mem = readMeminfo(root);
  if (mem.ok()) s.mem = topMemoryFromMeminfo(mem.value);
  s.users = topUserCount(sources.utmpPaths);
  Result<std::vector<ProcessInfo>> procs = readTopProcesses(options, root);
  if (!procs.ok()) return procs.err;
  s.processes = std::move(procs.value);
  return s;
}

// The name in parentheses may itself contain spaces or parentheses, so it runs from the first "("
// to the last ") ". For "7 (a) b) S 1" the name is "a) b" and the fields start at S. The record is
// changed only after the checks pass, so an error leaves it as it was.
Error applyTopThreadStat(std::string_view text, ProcessInfo* p) {
  size_t open = text.find('(');
  size_t close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return Error::text("invalid task stat data");
  std::vector<std::string_view> f = splitFields(text.substr(close + 2));
  // f[0] is stat 3.
  if (f.size() < 22) return Error::text("short task stat data");
  // Callers give the field's number in the stat line, counted from 1; number 14 is therefore
  // f[11]. The size check above keeps these indexes in range. A value that doesn't parse becomes 0
  // instead of failing the thread.
  auto i64 = [&](int stat) {
    int64_t v;
    return parseInt64(f[static_cast<size_t>(stat - 3)], &v) ? v : 0;
  };
  auto u64 = [&](int stat) {
    uint64_t v;
    return parseUint64(f[static_cast<size_t>(stat - 3)], &v) ? v : 0;
  };
  p->comm = std::string(text.substr(open + 1, close - open - 1));
  p->state = std::string(f[0]);
  p->ppid = i64(4);
  p->utime = u64(14);
  p->stime = u64(15);
  p->cutime = u64(16);
  p->cstime = u64(17);
  p->priority = i64(18);
  p->nice = i64(19);
  p->threads = i64(20);
  p->startTicks = u64(22);
  return {};
}

Result<ProcessInfo> readTopThread(int64_t threadID, const ProcessInfo& process,
                                  std::string_view procRoot) {
  std::string path(procRoot);
  path.append("/").append(std::to_string(process.pid)).append("/task/");
  path.append(std::to_string(threadID)).append("/stat");
  std::string buf;
  std::string_view text;
  if (Error e = readWholeFile(path, &buf, &text)) return e;
  // Starting from the process's record gives the thread whatever its own stat file doesn't supply,
  // such as user IDs, memory figures and arguments.
  ProcessInfo t = process;
  t.pid = threadID;
  if (Error e = applyTopThreadStat(text, &t)) return e;
  return t;
}

// Takes the rows by value so callers can move them in and get them back without copying. A null
// filter keeps everything.
std::vector<ProcessInfo> filterTopProcesses(std::vector<ProcessInfo> processes,
                                            const TopOptions& options) {
  if (!options.user) return processes;
  std::erase_if(processes, [&](const ProcessInfo& p) { return !options.user->matches(p); });
  return processes;
}

Result<std::vector<ProcessInfo>> readTopProcesses(const TopOptions& options,
                                                  std::string_view procRoot) {
  // A named constant rather than a temporary lets the conditional below pick one of two existing
  // sets without copying either.
  static const PidSet kAll;
  Result<std::vector<ProcessInfo>> table =
      readProcesses(options.pidsGiven ? options.pids : kAll, procRoot);
  if (!table.ok()) return table.err;
  if (!options.threads) return filterTopProcesses(std::move(table.value), options);
  std::vector<ProcessInfo> rows;
  for (const ProcessInfo& p : table.value) {
    std::string dir(procRoot);
    dir.append("/").append(std::to_string(p.pid)).append("/task");
    DIR* d = opendir(dir.c_str());
    // If the task directory can't be opened, perhaps because the process has just ended, its row
    // from the table is kept instead of being lost.
    if (d == nullptr) {
      rows.push_back(p);
      continue;
    }
    std::vector<int64_t> ids;
    while (dirent* e = readdir(d)) {
      uint64_t id;
      // Parsing also drops "." and "..", and the upper bound keeps the cast to a signed ID exact.
      if (parseUint64(e->d_name, &id) && id <= INT64_MAX) ids.push_back(static_cast<int64_t>(id));
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    for (int64_t id : ids) {
      if (id == p.pid) {
        rows.push_back(p);
        continue;
      }
      Result<ProcessInfo> t = readTopThread(id, p, procRoot);
      // A thread may end between the listing and this read; it is then left out without failing
      // the sample.
      if (t.ok()) rows.push_back(std::move(t.value));
    }
  }
  // Thread IDs of different processes interleave, so sorting within each process isn't enough:
  // threads 10 and 15 of one process and 12 of another must come out as 10, 12, 15.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  // Threads carry their process's user IDs, so filtering after the expansion keeps or drops all
  // threads of a process together.
  return filterTopProcesses(std::move(rows), options);
}

uint64_t topProcessTicks(const ProcessInfo& p, bool cumulative) {
  uint64_t t = p.utime + p.stime;
  if (cumulative) t += p.cutime + p.cstime;
  return t;
}

// CPU share, ticks and memory share are computed per row, while the other keys come from the
// process record. kCommand compares the arguments, not the short name. A key outside the list
// compares equal, leaving the order to the PID.
int compareTopRows(TopSortKey key, const TopRow& a, const TopRow& b) {
  const ProcessInfo& x = a.process;
  const ProcessInfo& y = b.process;
  switch (key) {
    case TopSortKey::kCPU: return threeWay(a.cpu, b.cpu);
    case TopSortKey::kPID: return threeWay(x.pid, y.pid);
    case TopSortKey::kPPID: return threeWay(x.ppid, y.ppid);
    case TopSortKey::kUID: return threeWay(x.uid, y.uid);
    case TopSortKey::kUser: return threeWay(x.user, y.user);
    case TopSortKey::kPriority: return threeWay(x.priority, y.priority);
    case TopSortKey::kNice: return threeWay(x.nice, y.nice);
    case TopSortKey::kThreads: return threeWay(x.threads, y.threads);
    case TopSortKey::kTime: return threeWay(a.ticks, b.ticks);
    case TopSortKey::kMemory: return threeWay(a.memory, b.memory);
    case TopSortKey::kVirt: return threeWay(x.vsz, y.vsz);
    case TopSortKey::kRes: return threeWay(x.rss, y.rss);
    case TopSortKey::kShared: return threeWay(x.shared, y.shared);
    case TopSortKey::kState: return threeWay(x.state, y.state);
    case TopSortKey::kCommand: return threeWay(x.args, y.args);
  }
  return 0;
}

void sortTopRows(std::vector<TopRow>& rows, const TopOptions& options) {
  std::stable_sort(rows.begin(), rows.end(), [&](const TopRow& a, const TopRow& b) {
    int c = compareTopRows(options.sortField, a, b);
    // Ties go by ascending PID whichever direction is chosen, so idle rows 9 and 4 come out as 4,
    // 9 and don't swap places between samples.
    if (c == 0) return a.process.pid < b.process.pid;
    return options.sortDescending ? c > 0 : c < 0;
  });
}

// Compares a new reading with the one kept from the last successful call. The first call has no
// baseline, so process shares are 0 and the CPU usage covers the counters' whole run. A failed
// reading returns before any history changes, so the next interval simply becomes longer.
Result<TopReport> TopMonitor::sample() {
  Result<TopSnapshot> snap = readTopSnapshot(options_, sources_);
  if (!snap.ok()) return snap.err;
  TopReport r;
  r.snapshot = std::move(snap.value);
  const TopSnapshot& s = r.snapshot;
  r.usage = topCPUPercentages(s.cpu.all, hasPrevious_, previous_.cpu.all);
  for (size_t i = 0; i < s.cpu.cores.size(); ++i) {
    // Cores are paired by position; one beyond the previous list is treated as having no baseline.
    bool has = hasPrevious_ && i < previous_.cpu.cores.size();
    r.coreUsage.push_back(
        topCPUPercentages(s.cpu.cores[i], has, has ? previous_.cpu.cores[i] : TopCPUTime{}));
  }
  // On the first call this difference has no meaning; the hasPrevious_ test in the loop keeps it
  // from being used.
  int64_t elapsedNs = s.at.monotonicNs - previous_.at.monotonicNs;
  double elapsed = static_cast<double>(elapsedNs / 1'000'000'000) +
                   static_cast<double>(elapsedNs % 1'000'000'000) / 1e9;
  std::unordered_map<int64_t, uint64_t> ticks;
  ticks.reserve(s.processes.size());
  for (const ProcessInfo& p : s.processes) {
    uint64_t t = topProcessTicks(p, options_.cumulative);
    // Recorded before the idle check, so that a hidden process still has a baseline when it
    // becomes busy.
    ticks[p.pid] = t;
    double cpu = 0;
    if (hasPrevious_ && elapsed > 0) {
      auto it = previous_.ticks.find(p.pid);
      // A PID that is new, or whose ticks fell because another process now has it, shows 0 for
      // this interval. Otherwise, 150 more ticks over 3 seconds give 50; several busy threads can
      // take a process above 100.
      if (it != previous_.ticks.end() && t >= it->second)
        cpu = static_cast<double>(t - it->second) * 100 / 100 / elapsed;
    }
    double mem =
        s.mem.total != 0 ? static_cast<double>(p.rss) * 100 / static_cast<double>(s.mem.total) : 0;
    // Nothing is hidden before a baseline exists, since every share is then 0. A process in state
    // R stays even if it gained no ticks.
    if (options_.hideIdle && hasPrevious_ && cpu == 0 && p.state != "R") continue;
    r.rows.push_back(TopRow{p, cpu, mem, t});
  }
  // The history is replaced only after the loop, which still needs the old ticks. Assigning a
  // fresh map also forgets processes that have gone.
  previous_.at = s.at;
  previous_.cpu = s.cpu;
  previous_.ticks = std::move(ticks);
  hasPrevious_ = true;
  sortTopRows(r.rows, options_);
  return r;
}

// Makes the next sample() behave like the first, with no process shares and nothing hidden as
// idle.
void TopMonitor::resetCPUHistory() {
  previous_ = TopSample{};
  hasPrevious_ = false;
}

}  // namespace kez
