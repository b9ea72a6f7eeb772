// Running an applet's whole run in-process with what it writes caught: its
// output, on a descriptor it is handed, and its standard error. For the
// differential tests and fuzz targets that run one input twice, once as the
// applet chooses and once with a fast path switched off, and compare every
// byte and the status. Without gtest, so that fuzz targets use it too.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace kez::test {

struct InProcessOutcome {
  std::string out, err;
  int status = 0;
};

// Two in-memory files that catch a run's output and standard error; one
// catcher serves any number of runs in turn (a fuzz target keeps one for all
// its inputs). Not for runs on several threads at once: standard error is
// the process's own.
class InProcessCatcher {
 public:
  InProcessCatcher()
      : out_(memfd_create("kez-run-out", MFD_CLOEXEC)),
        err_(memfd_create("kez-run-err", MFD_CLOEXEC)) {
    if (out_ < 0 || err_ < 0) abort();
  }
  InProcessCatcher(const InProcessCatcher&) = delete;
  InProcessCatcher& operator=(const InProcessCatcher&) = delete;
  ~InProcessCatcher() {
    ::close(out_);
    ::close(err_);
  }

  // Calls fn with the descriptor its output is to go to, standard error
  // caught for the length of the call; the status is what fn returns.
  InProcessOutcome run(const std::function<int(int out)>& fn) {
    empty(out_);
    empty(err_);
    const int savedErr = dup(2);
    if (savedErr < 0 || dup2(err_, 2) < 0) abort();
    InProcessOutcome o;
    o.status = fn(out_);
    if (dup2(savedErr, 2) < 0) abort();
    ::close(savedErr);
    o.out = contents(out_);
    o.err = contents(err_);
    return o;
  }

 private:
  static void empty(int fd) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
  }
  static std::string contents(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }

  int out_, err_;
};

}  // namespace kez::test
