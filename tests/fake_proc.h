// A tree of the test's own standing for /proc, for applets that only read
// the real one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tests/cli.h"

namespace kez::test {

// Runs body in a mount namespace of its own where the directory fake stands
// for /proc; nullopt when the test was skipped. The real /proc stays
// reachable as fake/real, and fake/self and fake/thread-self lead there, for
// the runtime of the sanitizer build; its leak check is off, since it looks
// for the threads of a process under /proc/PID, which the tree does not
// have. What body returns is passed out whole. Needs root.
std::optional<RunResult> overFakeProc(const std::string& fake,
                                      const std::function<RunResult()>& body);

}  // namespace kez::test
