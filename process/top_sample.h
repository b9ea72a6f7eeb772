// The sampler of top: one reading of the system per call (uptime, load,
// users, CPU and memory counters, the process table), compared with what the
// previous call kept to give CPU shares per CPU and per process.
//
// Every file read is outside input. The readers take the directory that
// stands for /proc and the utmp paths as parameters, and the monitor takes
// its clock as one, so that tests can stand in for all three.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/error.h"
#include "process/proc_model.h"
#include "process/top_options.h"

namespace kez {

struct TopCPUTime {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  // The sum of the eight, wrapping.
  uint64_t total() const;
};

struct TopCPUStats {
  TopCPUTime all;                 // the line "cpu"
  std::vector<TopCPUTime> cores;  // the lines cpu0, cpu1, ... in file order
};

struct TopCPUUsage {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

struct TopMemory {
  uint64_t total = 0, free = 0, used = 0, buffCache = 0, swapTotal = 0, swapFree = 0, swapUsed = 0,
           available = 0;
};

// A moment on both clocks, in nanoseconds since their epochs.
struct TopInstant {
  int64_t wallNs = 0;
  int64_t monotonicNs = 0;
};
using TopClock = std::function<TopInstant()>;
TopInstant topSystemClock();

// Where the sampler reads from.
struct TopSources {
  std::string procRoot = std::string(kProcRoot);
  std::vector<std::string> utmpPaths = {"/var/run/utmp", "/run/utmp"};
  TopClock clock = topSystemClock;
};

struct TopSnapshot {
  TopInstant at;
  double uptime = 0;
  std::string load[3];
  int64_t users = 0;
  TopCPUStats cpu;
  TopMemory mem;
  std::vector<ProcessInfo> processes;
};

struct TopSample {
  TopInstant at;
  TopCPUStats cpu;
  std::unordered_map<int64_t, uint64_t> ticks;  // per PID, or thread ID
};

struct TopRow {
  ProcessInfo process;
  double cpu = 0;     // percent of one CPU
  double memory = 0;  // percent of total memory
  uint64_t ticks = 0;
};

struct TopReport {
  TopSnapshot snapshot;
  TopCPUUsage usage;
  std::vector<TopCPUUsage> coreUsage;
  std::vector<TopRow> rows;
};

Result<TopCPUStats> parseTopCPUStats(std::string_view text);
// The counters after a line's name; at most eight are read.
Result<TopCPUTime> parseTopCPUTimes(const std::vector<std::string_view>& fields);
Result<TopCPUStats> readTopCPUStats(std::string_view procRoot = kProcRoot);

// Shares of the change since previous (or of the counters since boot
// without one); all 0 when a counter went backwards or nothing changed.
TopCPUUsage topCPUPercentages(const TopCPUTime& current, bool hasPrevious,
                              const TopCPUTime& previous);

TopMemory topMemoryFromMeminfo(const MemoryCounters& counters);

// Logged-in user entries in utmp records; 0 when no file can be read.
int64_t countTopUtmpEntries(std::string_view records);
int64_t topUserCount(const std::vector<std::string>& utmpPaths = {"/var/run/utmp", "/run/utmp"});

Result<TopSnapshot> readTopSnapshot(const TopOptions& options, const TopSources& sources = {});
Result<std::vector<ProcessInfo>> readTopProcesses(const TopOptions& options,
                                                  std::string_view procRoot = kProcRoot);
// A thread as a copy of its process with the thread's own stat fields.
Result<ProcessInfo> readTopThread(int64_t threadID, const ProcessInfo& process,
                                  std::string_view procRoot = kProcRoot);
Error applyTopThreadStat(std::string_view text, ProcessInfo* p);
std::vector<ProcessInfo> filterTopProcesses(std::vector<ProcessInfo> processes,
                                            const TopOptions& options);
uint64_t topProcessTicks(const ProcessInfo& p, bool cumulative);

// -1, 0 or 1 as a's value of key is smaller, equal (NaN too) or larger.
int compareTopRows(TopSortKey key, const TopRow& a, const TopRow& b);
// Stable; ties by ascending PID whatever the direction.
void sortTopRows(std::vector<TopRow>& rows, const TopOptions& options);

class TopMonitor {
 public:
  explicit TopMonitor(TopOptions options, TopSources sources = {})
      : options_(std::move(options)), sources_(std::move(sources)) {}

  // One reading compared with the previous one. A failed reading leaves the
  // previous one in place.
  Result<TopReport> sample();
  // Makes the next sample behave like the first.
  void resetCPUHistory();
  // One sample laid out by formatTopDisplay (process/top_screen.h) with the
  // monitor's options; height 0 shows every row.
  Result<std::string> render(int64_t width, int64_t height, std::string_view message);

  TopOptions& options() { return options_; }

 private:
  TopOptions options_;
  TopSources sources_;
  TopSample previous_;
  bool hasPrevious_ = false;
};

}  // namespace kez
