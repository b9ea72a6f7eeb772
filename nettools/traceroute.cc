/*
 * Runs a traceroute over connected UDP sockets, from command-line words to one printed line per
 * hop. The words become options and a host, the host is resolved to one address whose size fixes
 * the family, and hop limits then rise from 1 until a probe reaches the target or the limit runs
 * out. Each probe opens its own socket, sends one datagram and reads the ICMP answer back from
 * that socket's error queue. A lost answer prints as a star and the trace goes on, while a failure
 * of the probe itself ends the run.
 */
#include "nettools/traceroute.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "frame/args.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "netconfig/socket_deadline.h"
#include "nettools/nettools_applets.h"
#include "nettools/resolver.h"

namespace kez {

// A const at namespace scope has internal linkage in C++, so extern is what lets other sources
// link to this text.
extern const char kTracerouteHelp[] =
    "Usage: traceroute [-46n] [-m HOPS] [-q PROBES] [-w SECONDS] HOST\n"
    "Trace an IPv4 or IPv6 route with increasing UDP hop limits and Linux's\n"
    "unprivileged UDP error queue. -n disables reverse DNS.";

namespace {

constexpr std::string_view kPayload = "kez-trace";
// One receive needs far less: on 64-bit Linux a 16-byte header, the 16-byte record and a 28-byte
// IPv6 socket address make 60 bytes.
constexpr size_t kControlBuffer = 256;
constexpr size_t kErrorRecord = 16;  // struct sock_extended_err

// Shared by -m and -q. The upper bound of 255 is also the largest hop limit an IP header can
// carry.
Result<int> traceCount(std::string_view value) {
  int64_t n = 0;
  if (!parseInt64(value, &n) || n < 1 || n > 255)
    return Error::text(strf("invalid value %s", quote(value).c_str()));
  return static_cast<int>(n);
}

Result<std::chrono::nanoseconds> traceWait(std::string_view value) {
  std::chrono::nanoseconds wait{};
  if (!parseBoundedSeconds(value, 60, false, &wait))
    return Error::text(strf("invalid wait time %s", quote(value).c_str()));
  return wait;
}

}  // namespace

namespace {

constexpr LongOption kTraceWords[] = {
    {"-n", 'n'},
    {"-4", '4'},
    {"-6", '6'},
    {"-m", 'm', ArgValue::kSeparate},
    {"-q", 'q', ArgValue::kSeparate},
    {"-w", 'w', ArgValue::kSeparate},
};
// Its Part gives "--" no meaning: it is an unsupported option like any other.
const ArgSyntax kTraceSyntax{
    .longs = kTraceWords,
    .doubleDash = false,
    .operandsInline = true,
    .wholeWords = true,
    .invalidWord = "unsupported option %q",
    .missingLongValue = "%s requires a value",
};

// Reached for the options that take a value, so an id that is not 'w' is 'm' or 'q'. An empty
// Error means success, and on failure the option keeps its earlier value.
Error applyTraceValue(TraceOptions& o, int id, const std::string& v) {
  if (id == 'w') {
    Result<std::chrono::nanoseconds> wait = traceWait(v);
    if (!wait.ok()) return wait.err;
    o.wait = wait.value;
    return {};
  }
  Result<int> n = traceCount(v);
  if (!n.ok()) return n.err;
  (id == 'm' ? o.maxHops : o.probes) = n.value;
  return {};
}

}  // namespace

// Stops at the first bad word, so of several mistakes the leftmost is the one reported.
Result<TraceCommand> parseTraceOptions(const Args& args) {
  TraceCommand c;
  bool haveHost = false;
  ArgWalker w(args, kTraceSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'n': c.options.numeric = true; break;
      case '4':
      // The digit is the family: '6' - '0' is 6. When both options are given the later one wins.
      case '6': c.options.family = w.id() - '0'; break;
      case kArgOperand:
        if (haveHost) return w.fail("unexpected operand %q");
        c.host = w.value();
        haveHost = true;
        break;
      default:
        if (Error e = applyTraceValue(c.options, w.id(), w.value())) return e;
    }
  }
  // next() also ends the loop on a bad word, so the failure must be checked before the host is
  // judged missing.
  if (w.failed()) return w.error();
  // An empty operand counts as a host in the loop but is caught here, so "" reports a missing
  // host.
  if (c.host.empty()) return Error::text("missing host");
  return c;
}

Result<TraceTarget> resolveTraceHost(std::string_view host, int family) {
  // The addresses that came are used: a family whose question went
  // unanswered is reported only when nothing of the wanted family came.
  Result<HostAnswer> found =
      Resolver::system().lookupHostAnswer(host, timeoutContext(std::chrono::seconds(10)));
  if (!found.ok()) return found.err;
  Result<Bytes> ip = found.value.first(family);
  if (!ip.ok()) return ip.err;
  // The size of the address decides the family, which turns a requested 0 into a definite 4 or 6.
  // The probe code relies on that, because it treats every family other than 4 as IPv6.
  if (ip.value.size() == 4) return TraceTarget{ip.value, 4};
  if (ip.value.size() == 16) return TraceTarget{ip.value, 6};
  return Error::text("no address found for requested family");
}

// rest holds a raw socket address. IPv4 keeps its address at bytes 4 to 7, after family and port;
// IPv6 keeps it at bytes 8 to 23, after the flow information as well. A short or mismatched one
// gives "", which the caller replaces.
std::string traceOffenderAddress(ByteView rest, int family) {
  if (rest.size() < 2) return "";
  uint16_t af = 0;
  std::memcpy(&af, rest.data(), 2);  // host byte order
  if (family == 4 && af == AF_INET && rest.size() >= 8) return formatIP(rest.subspan(4, 4));
  if (family == 6 && af == AF_INET6 && rest.size() >= 24) return formatIP(rest.subspan(8, 16));
  return "";
}

// Walks the control messages by hand, copying each header out so that the bytes need no particular
// alignment. Messages of another level or type, or with too short a record, are skipped.
Result<TraceAnswer> parseTraceErrorQueue(ByteView control, int family, ByteView target) {
  const int wantLevel = family == 4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int wantType = family == 4 ? IP_RECVERR : IPV6_RECVERR;
  constexpr size_t kHeader = sizeof(cmsghdr);
  size_t pos = 0;
  // pos never passes control.size(), because the step below is checked before it is added, so this
  // unsigned subtraction cannot wrap.
  while (control.size() - pos >= kHeader) {
    cmsghdr h;
    std::memcpy(&h, control.data() + pos, kHeader);
    // Lengths that do not fit the buffer are the kernel's EINVAL.
    if (h.cmsg_len < kHeader || h.cmsg_len > control.size() - pos) return Error::sys(EINVAL);
    ByteView data = control.subspan(pos + kHeader, h.cmsg_len - kHeader);
    if (h.cmsg_level == wantLevel && h.cmsg_type == wantType && data.size() >= kErrorRecord) {
      TraceAnswer a;
      a.address = traceOffenderAddress(data.subspan(kErrorRecord), family);
      // Without a usable offender the answer is put down to the target, so a successful result
      // carries an address to print.
      if (a.address.empty()) a.address = formatIP(target);
      // Bytes 0 to 3 of the record are the errno and byte 4 the origin, which leaves the ICMP type
      // and code at 5 and 6.
      uint8_t type = data[5], code = data[6];
      // Port unreachable is type 3 code 3 in ICMP but type 1 code 4 in ICMPv6. Other errors, such
      // as time exceeded, come from a hop on the way and leave reached false.
      a.reached = family == 4 ? (type == 3 && code == 3) : (type == 1 && code == 4);
      return a;
    }
    // Messages start on size_t boundaries. With 8-byte alignment a length of 31 advances by (31 +
    // 7) & ~7 = 32.
    size_t next = (h.cmsg_len + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1);
    if (next > control.size() - pos) break;
    pos += next;
  }
  return Error::text("no extended socket error");
}

// Three outcomes: ok set with an address and delay, err set when the probe failed, or neither when
// no answer came in time. A fresh socket per call keeps late answers to earlier probes out of this
// one's queue.
TraceReply runTraceProbe(ByteView target, int family, int hopLimit, int probe,
                         std::chrono::nanoseconds timeout) {
  TraceReply reply;
  socklen_t sslen;
  // The largest port, at hop 255 and probe 254, is 33434 + 2040 + 254 = 35728, which still fits 16
  // bits.
  sockaddr_storage ss = socketAddress(target, traceProbePort(hopLimit, probe), &sslen);
  if (sslen == 0 || ss.ss_family != (family == 4 ? AF_INET : AF_INET6)) {
    reply.err = Error::sys(EINVAL, "connect");
    return reply;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    reply.err = Error::fromErrno("socket");
    return reply;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    reply.err = Error::fromErrno("connect");
    return reply;
  }
  int hops = hopLimit, one = 1;
  int level = family == 4 ? IPPROTO_IP : IPPROTO_IPV6;
  // Both options must be in place before the send: the hop limit applies to datagrams sent
  // afterwards, and ICMP errors are queued only once RECVERR is on.
  if (setsockopt(fd.get(), level, family == 4 ? IP_TTL : IPV6_UNICAST_HOPS, &hops, sizeof hops) !=
          0 ||
      setsockopt(fd.get(), level, family == 4 ? IP_RECVERR : IPV6_RECVERR, &one, sizeof one) != 0) {
    reply.err = Error::fromErrno("setsockopt");
    return reply;
  }
  // Taken before the send, so the delay covers the whole round trip and the deadline counts from
  // the same instant.
  auto start = std::chrono::steady_clock::now();
  if (::send(fd.get(), kPayload.data(), kPayload.size(), MSG_NOSIGNAL) < 0) {
    reply.err = Error::fromErrno("write");
    return reply;
  }
  Deadline deadline = start + timeout;
  alignas(cmsghdr) uint8_t control[kControlBuffer];
  for (;;) {
    // Rebuilt on each pass because recvmsg overwrites msg_controllen. There is no data buffer: the
    // returned payload is dropped and only the control bytes matter.
    msghdr m{};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd.get(), &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      if (m.msg_controllen == 0) return reply;
      Result<TraceAnswer> a =
          parseTraceErrorQueue(ByteView(control, m.msg_controllen), family, target);
      if (!a.ok()) {
        reply.err = a.err;
        return reply;
      }
      reply.delay = std::chrono::steady_clock::now() - start;
      reply.address = std::move(a.value.address);
      reply.reached = a.value.reached;
      reply.ok = true;
      return reply;
    }
    // An empty queue or an interrupted call leads to the wait below and another try; other errors
    // end the probe.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      reply.err = Error::fromErrno("read");
      return reply;
    }
    if (Error e = waitForSocket(fd.get(), POLLIN, deadline)) {
      // A timeout is not an error: ok and err both stay unset, and the hop line shows a star.
      if (e.code() != ETIMEDOUT) reply.err = e;
      return reply;
    }
  }
}

std::string traceAddressName(std::string_view address, ReverseNames* names) {
  std::string text(address);
  if (names == nullptr) return text;
  std::optional<Bytes> ip = parseIP(address);
  if (!ip) return text;
  std::optional<std::string> name = names->first(*ip);
  if (!name) return text;
  return name->append(" (").append(text).append(")");
}

namespace {

constexpr std::string_view kApplet = "traceroute";

// One hop's line, written piece by piece as its probes end: whether the
// target answered, or the failed probe or write.
Result<bool> traceHop(Writer& out, const TraceTarget& t, int hop, const TraceOptions& o,
                      ReverseNames* names) {
  // The space here and the one before each answer give the double space after the hop number.
  out.printf("%2d ", hop);
  bool reached = false;
  // The remaining probes are still sent after one reaches the target, so the last line is as full
  // as the others.
  for (int p = 0; p < o.probes; ++p) {
    TraceReply r = runTraceProbe(t.address, t.family, hop, p, o.wait);
    if (r.err) return r.err;
    if (!r.ok) {
      out.write(" *");
      continue;
    }
    reached = reached || r.reached;
    // Whole microseconds give three decimals: 45678 ns becomes 45 us and prints as 0.045 ms.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(r.delay).count();
    out.printf(" %s %.3f ms", traceAddressName(r.address, names).c_str(),
               static_cast<double>(micros) / 1000.0);
  }
  out.put('\n');
  if (out.err()) return writeError(out.err());
  return reached;
}

// Exit status 0 means the target answered; 1 means that the hops ran out or that a probe or write
// failed.
int runTrace(const TraceCommand& cmd, const TraceTarget& t) {
  const TraceOptions& o = cmd.options;
  Writer out(1, 0);
  out.printf("traceroute to %s (%s), %d hops max\n", cmd.host.c_str(), formatIP(t.address).c_str(),
             o.maxHops);
  std::optional<ReverseNames> names;
  if (!o.numeric) names.emplace(std::chrono::seconds(5));
  for (int hop = 1; hop <= o.maxHops; ++hop) {
    Result<bool> reached = traceHop(out, t, hop, o, names ? &*names : nullptr);
    if (!reached.ok()) return reportError(kApplet, reached.err);
    if (reached.value) return 0;
  }
  return 1;
}

}  // namespace

// Command-line mistakes exit with 2 and are reported before any lookup is made.
int cmdTraceroute(Args args) {
  Result<TraceCommand> cmd = parseTraceOptions(args);
  if (!cmd.ok()) return reportError(kApplet, cmd.err, 2);
  Result<TraceTarget> target = resolveTraceHost(cmd.value.host, cmd.value.options.family);
  if (!target.ok()) return reportError(kApplet, target.err);
  return runTrace(cmd.value, target.value);
}

}  // namespace kez
