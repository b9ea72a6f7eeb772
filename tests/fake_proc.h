// A tree of the test's own standing for /proc, for applets that only read
// the real one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tests/cli.h"

namespace kez::test {

// Writes the machine-wide files of a quiet machine into dir, a directory
// standing for /proc: uptime 100.50 s, load 0.10 0.20 0.30, one CPU idle
// 80% of its ticks, 1000 kB of memory with 500 kB free and 600 kB available.
void writeQuietProc(const std::string& dir);

// Runs body in a mount namespace of its own where the directory fake stands
// for /proc; nullopt when the test was skipped. The real /proc stays
// reachable as fake/real, and fake/self and fake/thread-self lead there, for
// the runtime of the sanitizer build; its leak check is off, since it looks
// for the threads of a process under /proc/PID, which the tree does not
// have. What body returns is passed out whole. Needs root.
std::optional<RunResult> overFakeProc(const std::string& fake,
                                      const std::function<RunResult()>& body);

}  // namespace kez::test
