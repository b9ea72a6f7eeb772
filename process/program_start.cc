#include "process/program_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"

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

// Every descriptor from 3 on, except keep, is closed; where the system has no
// call for ranges, one by one up to the descriptor limit.
void closeFrom3Except(int keep) {
  bool done = keep == 3 || close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0;
  if (done && close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) close(fd);
}

// The child between fork and exec: only system calls, nothing that could
// take a lock the parent held.
[[noreturn]] void childExec(const ProgramRequest& r, char* const* argv, char* const* envp,
                            int report) {
  // The library's own sigaction refuses its internal signals; the system
  // call sets every one to its default.
  struct kernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < _NSIG; ++sig) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  // The sources may sit on 0 to 2 themselves: copy them out of the way
  // first (close-on-exec copies, gone with the exec).
  int from[3] = {r.stdinFd, r.stdoutFd, r.stderrFd};
  int moved[3];
  for (int i = 0; i < 3; ++i) moved[i] = fcntl(from[i], F_DUPFD_CLOEXEC, 3);
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0 || dup2(moved[i], i) < 0) {
      int e = errno;
      (void)!write(report, &e, sizeof e);
      _exit(127);
    }
  }
  closeFrom3Except(report);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(r.path.c_str(), argv, envp);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

std::string ProgramFailure::text() const { return err ? err.str() : programEndText(waitStatus); }

Result<std::string> findProgram(std::string_view name, bool* notFound) {
  *notFound = false;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  std::string prefix = "exec: " + quote(name) + ": ";
  // An empty PATH has no directories, not one empty (current) directory.
  for (size_t at = 0; !dirs.empty() && at <= dirs.size();) {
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
  std::vector<char*> argv = pointers(*request.args);
  std::vector<char*> envp;
  if (request.env != nullptr) envp = pointers(*request.env);
  char* const* env = request.env != nullptr ? envp.data() : environ;
  // The child reports a failed exec through a pipe that a successful exec
  // closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno("fork/exec", request.path);
  // No handler of this process may run in the child before it has put every
  // signal back to its default.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    childExec(request, argv.data(), env, report[1]);
  }
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Error::sys(forkErrno, "fork/exec", request.path);
  }
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n <= 0) return pid;
  // The exec failed: the child has ended already.
  int ignored;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  *notFound = childErrno == ENOENT;
  return Error::sys(childErrno, "fork/exec", request.path);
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
  if (failure.err) {
    fatalf(applet, "%s", failure.err.str().c_str());
    return 127;
  }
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
