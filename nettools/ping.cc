// ping: ICMP or ICMPv6 echo requests over a raw socket, one outstanding at
// a time. Nothing from the wire is trusted: a packet counts only when it is
// an echo reply from the target carrying this process's identifier and the
// awaited sequence; everything else is read past.
#include "nettools/ping.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>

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

// Spans beyond this are as good as for ever and keep deadline sums finite.
constexpr double kLongestSpan = 1e18;

// Seconds as nanoseconds, truncated; false for not-a-number and values
// below the bound (or at it, unless orEqual).
bool parseSeconds(std::string_view v, bool orEqual, std::chrono::nanoseconds* out) {
  double s = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || std::isnan(s)) return false;
  if (orEqual ? !(s >= 0) : !(s > 0)) return false;
  double ns = std::min(s * 1e9, kLongestSpan);
  *out = std::chrono::nanoseconds(static_cast<int64_t>(ns));
  return true;
}

// An empty error with status 2 and no message: an option without its value.
struct PingParse {
  PingOptions options;
  Error err;
  bool quiet = false;
};

PingParse parsePingOptions(const Args& args) {
  PingParse p;
  PingOptions& o = p.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-c" || w == "-W" || w == "-i") {
      if (i + 1 == args.size()) {
        p.quiet = true;
        return p;
      }
      const std::string& v = args[++i];
      if (w == "-c") {
        if (!parseInt64(v, &o.count) || o.count < 1) {
          p.err = Error::text(strf("invalid count %s", quote(v).c_str()));
          return p;
        }
      } else if (w == "-W") {
        if (!parseSeconds(v, false, &o.timeout)) {
          p.err = Error::text(strf("invalid timeout %s", quote(v).c_str()));
          return p;
        }
      } else if (!parseSeconds(v, true, &o.interval)) {
        p.err = Error::text(strf("invalid interval %s", quote(v).c_str()));
        return p;
      }
    } else if (w == "-4" || w == "-6") {
      int f = w[1] - '0';
      if (o.family != 0 && o.family != f) {
        p.err = Error::text("-4 and -6 are mutually exclusive");
        return p;
      }
      o.family = f;
    } else if (w.starts_with("-")) {
      p.err = Error::text(strf("unsupported option %s", quote(w).c_str()));
      return p;
    } else {
      o.host = w;
    }
  }
  if (o.host.empty()) p.err = Error::text("missing or invalid host");
  return p;
}

void sleepFor(std::chrono::nanoseconds span) {
  timespec ts{static_cast<time_t>(span.count() / 1000000000),
              static_cast<long>(span.count() % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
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

}  // namespace

int cmdPing(Args args) {
  PingParse parsed = parsePingOptions(args);
  if (parsed.quiet) return 2;
  if (parsed.err) {
    fatalf("ping", "%s", parsed.err.str().c_str());
    return 2;
  }
  const PingOptions& o = parsed.options;
  Result<TraceTarget> target = resolveTraceHost(o.host, o.family);
  if (!target.ok()) {
    fatalf("ping", "%s", target.err.str().c_str());
    return 2;
  }
  const int family = target.value.family;
  const Bytes& ip = target.value.address;

  socklen_t len;
  sockaddr_storage to = socketAddress(ip, 0, &len);
  // The wildcard address of the same family, to bind to.
  sockaddr_storage any{};
  any.ss_family = to.ss_family;
  UniqueFd fd(::socket(to.ss_family, SOCK_RAW | SOCK_CLOEXEC,
                       family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
  if (!fd.valid()) {
    fatalf("ping", "%s", Error::fromErrno("socket").str().c_str());
    return 2;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), len) != 0) {
    fatalf("ping", "%s", Error::fromErrno("bind").str().c_str());
    return 2;
  }
  const auto identifier = static_cast<uint16_t>(getpid() % 65536);

  Writer out(1, 0);
  out.printf("PING %s (%s): 56 data bytes\n", o.host.c_str(), formatIP(ip).c_str());
  int64_t received = 0;
  std::chrono::nanoseconds total{};
  uint8_t buf[1500];
  for (int64_t j = 1; j <= o.count; ++j) {
    const auto sequence = static_cast<uint16_t>(j % 65536);
    Bytes message = echoMessage(family, identifier, sequence);
    auto start = std::chrono::steady_clock::now();
    Deadline deadline = start + o.timeout;
    bool sent = ::sendto(fd.get(), message.data(), message.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&to), len) >= 0;
    while (sent) {
      if (waitForSocket(fd.get(), POLLIN, deadline)) break;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      ByteView sender = icmpSender(from, family);
      int size = matchPingReply(ByteView(buf, static_cast<size_t>(n)), family, sender, ip,
                                identifier, sequence);
      if (size < 0) continue;
      auto delay = std::chrono::steady_clock::now() - start;
      out.printf("%d bytes from %s: icmp_seq=%lld time=%.3f ms\n", size, formatIP(sender).c_str(),
                 static_cast<long long>(j), truncatedMillis(delay));
      total += delay;
      ++received;
      break;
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
  if (out.err()) {
    fatalf("ping", "write error: %s", out.err().str().c_str());
    return 1;
  }
  return received > 0 ? 0 : 1;
}

}  // namespace kez
