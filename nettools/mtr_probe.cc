/*
 * Sends a single trace probe at a time and turns what comes back into a TraceReply. newMtrProber
 * picks the back end; the ICMP one sets the socket's hop limit, sends an echoRequest, then
 * alternates waitReadable with readError and readEcho until an answer matches or time runs out.
 * The socket outlives a single probe, so late answers to earlier probes can still arrive on it,
 * and the sequence number is what tells them apart. After close the descriptor is -1 and probing
 * is over.
 */
#include "nettools/mtr_probe.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/output.h"
#include "netconfig/ip_literal.h"
#include "nettools/ping.h"

namespace kez {

namespace {

// The offender's address starts after these 16 bytes, so parseEchoError reads the ICMP type at
// byte 5 of the fixed part and hands the rest to traceOffenderAddress.
constexpr size_t kErrorRecord = 16;  // struct sock_extended_err
// Bounds the loop in probe: a wakeup for somebody else's packet uses up a round, and after 64 of
// them the probe counts as unanswered even if time is left.
constexpr int kReadinessRounds = 64;

TraceReply answered(std::string address, bool reached,
                    std::chrono::steady_clock::time_point start) {
  TraceReply r;
  r.address = std::move(address);
  r.delay = std::chrono::steady_clock::now() - start;
  r.reached = reached;
  r.ok = true;
  return r;
}

}  // namespace

TraceReply MtrUDPProber::probe(int ttl, int sequence, std::chrono::nanoseconds timeout) {
  // The label is folded into 0 to 7 here: 9 becomes 1 and 65535 becomes 7.
  return runTraceProbe(target_, family_, ttl, sequence % 8, timeout);
}

// The header is 8 bytes, so a payload of 56 gives a 64-byte message; payload must not be negative,
// because the cast to size_t would wrap. Identifier and sequence are stored high byte first:
// sequence 0x0102 becomes 01 02 in bytes 6 and 7.
Bytes echoRequest(int family, uint16_t identifier, int payload, uint16_t sequence) {
  Bytes m(static_cast<size_t>(payload) + 8);
  m[0] = family == 4 ? 8 : 128;
  m[4] = static_cast<uint8_t>(identifier >> 8);
  m[5] = static_cast<uint8_t>(identifier);
  m[6] = static_cast<uint8_t>(sequence >> 8);
  m[7] = static_cast<uint8_t>(sequence);
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
  if (family == 4) {
    // The sum covers the whole message, so it comes after the other fields are filled in and while
    // bytes 2 and 3 are still zero.
    uint16_t sum = icmpChecksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
  }
  return m;
}

bool matchesEchoSequence(ByteView data, uint16_t sequence) {
  return data.size() < 8 || (data[6] << 8 | data[7]) == sequence;
}

std::optional<TraceAnswer> parseEchoError(ByteView data, ByteView control, int family,
                                          ByteView target, uint16_t sequence) {
  if (control.empty() || !matchesEchoSequence(data, sequence)) return std::nullopt;
  const int wantLevel = family == 4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int wantType = family == 4 ? IP_RECVERR : IPV6_RECVERR;
  const uint8_t exceeded = family == 4 ? 11 : 3, unreachable = family == 4 ? 3 : 1;
  constexpr size_t kHeader = sizeof(cmsghdr);
  size_t pos = 0;
  // pos stays at or below control.size(), so this unsigned subtraction cannot wrap.
  while (control.size() - pos >= kHeader) {
    cmsghdr h;
    // Copied out rather than cast, since the view need not be aligned for a cmsghdr.
    std::memcpy(&h, control.data() + pos, kHeader);
    // A length below the header size would make the subtraction in the next statement wrap, and
    // one past the remaining bytes would read outside the buffer; either ends the parse with no
    // answer.
    if (h.cmsg_len < kHeader || h.cmsg_len > control.size() - pos) return std::nullopt;
    ByteView record = control.subspan(pos + kHeader, h.cmsg_len - kHeader);
    if (h.cmsg_level == wantLevel && h.cmsg_type == wantType && record.size() >= kErrorRecord &&
        (record[5] == exceeded || record[5] == unreachable)) {
      TraceAnswer a;
      std::string targetText = formatIP(target);
      a.address = traceOffenderAddress(record.subspan(kErrorRecord), family);
      // Without an offender the target's address stands in. Time exceeded then still gives reached
      // false, while unreachable gives reached true.
      if (a.address.empty()) a.address = targetText;
      a.reached = record[5] == unreachable && a.address == targetText;
      return a;
    }
    // Control messages start at multiples of sizeof(size_t): with 8-byte words a length of 20
    // moves on by 24.
    size_t next = (h.cmsg_len + sizeof(size_t) - 1) & ~(sizeof(size_t) - 1);
    // The last message may come without its padding; stopping here keeps pos inside the buffer.
    if (next > control.size() - pos) break;
    pos += next;
  }
  return std::nullopt;
}

Result<bool> waitReadable(int fd, std::chrono::nanoseconds span) {
  // FD_SET on a descriptor outside this range would write beyond the fd_set.
  if (fd < 0 || fd >= FD_SETSIZE) return Error::text(strf("socket descriptor %d out of range", fd));
  // Rounds up, so 1 ns waits 1 microsecond and 1500 ns waits 2; rounding down would turn a short
  // rest into a poll. A negative span becomes 0.
  int64_t micros = (std::max<int64_t>(span.count(), 0) + 999) / 1000;
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  int n = ::select(fd + 1, &set, nullptr, nullptr, &tv);
  if (n < 0) {
    // The caller works out the remaining time again and goes on waiting.
    if (errno == EINTR) return false;
    return Error::fromErrno("select");
  }
  return n > 0;
}

Result<std::unique_ptr<MtrICMPProber>> newMtrICMPProber(ByteView target, int family, int payload) {
  const int domain = family == 4 ? AF_INET : AF_INET6;
  const int protocol = family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  // The prober owns the descriptor from the moment it is stored in fd_, so the error returns below
  // close it through the destructor.
  std::unique_ptr<MtrICMPProber> p(new MtrICMPProber);
  p->fd_ = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (p->fd_ < 0) {
    p->fd_ = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (p->fd_ < 0) return Error::fromErrno("socket");
    p->raw_ = true;
  }
  int one = 1;
  // Makes the kernel queue incoming ICMP errors on this socket, where readError fetches them with
  // MSG_ERRQUEUE.
  if (setsockopt(p->fd_, family == 4 ? IPPROTO_IP : IPPROTO_IPV6,
                 family == 4 ? IP_RECVERR : IPV6_RECVERR, &one, sizeof one) != 0)
    return Error::fromErrno("setsockopt");
  p->family_ = family;
  // Keeps the low 16 bits of the process id, the width of the header field: 70000 gives 4464.
  p->identifier_ = static_cast<uint16_t>(getpid() % 65536);
  p->payload_ = payload;
  p->target_.assign(target.begin(), target.end());
  p->sockaddr_ = socketAddress(target, 0, &p->sockaddrLen_);
  if (p->sockaddrLen_ == 0 || p->sockaddr_.ss_family != (family == 4 ? AF_INET : AF_INET6))
    return Error::sys(EINVAL, "socket");
  return p;
}

Result<std::unique_ptr<MtrProber>> newMtrProber(ByteView target, int family,
                                                const MtrOptions& options) {
  if (!options.udp) {
    Result<std::unique_ptr<MtrICMPProber>> icmp =
        newMtrICMPProber(target, family, options.packetSize);
    // Without options.icmp a failure here is dropped and control falls through to the UDP prober.
    if (icmp.ok()) return std::unique_ptr<MtrProber>(std::move(icmp.value));
    if (options.icmp) return Error::wrap("ICMP socket", icmp.err);
  }
  return std::unique_ptr<MtrProber>(new MtrUDPProber(target, family));
}

// Resetting fd_ lets the destructor call this again after an explicit close without closing a
// descriptor number that has since been reused.
void MtrICMPProber::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<TraceReply> MtrICMPProber::readError(uint16_t sequence,
                                                   std::chrono::steady_clock::time_point start) {
  uint8_t data[512];
  alignas(cmsghdr) uint8_t control[512];
  iovec iov{data, sizeof data};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  // Does not block on an empty queue. An entry read here is gone from the queue, so one for an
  // older sequence is discarded rather than met again.
  ssize_t n = ::recvmsg(fd_, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0 || m.msg_controllen == 0) return std::nullopt;
  std::optional<TraceAnswer> a =
      parseEchoError(ByteView(data, static_cast<size_t>(n)), ByteView(control, m.msg_controllen),
                     family_, target_, sequence);
  if (!a) return std::nullopt;
  return answered(std::move(a->address), a->reached, start);
}

std::optional<TraceReply> MtrICMPProber::readEcho(uint16_t sequence,
                                                  std::chrono::steady_clock::time_point start) {
  uint8_t buf[1500];
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n =
      ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n <= 0) return std::nullopt;
  ByteView sender = icmpSender(from, family_);
  // A datagram socket only gets replies to its own identifier, which the
  // kernel rewrote; a raw one sees every process's replies.
  std::optional<uint16_t> identifier;
  if (raw_) identifier = identifier_;
  // A negative result means the packet is not the awaited reply; it has been consumed, and probe
  // goes back to waiting.
  if (matchPingReply(ByteView(buf, static_cast<size_t>(n)), family_, sender, target_, identifier,
                     sequence) < 0)
    return std::nullopt;
  return answered(formatIP(target_), true, start);
}

TraceReply MtrICMPProber::probe(int ttl, int sequence, std::chrono::nanoseconds timeout) {
  TraceReply reply;
  int hops = ttl;
  // The hop limit is a property of the socket, so it has to be set before sendto for this probe's
  // packet to carry it.
  if (setsockopt(fd_, family_ == 4 ? IPPROTO_IP : IPPROTO_IPV6,
                 family_ == 4 ? IP_TTL : IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
    reply.err = Error::fromErrno("setsockopt");
    return reply;
  }
  const auto seq = static_cast<uint16_t>(sequence);
  auto start = std::chrono::steady_clock::now();
  Bytes message = echoRequest(family_, identifier_, payload_, seq);
  if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sockaddr_),
               sockaddrLen_) < 0) {
    // A full send queue is taken as passing: the reply goes back with neither ok nor err, like a
    // lost probe, and the run continues.
    if (errno != ENOBUFS && errno != EAGAIN) reply.err = Error::fromErrno("sendto");
    return reply;
  }
  // Fixed once from the send time, so wakeups for stray packets do not extend the wait.
  auto deadline = start + timeout;
  for (int round = 0; round < kReadinessRounds; ++round) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    Result<bool> ready =
        waitReadable(fd_, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!ready.ok()) {
      reply.err = ready.err;
      return reply;
    }
    if (!ready.value) continue;
    // select reports the socket readable for a queued error as well as for an echo, so both
    // sources are tried; if neither matches, the next round waits for the time left.
    if (std::optional<TraceReply> r = readError(seq, start)) return std::move(*r);
    if (std::optional<TraceReply> r = readEcho(seq, start)) return std::move(*r);
  }
  return reply;
}

}  // namespace kez
