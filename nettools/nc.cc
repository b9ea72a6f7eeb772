// nc: copies bytes between standard input and output and one peer, as a
// TCP or UDP client, a TCP listener for exactly one connection or a UDP
// listener for exactly one datagram. In the connection modes a copier
// thread sends standard input while the applet's thread copies the peer to
// standard output; the two share only the socket, and the applet's thread
// returns only after the copier has ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "netconfig/socket_deadline.h"
#include "nettools/http_client.h"
#include "nettools/nettools_applets.h"

namespace kez {

extern const char kNcHelp[] =
    "Usage: nc [-u] [-w SECONDS] HOST PORT\n"
    "       nc -l [-u] [-p PORT] [PORT]\n"
    "Copy data over a TCP or UDP connection.";

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxDatagram = 65535;

struct NcOptions {
  bool listen = false;
  bool udp = false;
  std::string port;
  std::chrono::nanoseconds timeout{0};  // 0: none
  std::vector<std::string> operands;
};

// Seconds as a decimal floating-point number; anything else counts as 0,
// and 0 or less, or more than the nanosecond count holds, is no limit.
std::chrono::nanoseconds ncSeconds(std::string_view text) {
  Result<std::chrono::nanoseconds> span = parseSeconds(text);
  if (!span.ok() || span.value == std::chrono::nanoseconds::max()) return {};
  return span.value;
}

constexpr std::string_view kApplet = "nc";

constexpr LongOption kNcWords[] = {
    {"-l", 'l'},
    {"-u", 'u'},
    {"-p", 'p', ArgValue::kSeparate},
    {"-w", 'w', ArgValue::kSeparate},
};
// An option without its value ends the run with no message: the empty one.
const ArgSyntax kNcSyntax{
    .longs = kNcWords,
    .wholeWords = true,
    .invalidWord = "unsupported option %q",
    .missingValue = "",
};

// Usage errors have status 2; an empty message is printed as nothing.
Result<NcOptions> parseNcOptions(const Args& args) {
  NcOptions o;
  ArgWalker w(args, kNcSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'l': o.listen = true; break;
      case 'u': o.udp = true; break;
      case 'p': o.port = w.value(); break;
      case 'w': o.timeout = ncSeconds(w.value()); break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

Result<uint16_t> parsePort(const std::string& text) {
  uint64_t p = 0;
  if (!parseUint64(text, &p) || p > 65535) {
    return Error::text(std::string("invalid port ").append(quote(text)));
  }
  return static_cast<uint16_t>(p);
}

// A socket connected to host and port, address after address; the lookup
// and the connect attempt bounded by the timeout when there is one.
Result<UniqueFd> dialPeer(const std::string& host, const std::string& portText, bool udp,
                          std::chrono::nanoseconds timeout) {
  std::string display = host.find(':') != std::string::npos
                            ? std::string("[").append(host).append("]:").append(portText)
                            : std::string(host).append(":").append(portText);
  Result<uint16_t> port = parsePort(portText);
  if (!port.ok()) return port.err;
  Deadline deadline = Deadline::max();
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  Result<std::vector<Bytes>> addrs = resolveHostDefault(host, deadline);
  if (!addrs.ok()) return addrs.err;
  Error last;
  for (const Bytes& ip : addrs.value) {
    socklen_t len = 0;
    sockaddr_storage ss = socketAddress(ip, port.value, &len);
    UniqueFd fd(
        ::socket(ss.ss_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = Error::fromErrno("connect", display);
      continue;
    }
    int err = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Deadline::duration::zero()) {
          err = ETIMEDOUT;
          break;
        }
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p = {fd.get(), POLLOUT, 0};
        int r =
            ::poll(&p, 1, deadline == Deadline::max() || ms > 1 << 30 ? -1 : static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        socklen_t el = sizeof err;
        if (r < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        if (r != 0) break;
      }
    }
    if (err != 0) {
      last = Error::sys(err, "connect", display);
      continue;
    }
    return fd;
  }
  if (!last) last = Error::sys(EADDRNOTAVAIL, "connect", display);
  return last;
}

// A socket bound to the port on every local address: IPv6 taking IPv4 as
// well, or IPv4 alone where the machine has no IPv6.
Result<UniqueFd> bindAll(uint16_t port, bool udp, std::string_view portText) {
  std::string display = std::string(":").append(portText);
  int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
  UniqueFd fd(::socket(AF_INET6, type, 0));
  int one = 1, zero = 0;
  if (fd.get() >= 0) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (!udp) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Error::fromErrno("listen", display);
    }
  } else {
    fd = UniqueFd(::socket(AF_INET, type, 0));
    if (fd.get() < 0) return Error::fromErrno("listen", display);
    if (!udp) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Error::fromErrno("listen", display);
    }
  }
  if (!udp && ::listen(fd.get(), 1) != 0) return Error::fromErrno("listen", display);
  return fd;
}

bool isTimeout(const Error& e) { return isNetworkTimeout(e); }

// Copies both ways until the peer's stream ends (or the deadline passes)
// and standard input is used up.
int runConnection(int fd, bool udp, std::chrono::nanoseconds timeout) {
  Deadline deadline = Deadline::max();
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  std::thread copier([fd, udp, deadline] {
    std::vector<char> buf(kBlock);
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (writeWithDeadline(fd, std::string_view(buf.data(), static_cast<size_t>(n)), deadline)) {
        break;
      }
    }
    if (!udp) ::shutdown(fd, SHUT_WR);
  });
  Error failure;
  std::vector<char> buf(kBlock);
  for (;;) {
    Result<size_t> n = readWithDeadline(fd, buf.data(), buf.size(), deadline);
    if (!n.ok()) {
      if (!isTimeout(n.err)) failure = n.err;
      break;
    }
    if (n.value == 0 && !udp) break;
    if (Error e = writeAll(1, std::string_view(buf.data(), n.value), stdName(1))) {
      failure = e;
      break;
    }
  }
  copier.join();
  if (failure) return reportError(kApplet, failure);
  return 0;
}

int runUdpListener(int fd) {
  std::vector<char> buf(kMaxDatagram);
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return 1;
  Error written = writeAll(1, std::string_view(buf.data(), static_cast<size_t>(n)), stdName(1));
  std::string in;
  for (;;) {
    ssize_t r = ::read(0, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    in.append(buf.data(), static_cast<size_t>(r));
  }
  // The reply still goes out when the datagram could not be printed; the
  // failed write is reported as the stream path reports it.
  if (!in.empty() &&
      ::sendto(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) < 0)
    return reportError(kApplet, Error::fromErrno("send"));
  if (written) return reportError(kApplet, written);
  return 0;
}

// Serves exactly one connection, or one datagram with -u.
int runListener(const NcOptions& o) {
  std::string portText = !o.port.empty() ? o.port : o.operands.empty() ? "" : o.operands.back();
  if (portText.empty()) return 2;
  Result<uint16_t> port = parsePort(portText);
  if (!port.ok()) return reportError(kApplet, port.err);
  Result<UniqueFd> sock = bindAll(port.value, o.udp, portText);
  if (!sock.ok()) return reportError(kApplet, sock.err);
  if (o.udp) return runUdpListener(sock.value.get());
  int c;
  do {
    c = ::accept4(sock.value.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return reportError(kApplet, Error::fromErrno("accept"));
  UniqueFd conn(c);
  // The listening socket stays open, accepting nothing more, to the end.
  return runConnection(conn.get(), false, o.timeout);
}

int runClient(const NcOptions& o) {
  if (o.operands.size() != 2) return 2;
  Result<UniqueFd> fd = dialPeer(o.operands[0], o.operands[1], o.udp, o.timeout);
  if (!fd.ok()) return reportError(kApplet, fd.err);
  return runConnection(fd.value.get(), o.udp, o.timeout);
}

}  // namespace

int cmdNc(Args args) {
  Result<NcOptions> parsed = parseNcOptions(args);
  if (!parsed.ok()) return parsed.err.str().empty() ? 2 : reportError(kApplet, parsed.err, 2);
  return parsed.value.listen ? runListener(parsed.value) : runClient(parsed.value);
}

}  // namespace kez
