#include "process/program_start.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/descriptors.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/raw_child.h"
#include "frame/terminal_take.h"

extern char** environ;

namespace kez {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child of startProgram gets and reports: it runs in this
// process's memory until its exec, so it writes its error number here.
struct ChildPlan {
  ExecRequest exec;
  int from[3];  // -1: closed
  bool newGroup;
  bool foreground;
  const char* sessionTerminal;  // null: no session of its own
  int err = 0;
  TerminalTakeFailure take{};
  timespec showUntil{};
  // Where a child on a copy of this memory tells what came of its start;
  // -1 where it shares this memory (the plan itself tells).
  int reportFd = -1;
  bool taken = false;
  timespec takenAt{};
};

static_assert(sizeof(ProgramStartReport) <= PIPE_BUF, "one write, never split");

// Tells the parent how far the start came, where it does not share the
// plan's memory: one write of the whole record, the latest news winning.
KEZ_RAW void tellStart(const ChildPlan* plan) {
  if (plan->reportFd < 0) return;
  ProgramStartReport report;
  report.heard = true;
  report.taken = plan->taken;
  report.takenAt = plan->takenAt;
  report.take = plan->take;
  report.err = plan->err;
  syscall(SYS_write, static_cast<long>(plan->reportFd), &report, sizeof report);
}

// A step before the program failed: the child ends, having told so.
[[noreturn]] KEZ_RAW void failStart(const ChildPlan* plan) {
  tellStart(plan);
  syscall(SYS_exit, 127L);
  __builtin_unreachable();
}

// The child, between its start and the exec of the program. It shares this
// process's memory and runs on a stack of its own while the parent waits,
// so it makes system calls only, through the raw interface, and never
// returns. The one piece of the library's state it touches is errno, read
// right after the call that set it: it shares the waiting thread's, which
// reads nothing meanwhile and learns every error from the plan instead.
KEZ_RAW int childExec(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  // Every signal to its default first: until then all are blocked, and no
  // handler of the parent may ever run here.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < _NSIG; ++sig) kernelSigaction(sig, &dfl, nullptr);
  // The sources may sit on 0 to 2 themselves: copy them out of the way
  // first (close-on-exec copies, gone with the exec). A standard descriptor
  // the caller closed stays closed for the program.
  long moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = plan->from[i] < 0 ? -1 : syscall(SYS_fcntl, plan->from[i], F_DUPFD_CLOEXEC, 3L);
    if (moved[i] < 0 && plan->from[i] >= 0 && !(errno == EBADF && plan->from[i] <= 2)) {
      plan->err = errno;
      failStart(plan);
    }
  }
  for (long i = 0; i < 3; ++i) {
    if (moved[i] < 0) {
      syscall(SYS_close, i);
    } else if (syscall(SYS_dup2, moved[i], i) < 0) {
      plan->err = errno;
      failStart(plan);
    }
  }
  // Nothing but the standard descriptors goes to the program. (Where the
  // system has no call for ranges, descriptors inherited without
  // close-on-exec pass on; every one this process opens has the flag.)
  // The report's pipe stays, until the exec closes it.
  if (plan->reportFd < 0) {
    syscall(SYS_close_range, 3L, ~0UL, 0L);
  } else {
    if (plan->reportFd > 3) syscall(SYS_close_range, 3L, static_cast<long>(plan->reportFd - 1), 0L);
    syscall(SYS_close_range, static_cast<long>(plan->reportFd + 1), ~0UL, 0L);
  }
  // Before the exec, so that the parent can signal the group as soon as it
  // has the process ID.
  if (plan->sessionTerminal != nullptr) {
    // The terminal is on descriptor 0 (and wherever else the caller put it).
    plan->take = takeTerminal(
        {.fd = 0, .path = plan->sessionTerminal, .reopen = true, .showUntil = plan->showUntil});
    if (plan->take.step != TerminalTakeStep::kDone) failStart(plan);
    // The session's own time starts here, after whatever the take waited.
    plan->taken = true;
    syscall(SYS_clock_gettime, static_cast<long>(CLOCK_MONOTONIC), &plan->takenAt);
    tellStart(plan);
  } else if (plan->newGroup) {
    if (syscall(SYS_setpgid, 0L, 0L) < 0) {
      plan->err = errno;
      failStart(plan);
    }
    // A group outside the foreground that changes it is sent SIGTTOU unless
    // the signal is blocked, as every signal still is here. The parent
    // waits until the exec, so the switch is made before it goes on.
    if (plan->foreground) {
      pid_t group = static_cast<pid_t>(syscall(SYS_getpid));
      if (syscall(SYS_ioctl, 0L, static_cast<long>(TIOCSPGRP), &group) < 0) {
        plan->err = errno;
        failStart(plan);
      }
    }
  }
  uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, static_cast<long>(SIG_SETMASK), &none, nullptr, 8L);
  plan->err = execByStartRule(plan->exec);
  failStart(plan);
}

// Whether the file holds text as far as the rule looks: system calls only.
KEZ_RAW bool scriptText(const char* path) {
  constexpr long kHead = 256;
  const long fd = syscall(SYS_openat, static_cast<long>(AT_FDCWD), path,
                          static_cast<long>(O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd < 0) return false;
  bool text = false;
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char head[kHead];
    long got = 0;
    for (;;) {
      const long n = syscall(SYS_read, fd, head + got, kHead - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) got = -1;
      if (n <= 0 || (got += n) == kHead) break;
    }
    text = got >= 0;
    for (long i = 0; text && i < got && head[i] != '\n'; ++i) text = head[i] != '\0';
  }
  syscall(SYS_close, fd);
  return text;
}

}  // namespace

std::string ProgramFailure::text() const { return err ? err.str() : programEndText(waitStatus); }

Result<std::string> findProgram(std::string_view name, bool* notFound) {
  *notFound = false;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // No file has a zero byte in its name (which would cut the look-up short).
  bool impossible = name.find('\0') != std::string_view::npos;
  const char* path = getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  std::string prefix = "exec: " + quote(name) + ": ";
  // An empty PATH has no directories, not one empty (current) directory.
  for (size_t at = 0; !impossible && !dirs.empty() && at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(at, colon - at);
    at = colon + 1;
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (!isExecutableFile(candidate)) continue;
    if (!isAbsPath(dir)) {
      return Error::text(prefix + "cannot run executable found relative to current directory");
    }
    return candidate;
  }
  *notFound = true;
  return Error::text(prefix + "executable file not found in $PATH");
}

Result<pid_t> startProgram(const ProgramRequest& request, bool* notFound) {
  *notFound = false;
  // A zero byte would cut the path short and start another program.
  if (request.path.find('\0') != std::string::npos) {
    return Error::sys(EINVAL, "fork/exec", request.path);
  }
  std::vector<char*> argv;
  if (request.slots == nullptr) argv = execSlots(*request.args);
  std::vector<char*> envp;
  if (request.env != nullptr) envp = pointers(*request.env);
  ChildPlan plan{{.path = request.path.c_str(),
                  .slots = request.slots != nullptr ? request.slots : argv.data(),
                  .envp = request.env != nullptr ? envp.data() : environ,
                  .startedBy = startedByPath()},
                 {standardForProgram(request.stdinFd), standardForProgram(request.stdoutFd),
                  standardForProgram(request.stderrFd)},
                 request.newProcessGroup,
                 request.newProcessGroup && request.foreground,
                 request.sessionTerminal.empty() ? nullptr : request.sessionTerminal.c_str()};
  plan.showUntil = request.takeShowsUntil;
  // A start that does not wait for its take: the child gets a copy of this
  // memory and tells on a pipe what came of its start.
  const bool unwaited = request.startReport != nullptr && plan.sessionTerminal != nullptr;
  int report[2] = {-1, -1};
  if (unwaited) {
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::sys(errno, "fork/exec", request.path);
    plan.reportFd = report[1];
  }
  // The child shares this memory and this thread waits until it has exec'd
  // or ended (no copy of the address space, which can cost far more than the
  // program's own start); it runs on a stack of its own, one per thread.
  static thread_local std::unique_ptr<char[]> stack;
  constexpr size_t kStackSize = 64 * 1024;
  if (!stack) stack.reset(new char[kStackSize]);
  char* top = stack.get() + kStackSize;
  top -= reinterpret_cast<uintptr_t>(top) % 64;
  // No handler of this process may run in the child before it has put every
  // signal back to its default.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(childExec, top, (unwaited ? 0 : CLONE_VM | CLONE_VFORK) | SIGCHLD, &plan);
  int cloneErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (unwaited) {
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
    } else {
      (void)fcntl(report[0], F_SETFL, O_NONBLOCK);
      *request.startReport = report[0];
    }
  }
  if (pid < 0) return Error::sys(cloneErrno, "fork/exec", request.path);
  if (unwaited) return pid;
  if (plan.err == 0 && !plan.take) return pid;
  // The exec failed, or a step before it: the child has ended already.
  int ignored;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (plan.take) return terminalTakeError(plan.take, request.sessionTerminal);
  *notFound = plan.err == ENOENT;
  return Error::sys(plan.err, "fork/exec", request.path);
}

bool isShellScriptText(const std::string& path) {
  // A zero byte would cut the name short and look at another file.
  return path.find('\0') == std::string::npos && scriptText(path.c_str());
}

std::vector<char*> execSlots(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 2);
  out.push_back(nullptr);
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

KEZ_RAW int execByStartRule(const ExecRequest& r) {
  syscall(SYS_execve, r.path, r.slots + 1, r.envp);
  const int err = errno;
  if (err != ENOEXEC || !scriptText(r.path)) return err;
  // Argument zero is the script's path now, after the shell's name.
  static char sh[] = "sh";
  r.slots[0] = sh;
  r.slots[1] = const_cast<char*>(r.path);
  if (r.selfFd >= 0) {
    // Whatever the paths name after a change of root, the descriptor is
    // this executable.
    syscall(SYS_execveat, static_cast<long>(r.selfFd), "", r.slots, r.envp,
            static_cast<long>(AT_EMPTY_PATH));
  } else {
    syscall(SYS_execve, "/proc/self/exe", r.slots, r.envp);
    // Early in a boot /proc may not be there yet.
    if (r.startedBy != nullptr) syscall(SYS_execve, r.startedBy, r.slots, r.envp);
  }
  return err;
}

const char* startedByPath() {
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return started != nullptr && started[0] == '/' ? started : nullptr;
}

int openOwnExecutable() {
  int fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (fd < 0 && startedByPath() != nullptr) fd = open(startedByPath(), O_PATH | O_CLOEXEC);
  return fd;
}

void readProgramStartReport(int fd, ProgramStartReport* report) {
  ProgramStartReport got;
  for (;;) {
    const ssize_t n = read(fd, &got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    // The child writes whole records of a size a pipe takes at once.
    if (n != static_cast<ssize_t>(sizeof got)) return;
    *report = got;
  }
}

Error programStartError(const ProgramStartReport& report, std::string_view path,
                        std::string_view terminal) {
  if (report.take) return terminalTakeError(report.take, terminal);
  return Error::sys(report.err, "fork/exec", path);
}

Result<int> waitProgram(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("wait");
  }
  return status;
}

std::string programEndText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus)
                                    : (WIFSTOPPED(waitStatus) ? WSTOPSIG(waitStatus) : 0);
  const char* d = sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out = "signal: " + text;
  if (WIFSIGNALED(waitStatus) && WCOREDUMP(waitStatus)) out += " (core dumped)";
  return out;
}

int commandStatus(std::string_view applet, const ProgramFailure& failure) {
  if (failure.err) return reportError(applet, failure.err, 127);
  if (WIFEXITED(failure.waitStatus)) return WEXITSTATUS(failure.waitStatus);
  return -1;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : entries) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

}  // namespace kez
