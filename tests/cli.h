// Command-line tests: run build/kez as a separate process and capture what it
// prints and how it ends.
//
// The seccomp filter and the sanitizer build: LeakSanitizer stops the threads
// of the process with ptrace for its check at exit, from a helper process that
// the filter kills on ptrace; the program then waits for that helper for ever.
// So in the sanitizer build every run of kez through
// runProgram (kez(), linked(), run(), checkCases(), start(), runToFull() and
// direct calls, whatever RunOptions say about the terminal, the user or the
// namespaces) gets "--no-seccomp" placed after any global options the test
// itself put in front, where it always wins; leak detection stays on for
// those runs. Tests that examine the filter itself set RunOptions::keepFilter:
// their runs keep the filter, and in the sanitizer build they run with leak
// detection switched off instead, since a leak check cannot run under the
// filter at all. An empty argument vector has no place for the option and is
// treated the same way. Tests that start kez through a shell use shellRun(),
// which gives every "$0" of the script the same options, or put kezCommand()
// (or harnessGlobalOptions()) in front of kez's arguments themselves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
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
  // The limit of this run: past it the child is killed (RunResult::timedOut)
  // and the test fails with a message naming the limit and the command. A
  // script or function of many runs is better split into several runs than
  // given a longer limit.
  int timeoutSeconds = 60;
  // Keep the seccomp filter in the sanitizer build (see above); no effect in
  // the static build, where the filter is never switched off by the harness.
  bool keepFilter = false;
  // Standard output goes to this file (e.g. "/dev/full" for write errors)
  // instead of being captured.
  std::string stdoutFile;
  // Standard output is a pseudo-terminal of terminalColumns columns and 24
  // rows (0 columns: a width programs take as unknown), without output processing so
  // that "\n" stays "\n"; what is written there lands in RunResult::out. It
  // is not the child's controlling terminal.
  bool terminal = false;
  unsigned short terminalColumns = 0;
  // Run as user and group 65534 with no supplementary groups. Needs root;
  // CliTest's directories are reachable for that user (see
  // CliTest::makeUnreadableDir for a directory it cannot read).
  bool asNobody = false;
  // CLONE_NEW* flags of <sched.h>: the child enters new namespaces before it
  // runs. A new user namespace maps ids 0-65535 to the same ids outside when
  // the test runs as root, else only root inside to the test's user outside;
  // a new mount namespace has all mounts private (nothing propagates back);
  // a new network namespace has lo up; in a new PID namespace the child is
  // process 1 (so signals with the default action sent from inside do not
  // reach it) and dies with the harness, and with a new mount namespace too
  // it gets a /proc of its own. What the machine refuses is reported in
  // RunResult::refused (tests/namespaces.h has helpers that skip then).
  int newNamespaces = 0;
  // Namespace files (e.g. "/proc/PID/ns/net") the child joins first, in order.
  std::vector<std::string> joinNamespaces;
};

struct RunResult {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool timedOut = false;
  // Non-empty when the child could not be set up as RunOptions asked (a
  // namespace, the user): what failed and why. Nothing ran then.
  std::string refused;
  bool operator==(const RunResult& o) const {
    return out == o.out && err == o.err && status == o.status;
  }
};
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// The binary under test and whether it is the static build.
const std::string& kezBinary();
bool staticBuild();
// A file of the source tree (a fixture generator in tests/, say).
std::string sourcePath(std::string_view rel);

// The machine's own program name (a checker, a server), looked up as the
// PATH of the base environment finds it (the system's program directories,
// never the caller's PATH, where kez's applet links may stand); "" when it
// is not installed, for the test to skip with its reason.
std::string systemTool(std::string_view name);

// The global options the harness puts before kez's arguments: "--no-seccomp"
// in the sanitizer build, nothing in the static build.
const std::vector<std::string>& harnessGlobalOptions();

// The environment kez runs with, before RunOptions::env: PATH, LC_ALL=C,
// TZ=UTC, HOME=home and the sanitizers' settings of the test's environment.
std::vector<std::pair<std::string, std::string>> baseEnvironment(const std::string& home);

// Runs path with the full argument vector argv (argv[0] included). The one
// way the harness starts a program: every field of RunOptions applies.
RunResult runProgram(const std::string& path, const std::vector<std::string>& argv,
                     const RunOptions& opts);

// Starts path with argv in the background, set up as runProgram would run
// it (every field of RunOptions applies), all three standard descriptors on
// /dev/null (standard output on stdoutFile when set). The process id, or -1
// with the reason in *refused. The caller reaps it (CliTest::waitExit).
pid_t startProgram(const std::string& path, const std::vector<std::string>& argv,
                   const RunOptions& opts, std::string* refused = nullptr);

// Runs fn in a forked child set up as opts say (standard descriptors, user,
// namespaces, working directory); its return value is the exit status, and
// what it writes to descriptors 1 and 2 lands in out and err. The child ends
// with _exit after flushing stdio: no destructors or exit handlers run there,
// and gtest assertions in fn count nowhere, so fn reports by status and output.
RunResult runFunction(const std::function<int()>& fn, const RunOptions& opts = {});

// kez as a shell command word list, with the harness's global options.
std::string kezCommand();

// Runs kez ARGS in cwd with standard output on /dev/full.
RunResult runToFull(const std::string& cwd, const std::vector<std::string>& args);

// Runs a bash script in cwd with kez as "$0" (each "$0" of the script also
// gets the harness's global options), ARGS as "$1"..., and in as standard
// input; the base environment with HOME=cwd.
RunResult shellRun(const std::string& cwd, const std::string& script,
                   const std::vector<std::string>& args = {}, const std::string& in = {});

// Waiting for a state, never for a fixed time: pred is polled until it holds
// or deadlineSeconds have passed; whether it held. The deadline is generous
// by default since a busy machine may be slow, and is only reached on failure.
bool waitUntil(const std::function<bool()>& pred, double deadlineSeconds = 60);

// Work of a test's own threads beside the children it forks (a server
// answering them). A child is forked only while no such work is under way,
// so that it never inherits a lock, the allocator's above all, that a
// thread which does not exist in the child held. threadWorkBegins is called
// by the thread that starts such a thread (its start-up counts as work) and
// by the thread each time it wakes up; threadWorkEnds before it sleeps. A
// fork waits for the work at most the harness's deadline, then goes ahead.
void threadWorkBegins();
void threadWorkEnds();

// What a file under /proc holds; "" when it cannot be read. A stream would
// throw instead when the process goes between the open and the read (the
// read fails with ESRCH), which a test watching other processes must expect.
std::string readProcFile(const std::string& path);

// The one reader of /proc/PID/status (pid 0: the calling process): the
// value of a field ("State", "SigCgt", "NoNewPrivs", "VmHWM", ...) without
// the blanks after its colon; "" when the process or the field is not there.
std::string procStatusField(pid_t pid, std::string_view field);
// Whether the signal set field ("SigCgt", "SigBlk", "SigIgn", "SigPnd") of
// /proc/PID/status holds sig.
bool procStatusHasSignal(pid_t pid, std::string_view field, int sig);

// Whether /proc/PID/status shows a handler installed for sig (SigCgt).
bool signalCaught(pid_t pid, int sig);
// Waits until pid has a handler for sig; false when it ended first (a zombie
// counts as ended) or the deadline passed.
bool waitForSignalCaught(pid_t pid, int sig, double deadlineSeconds = 60);
// The system call number pid is blocked in (from /proc/PID/syscall), -1
// while it runs, -2 once it has ended, -3 when the file is closed to the
// caller (a process that is not dumpable, e.g. a hardened applet, unless the
// caller is root).
long blockedSyscall(pid_t pid);
// Waits until pid is blocked in system call nr (e.g. SYS_clock_nanosleep);
// where blockedSyscall says -3, until it is asleep in any call.
bool waitForBlockedIn(pid_t pid, long nr, double deadlineSeconds = 60);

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

  // The test's working directory and paths inside it. dir() and the
  // directories above it up to the temporary directory are reachable for
  // other users (for runs with RunOptions::asNobody).
  const std::string& dir() const { return work_; }
  std::string path(std::string_view rel) const;
  void writeFile(std::string_view rel, std::string_view content, unsigned mode = 0644);
  std::string readFile(std::string_view rel) const;
  void makeDir(std::string_view rel, unsigned mode = 0755);
  // Binds a Unix socket at rel (in an existing directory) and closes it: the
  // node stays. The name is reached through the directory's descriptor, so a
  // path too long for a socket address works too.
  void makeSocket(std::string_view rel);

  // Looking at files: rel is relative to dir(), or an absolute path. None
  // follows a last symbolic link.
  // What lstat says; an expectation fails (and all is zero) when it fails.
  struct stat info(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  // The permission bits (07777), or 0xffffffff when rel does not exist.
  unsigned modeOf(std::string_view rel) const;
  // A link's text, or "<none>" when rel is not a link.
  std::string linkText(std::string_view rel) const;
  // Sets access and modification times (seconds and nanoseconds).
  void setTimes(std::string_view rel, time_t atime, long ansec, time_t mtime, long mnsec);
  void setTimes(std::string_view rel, time_t atime, time_t mtime) {
    setTimes(rel, atime, 0, mtime, 0);
  }
  // Sets both times to sec.nsec.
  void setMtime(std::string_view rel, time_t sec, long nsec = 0) {
    setTimes(rel, sec, nsec, sec, nsec);
  }
  // Makes the directory rel (with missing parents; an existing one stays
  // with its contents) and takes every permission from it, so that a run
  // with RunOptions::asNobody can neither list nor enter it.
  void makeUnreadableDir(std::string_view rel);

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
  // background, all three standard descriptors on /dev/null (standard
  // output on stdoutFile when set); returns the process id. The caller waits
  // for it with waitExit().
  pid_t start(const std::vector<std::string>& args, const RunOptions& opts = {},
              const std::string& linkName = {});
  // Waits for a process from start(); the exit status, or 128 + the signal.
  static int waitExit(pid_t pid);
  // Runs every row through run() and compares output, errors and status.
  void checkCases(const std::vector<Case>& cases, const RunOptions& opts = {});
  // Shorthand with only standard input.
  RunResult runIn(const std::string& name, const std::vector<std::string>& args, std::string in);

  // RunOptions with the base environment and dir() as working directory.
  RunOptions withDefaults(const RunOptions& opts) const;

 private:
  std::string linkTo(const std::string& name);
  std::string root_, work_, bin_;
};

}  // namespace kez::test
