// Command-line tests: run build/kez as a separate process and capture what it
// prints and how it ends.
//
// The seccomp filter and the sanitizer build: LeakSanitizer stops the threads
// of the process with ptrace for its check at exit, from a helper process that
// the filter kills on ptrace; the program then waits for that helper for ever.
// So in the sanitizer build every run of kez through
// runProgram (kez(), linked(), run(), checkCases() and direct calls) gets
// "--no-seccomp" placed after any global options the test itself put in front,
// where it always wins; leak detection stays on for those runs. Tests that
// examine the filter itself set RunOptions::keepFilter: their runs keep the
// filter, and in the sanitizer build they run with leak detection switched off
// instead, since a leak check cannot run under the filter at all. An empty
// argument vector has no place for the option and is treated the same way.
// Tests that start kez through another program (a shell) put
// harnessGlobalOptions() in front of kez's arguments themselves.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::test {

struct RunOptions {
  std::string in;  // standard input
  // Added to (or replacing) the base environment: PATH, LC_ALL=C, TZ=UTC, HOME.
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // default: the test's directory
  int timeoutSeconds = 60;
  // Keep the seccomp filter in the sanitizer build (see above); no effect in
  // the static build, where the filter is never switched off by the harness.
  bool keepFilter = false;
  // Standard output goes to this file (e.g. "/dev/full" for write errors)
  // instead of being captured.
  std::string stdoutFile;
};

struct RunResult {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool timedOut = false;
  bool operator==(const RunResult& o) const {
    return out == o.out && err == o.err && status == o.status;
  }
};
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// The binary under test and whether it is the static build.
const std::string& kezBinary();
bool staticBuild();

// The global options the harness puts before kez's arguments: "--no-seccomp"
// in the sanitizer build, nothing in the static build.
const std::vector<std::string>& harnessGlobalOptions();

// Runs path with the full argument vector argv (argv[0] included).
RunResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& opts);

// kez as a shell command word list, with the harness's global options.
std::string kezCommand();

// Runs kez ARGS through the shell in cwd with standard output on /dev/full.
RunResult runToFull(const std::string& cwd, const std::vector<std::string>& args);

// One row of a table of command-line cases.
struct Case {
  std::vector<std::string> args;  // args[0] is the applet name
  std::string in;
  std::string out;
  std::string err;
  int status = 0;
};
std::ostream& operator<<(std::ostream& os, const Case& c);

// A fresh temporary directory per test, removed afterwards, with helpers to
// make files and to run applets both as "kez NAME ARGS" and through a link
// named NAME.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's working directory and paths inside it.
  const std::string& dir() const { return work_; }
  std::string path(std::string_view rel) const;
  void writeFile(std::string_view rel, std::string_view content, unsigned mode = 0644);
  std::string readFile(std::string_view rel) const;
  void makeDir(std::string_view rel, unsigned mode = 0755);

  // kez ARGS...
  RunResult kez(const std::vector<std::string>& args, const RunOptions& opts = {});
  // NAME ARGS... through a link named NAME.
  RunResult linked(const std::string& name, const std::vector<std::string>& args,
                   const RunOptions& opts = {});
  // Both ways; expects the same result from each and returns it. An applet
  // that changes files sees the changes of the first run in the second: use
  // kez() or linked() for those.
  RunResult run(const std::string& name, const std::vector<std::string>& args,
                const RunOptions& opts = {});
  // Starts kez ARGS (or, with a link name, NAME ARGS through a link) in the
  // background, all three standard descriptors on /dev/null; returns the
  // process id. The caller waits for it with waitExit().
  pid_t start(const std::vector<std::string>& args, const RunOptions& opts = {},
              const std::string& linkName = {});
  // Waits for a process from start(); the exit status, or 128 + the signal.
  static int waitExit(pid_t pid);
  // Runs every row through run() and compares output, errors and status.
  void checkCases(const std::vector<Case>& cases, const RunOptions& opts = {});
  // Shorthand with only standard input.
  RunResult runIn(const std::string& name, const std::vector<std::string>& args, std::string in);

 private:
  RunOptions withDefaults(const RunOptions& opts) const;
  std::string linkTo(const std::string& name);
  std::string root_, work_, bin_;
};

}  // namespace kez::test
