/*
 * Runs nc as a command against real loopback sockets: as a client of a peer made by the test, and
 * as a listener that the test itself talks to. kez() returns only when nc has ended, so a
 * listening nc runs in a thread, and its result may be read only after the join. Output, errors
 * and status are mostly joined into one string, so one comparison covers them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "nettools/http_server_fixture.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;
using test::TestConn;
using test::TestServer;

// A port that was free a moment ago.
int freePort(int type) {
  // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it was.
  // The type matters because TCP and UDP ports are separate.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class NcTest : public test::CliTest {};

// A wrong number of operands or a missing option value gives status 2 in silence; only an
// unsupported word gets a message. Options are matched as whole words, so "-lu" is not -l and -u.
CLI_TEST_F(NcTest, UsageErrors) {
  checkCases({
      {{"nc", "127.0.0.1"}, "", "", "", 2},
      {{"nc", "a", "b", "c"}, "", "", "", 2},
      {{"nc", "-lu", "9000"}, "", "", "nc: unsupported option \"-lu\"\n", 2},
      {{"nc", "-l"}, "", "", "", 2},
      {{"nc", "-p"}, "", "", "", 2},
      {{"nc", "127.0.0.1", "1", "-w"}, "", "", "", 2},
      {{"nc", "-", "1"}, "", "", "nc: unsupported option \"-\"\n", 2},
  });
}

CLI_TEST_F(NcTest, ClientCopiesBothWays) {
  // The peer answers with what it got once nc's side has ended.
  TestServer server([](TestConn& c) {
    // The read loop ends only because nc shuts down its sending side when its input is used up.
    // Without that, the peer would wait for more data while nc waited for the answer.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = c.read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    c.write("got:" + got);
  });
  const std::string port = std::to_string(server.port());
  RunResult r = runIn("nc", {"127.0.0.1", port}, "hi");
  EXPECT_EQ(r.out + "|" + r.err + "|" + std::to_string(r.status), "got:hi||0");
  // A -w value that is no number means no limit rather than an error, and "--" ends the options.
  // With empty input the peer still sees the end and answers "got:".
  r = runIn("nc", {"-w", "x", "--", "127.0.0.1", port}, "");
  EXPECT_EQ(r.out + "|" + std::to_string(r.status), "got:|0");

  // No one listens on this port any more, so the connect is refused.
  const int closed = freePort(SOCK_STREAM);
  r = kez({"nc", "127.0.0.1", std::to_string(closed)});
  EXPECT_EQ(r.err + std::to_string(r.status),
            "nc: connect 127.0.0.1:" + std::to_string(closed) + ": connection refused\n1");
}

CLI_TEST_F(NcTest, TimeoutEndsAnIdleConnection) {
  // The peer never speaks and never closes while nc runs.
  std::atomic<bool> release{false};
  TestServer idle([&release](TestConn& c) {
    char b;
    // Returns once nc has sent its end of input; from then on the open connection is held by the
    // wait below, so only the deadline can end nc's read.
    while (c.read(&b, 1) > 0) {
    }
    test::waitUntil([&release] { return release.load(); });
  });
  auto start = std::chrono::steady_clock::now();
  RunResult r = kez({"nc", "-w", "1", "127.0.0.1", std::to_string(idle.port())});
  // Lets the peer's handler finish; it would otherwise go on waiting after nc is gone.
  release = true;
  // Reaching the -w limit is a normal end: no message and status 0. The elapsed time below shows
  // that nc did wait for it.
  EXPECT_EQ(r.out + r.err + std::to_string(r.status), "0");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

CLI_TEST_F(NcTest, TcpListenerServesOneConnection) {
  const int port = freePort(SOCK_STREAM);
  RunResult r;
  std::thread listener([&] {
    // The operand "x" is no valid port, so the run works only if -p takes precedence over it.
    r = kez({"nc", "-l", "-p", std::to_string(port), "x"}, {.in = "back"});
  });
  // Connecting is the wait: refused until nc listens, then that one
  // connection is the one it serves.
  int fd = -1;
  ASSERT_TRUE(test::waitUntil([&] {
    // A new socket for each attempt, because a socket whose connect failed cannot portably be used
    // again.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::close(fd);
    return false;
  }));
  ASSERT_EQ(::send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  ::shutdown(fd, SHUT_WR);
  // Reads until nc ends its side, which it does after sending all of "back".
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // r is written by the thread, so it must not be read before this.
  listener.join();
  EXPECT_EQ(r.out + "|" + got + "|" + std::to_string(r.status), "hi|back|0");
}

CLI_TEST_F(NcTest, UdpListenerAnswersTheFirstDatagram) {
  // The empty reply covers the case where nc prints the datagram and sends nothing back.
  for (std::string reply : {"answer", ""}) {
    const int port = freePort(SOCK_DGRAM);
    RunResult r;
    // With an empty reply no datagram will come, so the end of nc is the only sign that a ping
    // arrived.
    std::atomic<bool> finished{false};
    std::thread listener([&] {
      r = kez({"nc", "-l", "-u", std::to_string(port)}, {.in = reply});
      finished = true;
    });
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // Connecting the UDP socket makes the kernel report an unreachable port as an error on it, and
    // limits what is received to nc's address.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Datagrams sent before nc is bound are lost; the first one it gets
    // is the one it prints.
    std::string got;
    bool done = test::waitUntil([&] {
      (void)::send(fd, "ping", 4, MSG_NOSIGNAL);
      if (reply.empty()) return finished.load();
      // Pings that found no one come back as errors; they go first.
      for (;;) {
        char buf[64];
        // Does not block: with nothing there yet the predicate is false and waitUntil sends
        // another ping.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        if (n < 0 && errno == ECONNREFUSED) continue;
        return n > 0;
      }
    });
    listener.join();
    ::close(fd);
    EXPECT_TRUE(done);
    // Several pings may have been sent, but "ping" must appear once, since nc prints a single
    // datagram.
    EXPECT_EQ(r.out + "|" + got + "|" + std::to_string(r.status), "ping|" + reply + "|0");
  }
}

CLI_TEST_F(NcTest, Ipv6Literal) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The port is left at 0 for the kernel to pick and read back below. A machine without ::1 skips
  // the test.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ::listen(s, 1);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // nc is forked once the peer's start-up is over and it waits.
  test::threadWorkBegins();
  std::thread peer([s] {
    test::threadWorkEnds();
    int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) {
      (void)::send(c, "six", 3, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  RunResult r = kez({"nc", "::1", std::to_string(ntohs(a.sin6_port))});
  // The socket is closed only after the peer has finished with accept on it.
  peer.join();
  ::close(s);
  EXPECT_EQ(r.out + r.err + std::to_string(r.status), "six0");
}

}  // namespace
}  // namespace kez
