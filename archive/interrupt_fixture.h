// Helpers for tests that end a run by a signal while its output is pending:
// the run is caught holding a file that has no name yet (or a temporary
// one) in the output directory, stopped there, and sent the signal.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "frame/temp_file.h"
#include "tests/cli.h"

namespace kez::test {

// Whether pid holds a descriptor, open for writing, of a file under dir
// that is not yet at its final name: one without any name (shown as
// "... (deleted)" with no link to it: a file linked to its name keeps
// showing as deleted through the descriptor it was made with) or under a
// temporary name (isTempName). An input the run removed once its output was
// complete is open for reading only and does not count. *closed is set
// when the descriptors cannot be read.
inline bool holdsPendingFile(pid_t pid, const std::string& dir, bool* closed) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (!d) {
    *closed = errno == EACCES || errno == EPERM;
    return false;
  }
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[4096];
    std::string link = fds + "/" + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (!t.starts_with(dir + "/")) continue;
    std::string name = t.substr(dir.size() + 1);
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    std::string word;
    unsigned long flags = 0;
    while (info >> word) {
      if (word == "flags:") {
        info >> std::oct >> flags;
        break;
      }
    }
    if ((flags & O_ACCMODE) == O_RDONLY) continue;
    struct stat st {};
    if (isTempName(name) ||
        (t.ends_with(" (deleted)") && stat(link.c_str(), &st) == 0 && st.st_nlink == 0))
      found = true;
  }
  closedir(d);
  return found;
}

// Whether pid holds sig back (SigBlk in /proc/PID/status): a run does while
// it gives its output the final name, so a signal sent then takes effect
// only once the output is complete.
inline bool holdsSignalBack(pid_t pid, int sig) {
  return test::procStatusHasSignal(pid, "SigBlk", sig);
}

// How an interrupted run went.
enum class Interruption {
  kSignalled,  // caught pending, signalled; *status is its wait status
  kFinished,   // it ended before it was caught pending (*status)
  kClosed,     // its descriptors cannot be read here
};

// Waits until pid (a child of the caller) holds a pending file under dir,
// stops it there, sends sig, lets it go on and reaps it.
inline Interruption interruptWhilePending(pid_t pid, const std::string& dir, int sig, int* status) {
  for (;;) {
    bool closed = false;
    if (holdsPendingFile(pid, dir, &closed)) {
      kill(pid, SIGSTOP);
      if (waitpid(pid, status, WUNTRACED) != pid) return Interruption::kFinished;
      if (!WIFSTOPPED(*status)) return Interruption::kFinished;
      // Stopped: what it holds now is what the signal meets.
      if (holdsPendingFile(pid, dir, &closed) && !holdsSignalBack(pid, sig)) {
        kill(pid, sig);
        kill(pid, SIGCONT);
        while (waitpid(pid, status, 0) == pid && !WIFEXITED(*status) && !WIFSIGNALED(*status)) {
        }
        return Interruption::kSignalled;
      }
      kill(pid, SIGCONT);
      continue;
    }
    if (closed) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return Interruption::kClosed;
    }
    if (waitpid(pid, status, WNOHANG) == pid) return Interruption::kFinished;
    sched_yield();
  }
}

// Runs an applet's handler in a forked child of the test, in dir, with
// unnamed files off (so the pending file has a temporary name) and the
// standard descriptors on /dev/null; the child's process id.
inline pid_t startNamedWay(const std::string& dir, const std::function<int()>& applet) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  forceTemporaryNames(true);
  if (chdir(dir.c_str()) != 0) _exit(126);
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  _exit(applet());
}

}  // namespace kez::test
