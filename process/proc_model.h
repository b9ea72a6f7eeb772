// The read-only view of running processes: one record per process from the
// files of /proc, the table in PID order, terminal names from device
// numbers, the counters of /proc/meminfo and comma-separated PID lists.
//
// The readers take the directory that stands for /proc as a parameter (the
// default is the real one), so that a tree of files made by hand can stand in
// for it. What those files hold is outside input: every number that does not
// parse reads as 0, and a malformed record is left out of the table rather
// than stopping it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

namespace kez {

inline constexpr std::string_view kProcRoot = "/proc";

// One process. Memory is in bytes, times in clock ticks; "stat N" is field N
// of /proc/PID/stat counted from 1 (1 the PID, 2 the name, 3 the state).
struct ProcessInfo {
  int64_t pid = 0;
  int64_t ppid = 0;     // stat 4
  int64_t pgrp = 0;     // stat 5
  int64_t session = 0;  // stat 6
  int64_t tpgid = 0;    // stat 8: the terminal's foreground group
  int64_t tty = 0;      // stat 7: the terminal's device number, 0 for none
  uint32_t uid = 0;     // the effective user id: second value of "Uid:"
  uint32_t realUID = 0;
  uint32_t savedUID = 0;
  uint32_t fsUID = 0;
  std::string user;         // the name of uid, else its decimal form
  std::string state;        // stat 3 as the kernel gives it
  bool locked = false;      // "VmLck:" is not 0
  int64_t priority = 0;     // stat 18
  int64_t nice = 0;         // stat 19
  int64_t threads = 0;      // stat 20
  uint64_t vsz = 0;         // stat 23
  uint64_t rss = 0;         // statm 2 pages, else stat 24 pages
  uint64_t shared = 0;      // statm 3 pages
  uint64_t utime = 0;       // stat 14
  uint64_t stime = 0;       // stat 15
  uint64_t cutime = 0;      // stat 16
  uint64_t cstime = 0;      // stat 17
  uint64_t startTicks = 0;  // stat 22: ticks after boot
  std::string comm;         // stat 2 without its parentheses
  std::string args;         // the command line, or "[" + comm + "]" when it is empty
};

// PIDs to keep; an empty set keeps every process.
using PidSet = std::set<int64_t>;

// Counter name (without its colon) to bytes.
using MemoryCounters = std::map<std::string, uint64_t, std::less<>>;

// Reads a whole file into *buf, which keeps its size between calls; the text
// read is *text. /proc files report no size, so the buffer grows as it fills.
Error readWholeFile(const std::string& path, std::string* buf, std::string_view* text);

// The parsers of the per-process files, for the readers and their tests.
// parseProcStat fills the fields of stat (rss from stat 24 times pageSize);
// its errors are "invalid stat data" and "short stat data".
Error parseProcStat(std::string_view text, uint64_t pageSize, ProcessInfo* p);
// Resident and shared memory from statm, where its fields parse.
void applyProcStatm(std::string_view text, uint64_t pageSize, ProcessInfo* p);
// The user ids of "Uid:" and the flag of "VmLck:" from status.
void applyProcStatus(std::string_view text, ProcessInfo* p);
// The command line from cmdline: NULs as blanks, trimmed; "[comm]" if empty.
std::string commandLine(std::string_view cmdline, std::string_view comm);

// One process. The error is that of reading PROC/PID/stat (naming the path),
// "invalid stat data" or "short stat data"; the other files are optional.
Result<ProcessInfo> readProcess(int64_t pid, std::string_view procRoot = kProcRoot);

// The processes in ascending PID order, only those in pids when it is not
// empty. Processes that cannot be read (ended meanwhile, malformed) are left
// out; the only error is that of listing the directory.
Result<std::vector<ProcessInfo>> readProcesses(const PidSet& pids,
                                               std::string_view procRoot = kProcRoot);

// A terminal's name for a ProcessInfo::tty value ("tty1", "pts/3"), "?" for
// none or an unknown device. The usual terminal majors are decoded
// arithmetically; other devices are looked up in the names under /dev, read
// once per process on first need.
std::string ttyName(int64_t device);

// The character devices of DEV and DEV/pts by device number, named relative
// to DEV; a later entry replaces an earlier one of the same number, so pts
// wins and, within a directory, the name that sorts last.
std::map<uint64_t, std::string> readTTYDevices(std::string_view devRoot = "/dev");

// The counters of PROC/meminfo: every line whose second field is a number,
// times 1024 whatever its unit. A read error comes back with the counters
// read before it.
Result<MemoryCounters> readMeminfo(std::string_view procRoot = kProcRoot);
Result<MemoryCounters> parseMeminfo(Reader& in);

// Adds the PIDs of a comma-separated list to *pids; "invalid pid" when a
// piece is not a number of at least 1 (the pieces before it are added).
Error parsePIDList(std::string_view text, PidSet* pids);

}  // namespace kez
