// Socket reads and writes that give up at a deadline, for the network
// clients: the wait is a poll on the socket, and the transfer itself never
// blocks, so a datagram that vanishes between the two cannot stall a read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/error.h"

namespace kez {

using Deadline = std::chrono::steady_clock::time_point;

// now plus seconds, or the clock's last moment when that lies beyond it.
Deadline deadlineAfter(int64_t seconds);

// Waits until fd is ready for the poll events (or has an error to report)
// or the deadline passes, which is the error ETIMEDOUT.
Error waitForSocket(int fd, short events, Deadline deadline);

// One recv on a socket into buf once it is readable; a datagram longer than
// buf is cut. An expired deadline is the error ETIMEDOUT.
Result<size_t> readWithDeadline(int fd, void* buf, size_t n, Deadline deadline);
// Sends all of data on a connected socket, waiting for room up to deadline.
Error writeWithDeadline(int fd, std::string_view data, Deadline deadline);

// True when the error is, or wraps, a timeout: an expired deadline.
bool isNetworkTimeout(const Error& e);

}  // namespace kez
