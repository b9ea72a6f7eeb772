#include "netconfig/socket_deadline.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kez {
namespace {

TEST(SocketDeadline, ReadsWritesAndGivesUp) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  const Deadline later = deadlineAfter(60);
  // A datagram longer than the buffer is cut to it.
  ASSERT_EQ(writeWithDeadline(sv[0], "datagram", later).str(), "");
  char buf[4];
  Result<size_t> n = readWithDeadline(sv[1], buf, sizeof buf, later);
  ASSERT_TRUE(n.ok()) << n.err.str();
  EXPECT_EQ(std::string(buf, n.value), "data");
  // Nothing left: an expired deadline is a timeout, at once.
  n = readWithDeadline(sv[1], buf, sizeof buf, std::chrono::steady_clock::now());
  EXPECT_EQ(n.err.code(), ETIMEDOUT);
  EXPECT_TRUE(isNetworkTimeout(n.err));
  EXPECT_FALSE(isNetworkTimeout(Error::sys(ECONNREFUSED)));
  EXPECT_FALSE(isNetworkTimeout(Error::text("timed out")));
  // A full socket buffer makes a write wait for room, up to the deadline.
  const std::string block(4096, 'x');
  Error e;
  for (int i = 0; i < 100000 && !e; ++i) e = writeWithDeadline(sv[0], block, Deadline());
  EXPECT_TRUE(isNetworkTimeout(e)) << e.str();
  close(sv[0]);
  close(sv[1]);
  // A closed descriptor fails like the call, without waiting.
  EXPECT_EQ(readWithDeadline(sv[1], buf, sizeof buf, later).err.code(), EBADF);
  // Far deadlines stay in the clock's range.
  EXPECT_EQ(deadlineAfter(9223372036), Deadline::max());
  EXPECT_GT(deadlineAfter(1), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kez
