// The one reader of /proc/PID/stat for tests that watch other processes:
// the fields after the command name (which may hold anything, ")" included)
// that tests look at.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

#include "tests/cli.h"

namespace kez::test {

struct ProcStat {
  char state = 0;  // R, S, D, T, t, Z, ...
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
  unsigned long long utime = 0, stime = 0;  // clock ticks used
};

// The fields from the text of such a record; nothing when it is not one.
inline std::optional<ProcStat> parseProcStat(const std::string& text) {
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcStat s;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(text.c_str() + paren + 1, " %c %ld %ld %ld %ld %*d %*u %*u %*u %*u %*u %llu %llu",
                  &s.state, &s.ppid, &s.pgrp, &s.session, &s.ttyNr, &s.utime, &s.stime) != 7)
    return std::nullopt;
  return s;
}

// The record of process pid; nothing when the process is not there (or the
// record cannot be read).
inline std::optional<ProcStat> procStat(pid_t pid) {
  return parseProcStat(readProcFile("/proc/" + std::to_string(pid) + "/stat"));
}

}  // namespace kez::test
