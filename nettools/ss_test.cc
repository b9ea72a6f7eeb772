// ss and netstat against the kernel's own tables, in a network namespace of
// the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::NetNamespace;
using test::RunOptions;
using test::RunResult;

// Sockets a child opens inside the namespace before it runs kez.
struct Listener {
  int family;
  int type;
  const char* address;
  int port;
  bool v6Only = false;
  bool listen = true;
};

// Returns a bound socket, or -1 when a step fails. The caller lets the descriptor go on purpose:
// the socket must stay open until the child exits, or the kernel would no longer list it.
int openSocket(const Listener& l) {
  // Close-on-exec keeps the socket out of the kez process, so the owner netstat finds is the test
  // program alone.
  int fd = socket(l.family, l.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l.family == AF_INET6) {
    // Set explicitly both ways, because the default comes from a system setting, and before bind,
    // after which the kernel refuses the change.
    int v6 = l.v6Only ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET6, l.address, &a.sin6_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    inet_pton(AF_INET, l.address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  // A TCP socket enters the LISTEN state through this call; a datagram socket is complete after
  // bind. The member listen is the switch, the bare name the system call.
  if (l.type == SOCK_STREAM && l.listen && listen(fd, 4) != 0) return -1;
  return fd;
}

// Drops the newlines, so a missing final one makes no difference, and keeps repeated lines, so an
// extra row still shows up in a comparison.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The owner column (this test program under a process ID that differs
// between runs, cut to 19 characters) as OWNER.
std::string withoutPids(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    size_t slash = line.rfind("/nettools");
    if (slash != std::string::npos) {
      // Steps back from the slash over the process ID. In a row ending in 4321/nettools_test it
      // stops before the 4, and all from there on, padding included, becomes OWNER.
      size_t digits = slash;
      while (digits > 0 && isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
      // The text /nettools is 9 characters long, and only a program name's remainder or padding
      // may follow. A line with anything else there, or with no digits before the slash, is left
      // alone.
      bool tail =
          line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_ ", slash + 9) == std::string::npos;
      if (digits < slash && tail) line = line.substr(0, digits) + "OWNER";
    }
    out += line;
    if (nl < text.size()) out += '\n';
    start = nl + 1;
  }
  return out;
}

class SocketReports : public CliTest {
 protected:
  // Opens the sockets inside the namespace, runs kez ARGS there and passes
  // on its output; a socket that cannot be opened is status 99.
  RunResult runWith(const NetNamespace& n, const std::vector<Listener>& sockets,
                    std::vector<std::string> args, RunOptions inner = {}) {
    args.insert(args.begin(), "kez");
    RunOptions opts = withDefaults(inner);
    // One child opens the sockets and then waits for kez, so they exist while the tables are read
    // and vanish with the child. Later calls can therefore bind the same ports again.
    return n.run(
        [&]() {
          for (const Listener& l : sockets) {
            if (openSocket(l) < 0) return 99;
          }
          RunResult r = test::runProgram(test::kezBinary(), args, opts);
          fputs(r.out.c_str(), stdout);
          fputs(r.err.c_str(), stderr);
          return r.status;
        },
        {.keepFilter = true});
  }
};

NAMESPACE_TEST_F(SocketReports, SsListeners) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  const std::string heading = "Netid State  Local Address:Port       Peer Address:Port\n";
  RunResult r = runWith(*n, {}, {"ss", "-t"});
  EXPECT_EQ(r.out, heading);
  EXPECT_EQ(r.status, 0);

  // Ports 22 and 23 have the same all-zero address in the text table. Only the diagnostics dump
  // tells that 23 is IPv6-only, so [::]:23 beside *:22 shows that the real dump worked.
  r = runWith(*n,
              {{AF_INET, SOCK_STREAM, "127.0.0.1", 45678},
               {AF_INET6, SOCK_STREAM, "::", 22},
               {AF_INET6, SOCK_STREAM, "::", 23, true},
               {AF_INET6, SOCK_STREAM, "::1", 631, true},
               {AF_INET, SOCK_DGRAM, "0.0.0.0", 68}},
              {"ss", "-tul"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Within a table the rows come in the kernel's own order.
  EXPECT_EQ(sortedLines(r.out),
            sortedLines(heading + "tcp   LISTEN 127.0.0.1:45678          0.0.0.0:*\n"
                                  "tcp6  LISTEN *:22                     *:*\n"
                                  "tcp6  LISTEN [::]:23                  [::]:*\n"
                                  "tcp6  LISTEN [::1]:631                [::]:*\n"
                                  "udp   UNCONN 0.0.0.0:68               0.0.0.0:*\n"));
}

NAMESPACE_TEST_F(SocketReports, NetstatSockets) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  std::vector<Listener> sockets = {{AF_INET6, SOCK_STREAM, "::", 22, true},
                                   {AF_INET, SOCK_DGRAM, "0.0.0.0", 68}};
  // Both sockets count as listening, the unconnected UDP one too, so without -l the headings are
  // the whole report.
  RunResult r = runWith(*n, sockets, {"netstat", "-tu"});
  EXPECT_EQ(r.out,
            "Active Internet connections (w/o servers)\n"
            "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n");
  r = runWith(*n, sockets, {"netstat", "-tulpn"});
  // Each run has its own child and so its own process ID, which is why both sides are masked
  // before comparing.
  RunResult separate = runWith(*n, sockets, {"netstat", "-t", "-u", "-l", "-p", "-n"});
  EXPECT_EQ(withoutPids(r.out), withoutPids(separate.out));
  EXPECT_NE(r.out.find("Active Internet connections (only servers)\n"), std::string::npos);
  // In :::22 the address :: is followed by a colon and the port. The leading newline ties the
  // match to the start of a row.
  EXPECT_NE(withoutPids(r.out).find(
                "\ntcp6       0      0 :::22                   :::*                    "
                "LISTEN      OWNER\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(withoutPids(r.out).find("\nudp        0      0 0.0.0.0:68              0.0.0.0:*    "
                                    "                       OWNER\n"),
            std::string::npos)
      << r.out;
}

NAMESPACE_TEST_F(SocketReports, NetstatTables) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  RunResult r = n->run(
      [&]() {
        RunOptions opts = withDefaults({});
        RunResult a = test::runProgram(
            test::kezBinary(), {"kez", "ip", "addr", "add", "192.0.2.5/24", "dev", "lo"}, opts);
        // An address on lo puts its prefix in the local table only: the
        // main table, which the report shows, gets the route by hand.
        RunResult routeAdd = test::runProgram(
            test::kezBinary(), {"kez", "ip", "route", "add", "192.0.2.0/24", "dev", "lo"}, opts);
        if (a.status != 0 || routeAdd.status != 0) return 98;
        RunResult route = test::runProgram(test::kezBinary(), {"kez", "netstat", "-rn"}, opts);
        RunResult dev = test::runProgram(test::kezBinary(), {"kez", "netstat", "-i"}, opts);
        fputs(route.out.c_str(), stdout);
        fputs(dev.out.c_str(), stdout);
        // Folds two statuses into one that is zero only when both are: 1 and 2 give 12.
        return route.status * 10 + dev.status;
      },
      {.keepFilter = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("Kernel IP routing table\n"
                 "Destination     Gateway         Genmask         Flags   MSS Window  irtt "
                 "Iface\n"
                 "192.0.2.0       0.0.0.0         255.255.255.0   U         0 0          0 lo\n"),
      std::string::npos)
      << r.out;
  // 65536 is the loopback device's usual MTU; the flags LRU, checked next, mean loopback, running
  // and up.
  EXPECT_NE(r.out.find("\nlo              65536 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" LRU\n"), std::string::npos) << r.out;
}

NAMESPACE_TEST_F(SocketReports, NetstatOwnersAsNonRoot) {
  std::optional<NetNamespace> n = NetNamespace::make("");
  if (!n) return;
  // Only kez runs as nobody; the child opens the socket first, under its own user. kez can then
  // read the socket table but not the child's descriptors, so the owner is a dash and the warning
  // goes to standard error.
  RunResult r = runWith(*n, {{AF_INET, SOCK_STREAM, "127.0.0.1", 5000}}, {"netstat", "-lpt"},
                        {.asNobody = true});
  EXPECT_EQ(r.err,
            "(Not all processes could be identified, non-owned process info\n"
            " will not be shown, you would have to be root to see it all.)\n");
  EXPECT_NE(r.out.find("LISTEN      -                   \n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kez
