/*
 * Bounds socket transfers by one absolute moment on the steady clock, so retries share a single
 * time budget. Reads and writes alternate a poll with a non-blocking call, and go back to the poll
 * when that call finds nothing to do or is interrupted.
 */
#include "netconfig/socket_deadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace kez {

Error waitForSocket(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    // Tested before the poll, so a past deadline fails even when fd is ready.
    if (left <= std::chrono::steady_clock::duration::zero()) return Error::sys(ETIMEDOUT);
    // Rounded up, so the wait never ends just before the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    struct pollfd p = {fd, events, 0};
    // A wait beyond INT_MAX milliseconds, about 24 days, is split: poll returns 0 and the loop
    // recomputes what is left.
    int r = ::poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (r < 0 && errno != EINTR) return Error::fromErrno("poll");
    if (r > 0) return {};
  }
}

Deadline deadlineAfter(int64_t seconds) {
  Deadline now = std::chrono::steady_clock::now();
  // Saturates instead of running past the clock's range.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Deadline::max() - now).count();
  // Compared before adding, since the sum could overflow.
  if (seconds >= room) return Deadline::max();
  return now + std::chrono::seconds(seconds);
}

Result<size_t> readWithDeadline(int fd, void* buf, size_t n, Deadline deadline) {
  for (;;) {
    if (Error e = waitForSocket(fd, POLLIN, deadline)) return e;
    ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    // Zero is a success too: an empty datagram or the end of a stream.
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error::fromErrno("read");
  }
}

Error writeWithDeadline(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (Error e = waitForSocket(fd, POLLOUT, deadline)) return e;
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      // A stream may take only part: 4 of 10 bytes sent leaves 6 for the next round.
      data.remove_prefix(static_cast<size_t>(sent));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Error::fromErrno("write");
    }
  }
  return {};
}

// An ETIMEDOUT from recv or send itself counts too.
bool isNetworkTimeout(const Error& e) { return e.code() == ETIMEDOUT; }

}  // namespace kez
