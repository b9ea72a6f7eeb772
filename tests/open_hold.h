// Opens held at the moment they happen: fanotify permission events on the
// watched places make every open there wait for the test's answer, and the
// test's callback runs while that open waits (a file planted, a signal
// sent, a state looked at), then the open goes on. Needs root and a kernel
// with fanotify permission events; start says why when they are refused.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli.h"

namespace kez::test {

class OpenHold {
 public:
  // Watches each path with mask (FAN_OPEN_PERM, with FAN_ONDIR and
  // FAN_EVENT_ON_CHILD for the files of a directory) and calls at with the
  // count of opens seen so far (1 for the first) and the opener, while that
  // open waits. Empty, or why the kernel refused.
  std::string start(const std::vector<std::string>& paths, uint64_t mask,
                    std::function<void(int seen, pid_t opener)> at) {
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fan_ < 0) return std::string("fanotify_init: ") + strerror(errno);
    for (const std::string& p : paths)
      if (fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, p.c_str()) != 0)
        return std::string("fanotify_mark: ") + strerror(errno);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return std::string("eventfd: ") + strerror(errno);
    threadWorkBegins();
    thread_ = std::thread([this, at = std::move(at)] { answer(at); });
    return {};
  }
  // Ends the answering (no open waits for an answer any more); how many
  // opens were seen.
  int stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
    for (int* fd : {&fan_, &stop_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    return seen_;
  }
  OpenHold() = default;
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  ~OpenHold() { stop(); }

 private:
  void answer(const std::function<void(int, pid_t)>& at) {
    alignas(struct fanotify_event_metadata) char buf[4096];
    for (;;) {
      threadWorkEnds();
      struct pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      threadWorkBegins();
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents) break;
      ssize_t n = read(fan_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        at(++seen_, m->pid);
        // The opener may have ended meanwhile, and its event with it.
        struct fanotify_response allow = {m->fd, FAN_ALLOW};
        (void)!write(fan_, &allow, sizeof allow);
        close(m->fd);
      }
    }
    threadWorkEnds();
  }
  int fan_ = -1, stop_ = -1;
  std::thread thread_;
  int seen_ = 0;
};

}  // namespace kez::test
