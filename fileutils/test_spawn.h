// Runs build/kez with standard output on a pseudo-terminal or /dev/full, or
// as an unprivileged user: the cases the common harness with its pipes
// cannot show.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

enum class StdoutTo { kPipe, kTerminal, kDevFull };

struct SpawnOptions {
  StdoutTo to = StdoutTo::kPipe;
  int columns = 0;               // the terminal's width
  std::string cwd;               // required
  std::vector<std::string> env;  // added to LC_ALL=C and TZ=UTC
  bool asNobody = false;         // run as user and group 65534 (the caller must be root)
};

inline RunResult spawnKez(const std::vector<std::string>& args, const SpawnOptions& o) {
  RunResult r;
  int errPipe[2], outPipe[2] = {-1, -1};
  if (pipe(errPipe) != 0) return r;
  int master = -1, slave = -1;
  if (o.to == StdoutTo::kTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return r;
    struct termios t;
    tcgetattr(slave, &t);
    t.c_oflag &= ~OPOST;  // no "\r\n" for "\n"
    tcsetattr(slave, TCSANOW, &t);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(o.columns);
    ws.ws_row = 24;
    ioctl(slave, TIOCSWINSZ, &ws);
  } else if (o.to == StdoutTo::kPipe) {
    if (pipe(outPipe) != 0) return r;
  }
  std::vector<std::string> argv = {"kez"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  env.insert(env.end(), o.env.begin(), o.env.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string& bin = kezBinary();
  pid_t pid = fork();
  if (pid == 0) {
    int out = slave;
    if (o.to == StdoutTo::kDevFull) out = open("/dev/full", O_WRONLY);
    if (o.to == StdoutTo::kPipe) out = outPipe[1];
    dup2(out, 1);
    dup2(errPipe[1], 2);
    if (o.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    if (chdir(o.cwd.c_str()) != 0) _exit(126);
    execve(bin.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  close(errPipe[1]);
  if (slave >= 0) close(slave);
  if (outPipe[1] >= 0) close(outPipe[1]);
  // Output here is small; the terminal's end reports EIO once the child is gone.
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.append(buf, static_cast<size_t>(n));
    }
  };
  if (master >= 0) drain(master, r.out);
  if (outPipe[0] >= 0) drain(outPipe[0], r.out);
  drain(errPipe[0], r.err);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(errPipe[0]);
  if (master >= 0) close(master);
  if (outPipe[0] >= 0) close(outPipe[0]);
  return r;
}

}  // namespace kez::test
