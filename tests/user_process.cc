/*
 * Forks a child that drops to a given user and runs a test's callback, while two pipes keep both
 * sides in step. The child reports with say and blocks in awaitGo; the parent waits in awaitSaid
 * and releases it with go.
 */
#include "tests/user_process.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kez::test {

UserProcess::UserProcess(const std::function<void(UserProcess&)>& body, uid_t uid, gid_t gid) {
  if (pipe(report_) != 0 || pipe(go_) != 0) return;
  pid_ = fork();
  // A failed fork (-1) also takes this branch; awaitSaid then meets the end of the pipe, and the
  // destructor signals nothing.
  if (pid_ != 0) {
    close(report_[1]);
    close(go_[0]);
    report_[1] = go_[0] = -1;
    return;
  }
  close(report_[0]);
  close(go_[1]);
  signal(SIGHUP, SIG_IGN);
  // Groups go before the user id, because changing them needs the privilege that setresuid gives
  // up.
  if (setsid() < 0 || setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0)
    _exit(1);
  body(*this);
  _exit(0);
}

UserProcess::~UserProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {report_[0], report_[1], go_[0], go_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void UserProcess::say(const std::string& line) {
  (void)!write(report_[1], line.data(), line.size());
}

void UserProcess::awaitGo() {
  char c;
  if (read(go_[0], &c, 1) != 1) _exit(1);
}

bool UserProcess::awaitSaid(const std::string& text, double deadlineSeconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(deadlineSeconds * 1000));
  char buf[256];
  // Text is kept, not consumed, so a line seen earlier matches again at once.
  while (said_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{report_[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = read(report_[0], buf, sizeof buf);
    if (n <= 0) return false;
    said_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void UserProcess::go() { (void)!write(go_[1], "g", 1); }

}  // namespace kez::test
