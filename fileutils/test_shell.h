// Running kez under a shell script, for tests that need redirections, pipes
// or a particular working directory state. "$0" in the script is kez.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

inline RunResult shellRun(const std::string& cwd, const std::string& script,
                          const std::vector<std::string>& args = {}, const std::string& in = {}) {
  RunOptions o;
  o.cwd = cwd;
  o.in = in;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"TZ", "UTC"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) o.env.emplace_back(keep, v);
  }
  std::vector<std::string> argv = {"/bin/bash", "-c", script, kezBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram("/bin/bash", argv, o);
}

}  // namespace kez::test
