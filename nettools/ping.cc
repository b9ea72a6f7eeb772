// ping: ICMP or ICMPv6 echo requests over a raw socket (or, for a user
// without the privilege, the kernel's echo socket), one outstanding at a
// time. Nothing from the wire is trusted: a packet counts only when it is
// an echo reply from the target carrying this run's identifier (on the
// kernel's socket, the kernel's own, which it matched) and the awaited
// sequence; everything else is read past.
#include "nettools/ping.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>

#include "frame/args.h"
#include "frame/clock.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "netconfig/socket_deadline.h"
#include "nettools/nettools_applets.h"
#include "nettools/traceroute.h"

namespace kez {

extern const char kPingHelp[] =
    "Usage: ping [-46] [-c COUNT] [-W SECONDS] [-i SECONDS] HOST\n"
    "Send IPv4 or IPv6 ICMP echo requests. The address family is selected from the\n"
    "resolved address unless -4 or -6 is specified.";

uint16_t icmpChecksum(ByteView message) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < message.size(); i += 2)
    sum += static_cast<uint32_t>(message[i] << 8 | message[i + 1]);
  if (i < message.size()) sum += static_cast<uint32_t>(message[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t icmpOffset(ByteView packet, int family) {
  if (family == 4 && packet.size() >= 20 && packet[0] >> 4 == 4) return (packet[0] & 0x0f) * 4u;
  return 0;
}

int matchPingReply(ByteView packet, int family, ByteView sender, ByteView target,
                   std::optional<uint16_t> identifier, uint16_t sequence) {
  size_t off = icmpOffset(packet, family);
  if (packet.size() < off + 8) return -1;
  ByteView icmp = packet.subspan(off);
  if (icmp[0] != (family == 4 ? 0 : 129)) return -1;
  if (identifier && (icmp[4] << 8 | icmp[5]) != *identifier) return -1;
  if ((icmp[6] << 8 | icmp[7]) != sequence) return -1;
  if (sender.size() != target.size() || !std::equal(sender.begin(), sender.end(), target.begin()))
    return -1;
  return static_cast<int>(icmp.size());
}

ByteView icmpSender(const sockaddr_storage& from, int family) {
  if (from.ss_family == AF_INET && family == 4)
    return ByteView(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr),
        4);
  if (from.ss_family == AF_INET6 && family == 6)
    return ByteView(
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr),
        16);
  return {};
}

int64_t pingLoss(int64_t count, int64_t received) {
  if (count <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(count - received) * 100 / count);
}

namespace {

struct PingOptions {
  int64_t count = 4;
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  int family = 0;
  std::string host;
};

constexpr std::string_view kApplet = "ping";

constexpr LongOption kPingWords[] = {
    {"-c", 'c', ArgValue::kSeparate},
    {"-W", 'W', ArgValue::kSeparate},
    {"-i", 'i', ArgValue::kSeparate},
    {"-4", '4'},
    {"-6", '6'},
};
// Its Part gives "--" no meaning: it is an unsupported option like any other.
// An option without its value ends the run with no message: the empty one.
const ArgSyntax kPingSyntax{
    .longs = kPingWords,
    .doubleDash = false,
    .wholeWords = true,
    .invalidWord = "unsupported option %q",
    .missingValue = "",
};

Error applyPingOption(PingOptions& o, int id, const std::string& v) {
  switch (id) {
    case 'c':
      if (!parseInt64(v, &o.count) || o.count < 1)
        return Error::text(strf("invalid count %s", quote(v).c_str()));
      break;
    case 'W':
      if (!parseBoundedSeconds(v, HUGE_VAL, false, &o.timeout))
        return Error::text(strf("invalid timeout %s", quote(v).c_str()));
      break;
    case 'i':
      if (!parseBoundedSeconds(v, HUGE_VAL, true, &o.interval))
        return Error::text(strf("invalid interval %s", quote(v).c_str()));
      break;
    default: {  // -4, -6
      int f = id - '0';
      if (o.family != 0 && o.family != f) return Error::text("-4 and -6 are mutually exclusive");
      o.family = f;
    }
  }
  return {};
}

// A missing value is an error with an empty message: status 2, nothing printed.
Result<PingOptions> parsePingOptions(const Args& args) {
  PingOptions o;
  ArgWalker w(args, kPingSyntax);
  while (w.next()) {
    if (Error e = applyPingOption(o, w.id(), w.value())) return e;
  }
  if (w.failed()) return w.error();
  // The last operand wins.
  for (std::string& host : w.takeOperands()) o.host = std::move(host);
  if (o.host.empty()) return Error::text("missing or invalid host");
  return o;
}

Bytes echoMessage(int family, uint16_t identifier, uint16_t sequence) {
  Bytes m(64, 0);
  m[0] = family == 4 ? 8 : 128;
  m[4] = static_cast<uint8_t>(identifier >> 8);
  m[5] = static_cast<uint8_t>(identifier);
  m[6] = static_cast<uint8_t>(sequence >> 8);
  m[7] = static_cast<uint8_t>(sequence);
  auto stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  for (int b = 0; b < 8; ++b) m[8 + b] = static_cast<uint8_t>(stamp >> (56 - 8 * b));
  if (family == 4) {
    uint16_t sum = icmpChecksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
  }
  return m;
}

double truncatedMillis(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

struct PingSocket {
  UniqueFd fd;
  // The kernel's echo socket: it writes its own identifier into each
  // request and hands this socket only the replies that carry it, each
  // without its IP header.
  bool kernelIdentifier = false;
};

// The raw socket bound to the wildcard address of the target's family; where
// the raw socket is refused for want of the privilege, the kernel's echo
// socket, which the users of net.ipv4.ping_group_range may open. When both
// are refused, the raw socket's refusal is the one said.
Result<PingSocket> openPingSocket(const TraceTarget& t) {
  socklen_t len;
  sockaddr_storage any{};
  any.ss_family = socketAddress(t.address, 0, &len).ss_family;
  const int protocol = t.family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  PingSocket s;
  s.fd = UniqueFd(::socket(any.ss_family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!s.fd.valid()) {
    Error refused = Error::fromErrno("socket");
    if (refused.code() != EPERM && refused.code() != EACCES) return refused;
    s.fd = UniqueFd(::socket(any.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
    if (!s.fd.valid()) return refused;
    s.kernelIdentifier = true;
  }
  if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0)
    return Error::fromErrno("bind");
  return s;
}

struct PingRun {
  const PingOptions& o;
  const TraceTarget& target;
  int fd;
  std::optional<uint16_t> identifier;  // none: the kernel matched it already
  Writer& out;
};

// Request j and the wait for its reply, whose line it prints: the delay, or
// nothing when the request is lost (a failed send or read, the timeout).
std::optional<std::chrono::nanoseconds> pingOnce(const PingRun& r, int64_t j) {
  const int family = r.target.family;
  const Bytes& ip = r.target.address;
  socklen_t len;
  sockaddr_storage to = socketAddress(ip, 0, &len);
  const auto sequence = static_cast<uint16_t>(j % 65536);
  Bytes message = echoMessage(family, r.identifier.value_or(0), sequence);
  auto start = std::chrono::steady_clock::now();
  Deadline deadline = start + r.o.timeout;
  if (::sendto(r.fd, message.data(), message.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
               len) < 0)
    return std::nullopt;
  uint8_t buf[1500];
  for (;;) {
    if (waitForSocket(r.fd, POLLIN, deadline)) return std::nullopt;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(r.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    ByteView sender = icmpSender(from, family);
    int size = matchPingReply(ByteView(buf, static_cast<size_t>(n)), family, sender, ip,
                              r.identifier, sequence);
    if (size < 0) continue;
    auto delay = std::chrono::steady_clock::now() - start;
    r.out.printf("%d bytes from %s: icmp_seq=%lld time=%.3f ms\n", size, formatIP(sender).c_str(),
                 static_cast<long long>(j), truncatedMillis(delay));
    return delay;
  }
}

int runPing(const PingOptions& o, const TraceTarget& target, const PingSocket& socket) {
  Writer out(1, 0);
  std::optional<uint16_t> identifier;
  if (!socket.kernelIdentifier) identifier = static_cast<uint16_t>(getpid() % 65536);
  PingRun run{o, target, socket.fd.get(), identifier, out};
  out.printf("PING %s (%s): 56 data bytes\n", o.host.c_str(), formatIP(target.address).c_str());
  int64_t received = 0;
  std::chrono::nanoseconds total{};
  for (int64_t j = 1; j <= o.count; ++j) {
    if (std::optional<std::chrono::nanoseconds> delay = pingOnce(run, j)) {
      total += *delay;
      ++received;
    }
    if (j < o.count && o.interval.count() > 0) sleepFor(o.interval);
  }
  int64_t loss = pingLoss(o.count, received);
  out.printf(
      "--- %s ping statistics ---\n%lld packets transmitted, %lld received, %lld%% packet loss\n",
      o.host.c_str(), static_cast<long long>(o.count), static_cast<long long>(received),
      static_cast<long long>(loss));
  if (received > 0) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(total).count();
    out.printf("round-trip avg = %.3f ms\n",
               static_cast<double>(micros) / 1000.0 / static_cast<double>(received));
  }
  if (out.err()) return reportError(kApplet, writeError(out.err()));
  return received > 0 ? 0 : 1;
}

}  // namespace

int cmdPing(Args args) {
  Result<PingOptions> parsed = parsePingOptions(args);
  if (!parsed.ok()) return parsed.err.str().empty() ? 2 : reportError(kApplet, parsed.err, 2);
  const PingOptions& o = parsed.value;
  Result<TraceTarget> target = resolveTraceHost(o.host, o.family);
  if (!target.ok()) return reportError(kApplet, target.err, 2);
  Result<PingSocket> socket = openPingSocket(target.value);
  if (!socket.ok()) return reportError(kApplet, socket.err, 2);
  return runPing(o, target.value, socket.value);
}

}  // namespace kez
