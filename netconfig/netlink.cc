/*
 * Builds netlink messages, sends them to the kernel and turns the replies into errors or owned
 * messages. netlinkRequest and its siblings open a socket, take sequence numbers and pass both to
 * the matching Over function, which sends one datagram and then receives, splits and inspects
 * replies until one decides the outcome. The split yields views into the receive buffer, so a loop
 * copies what it keeps before receiving again. Message and attribute headers are in host byte
 * order, while the nft value encoders write big-endian. The atomic sequence counter is the only
 * state shared between calls.
 */
#include "netconfig/netlink.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kez {

std::atomic<uint32_t> netlinkSequence{0};

// fetch_add returns the value before the increment, so adding 1 gives this caller's own number: 0
// becomes 1. Reading the counter again instead could pick up another thread's increment.
uint32_t nextNetlinkSequence() { return netlinkSequence.fetch_add(1) + 1; }

void appendU16(Bytes& out, uint16_t v) {
  size_t at = out.size();
  out.resize(at + 2);
  memcpy(out.data() + at, &v, 2);
}

void appendU32(Bytes& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  memcpy(out.data() + at, &v, 4);
}

uint16_t readU16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

namespace {

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The system error a kernel's error code stands for (it sends -errno).
Error kernelError(int32_t code) {
  // Widened before negating, since the negative of the smallest int32_t does not fit in 32 bits. A
  // code of -17 becomes 17, EEXIST.
  return Error::sys(static_cast<int>(-static_cast<int64_t>(code)));
}

// Reads the code at the start of an error or done message. It checks no length, so each caller
// first makes sure that m.data holds at least 4 bytes.
int32_t errorCode(const NetlinkMessageView& m) {
  return static_cast<int32_t>(readU32(m.data.data()));
}

// Receives the next datagram from the kernel: datagrams of any other sender
// are dropped unread.
Error receiveFromKernel(NetlinkTransport& t, Bytes& buf) {
  for (;;) {
    uint32_t source = 0;
    if (Error e = t.receive(buf, &source)) return e;
    if (source == 0) return {};
  }
}

}  // namespace

NetlinkMessage NetlinkMessageView::copy() const {
  return {type, flags, sequence, portID, Bytes(data.begin(), data.end())};
}

Result<std::vector<NetlinkMessageView>> splitNetlinkMessages(ByteView datagram) {
  std::vector<NetlinkMessageView> out;
  size_t pos = 0;
  // pos moves only by lengths already checked against what is left, so it never passes the end and
  // the subtraction cannot wrap.
  while (datagram.size() - pos >= kNetlinkHeaderSize) {
    const uint8_t* h = datagram.data() + pos;
    uint32_t length = readU32(h);
    size_t left = datagram.size() - pos;
    // The padded length must fit even for the last message: length 19 needs 20 bytes. The lower
    // bound also keeps length - kNetlinkHeaderSize from wrapping and makes every pass advance.
    if (length < kNetlinkHeaderSize || align4(length) > left) return Error::sys(EINVAL);
    out.push_back({readU16(h + 4), readU16(h + 6), readU32(h + 8), readU32(h + 12),
                   datagram.subspan(pos + kNetlinkHeaderSize, length - kNetlinkHeaderSize)});
    pos += align4(length);
  }
  return out;
}

// The length field counts header and payload; no fill is appended, so a payload of 3 bytes gives
// 19 bytes in all.
Bytes netlinkMessage(uint16_t type, uint16_t flags, uint32_t sequence, ByteView payload) {
  Bytes out;
  out.reserve(kNetlinkHeaderSize + payload.size());
  appendU32(out, static_cast<uint32_t>(kNetlinkHeaderSize + payload.size()));
  appendU16(out, type);
  appendU16(out, flags);
  appendU32(out, sequence);
  appendU32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---------------------------------------------------------------------------
// The socket.

Result<std::unique_ptr<NetlinkSocket>> NetlinkSocket::open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error::fromErrno();
  // The object owns fd from here, so the return on a failed bind closes it. The Error is built
  // before that close runs and therefore holds bind's errno.
  std::unique_ptr<NetlinkSocket> s(new NetlinkSocket(fd));
  struct sockaddr_nl local {};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Error::fromErrno();
  return s;
}

NetlinkSocket::~NetlinkSocket() { ::close(fd_); }

Error NetlinkSocket::send(ByteView datagram) {
  // A zeroed address with port id 0 and no multicast groups names the kernel. The socket is not
  // connected, so each send has to carry it.
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::fromErrno();
  return {};
}

Error NetlinkSocket::receive(Bytes& buf, uint32_t* sourcePort) {
  buf.resize(kNetlinkBufferSize);
  struct sockaddr_nl from {};
  ssize_t n;
  do {
    // recvfrom overwrites len with the size it stored, so it is reset for each retry, and from
    // with it.
    socklen_t len = sizeof from;
    from = {};
    n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf.clear();
    return Error::fromErrno();
  }
  buf.resize(static_cast<size_t>(n));
  // Only a netlink address names a sender; anything else is not the kernel.
  *sourcePort = from.nl_family == AF_NETLINK ? from.nl_pid : UINT32_MAX;
  return {};
}

// ---------------------------------------------------------------------------
// The exchanges.

Error netlinkRequestOver(NetlinkTransport& t, uint16_t messageType, uint16_t flags,
                         ByteView payload, uint32_t sequence) {
  // flags must include kNlmFAck for a change that has no other reply: the kernel then confirms
  // success with a zero code, and without it the loop below would keep waiting.
  if (Error e = t.send(netlinkMessage(messageType, flags, sequence, payload))) return e;
  Bytes buf;
  for (;;) {
    if (Error e = receiveFromKernel(t, buf)) return e;
    Result<std::vector<NetlinkMessageView>> msgs = splitNetlinkMessages(buf);
    if (!msgs.ok()) return msgs.err;
    for (const NetlinkMessageView& m : msgs.value) {
      if (m.sequence != sequence) continue;
      if (m.type == kNlmsgError) {
        if (m.data.size() < 4) return Error::text("short netlink error response");
        int32_t code = errorCode(m);
        return code != 0 ? kernelError(code) : Error();
      }
      if (m.type == kNlmsgDone) return {};
    }
  }
}

Result<std::vector<NetlinkMessage>> netlinkQueryOver(NetlinkTransport& t, uint16_t messageType,
                                                     uint16_t flags, ByteView payload,
                                                     uint32_t sequence) {
  if (Error e = t.send(netlinkMessage(messageType, flags, sequence, payload))) return e;
  Bytes buf;
  for (;;) {
    if (Error e = receiveFromKernel(t, buf)) return e;
    Result<std::vector<NetlinkMessageView>> msgs = splitNetlinkMessages(buf);
    if (!msgs.ok()) return msgs.err;
    std::vector<NetlinkMessage> collected;
    bool done = false;
    for (const NetlinkMessageView& m : msgs.value) {
      if (m.sequence != sequence) continue;
      if (m.type == kNlmsgError) {
        if (m.data.size() < 4) return Error::text("short netlink error response");
        if (int32_t code = errorCode(m)) return kernelError(code);
        continue;  // an acknowledgement is no answer
      }
      if (m.type == kNlmsgDone) {
        done = true;
        continue;
      }
      collected.push_back(m.copy());
    }
    // An empty result is still a success when DONE was seen; a datagram with only acknowledgements
    // or other sequences leads to another receive.
    if (done || !collected.empty()) return collected;
  }
}

Error nftTransactionOver(NetlinkTransport& t, uint16_t message, uint16_t flags, ByteView payload,
                         uint32_t s1, uint32_t s2, uint32_t s3) {
  // The datagram is begin marker, message, end marker, in that order, as nf_tables takes changes
  // only inside a batch. The parts are joined without fill, so payload should be a multiple of 4
  // long for the end marker to start aligned.
  Bytes datagram = nftBatchGenMessage(kNfnlMsgBatchBegin, s1);
  // The two flags are added here, so a caller passes only those of the change: 0xC00 goes out as
  // 0xC05. The markers ask for no acknowledgement.
  Bytes body =
      nftMessage(message, static_cast<uint16_t>(flags | kNlmFRequest | kNlmFAck), s2, payload);
  Bytes end = nftBatchGenMessage(kNfnlMsgBatchEnd, s3);
  datagram.insert(datagram.end(), body.begin(), body.end());
  datagram.insert(datagram.end(), end.begin(), end.end());
  if (Error e = t.send(datagram)) return e;
  Bytes buf;
  for (;;) {
    if (Error e = receiveFromKernel(t, buf)) return e;
    Result<std::vector<NetlinkMessageView>> msgs = splitNetlinkMessages(buf);
    if (!msgs.ok()) return msgs.err;
    for (const NetlinkMessageView& m : msgs.value) {
      if (m.type != kNlmsgError) continue;
      if (m.data.size() < 4) return Error::text("short netfilter response");
      // An error about a batch marker fails the change as much as one about it.
      if (int32_t code = errorCode(m)) return kernelError(code);
      // A zero code for s1 or s3 says nothing about the change itself, so only the one for s2 ends
      // the wait.
      if (m.sequence == s2) return {};
    }
  }
}

Result<std::vector<NetlinkMessage>> collectNetlinkDump(NetlinkTransport& t, uint32_t sequence,
                                                       const char* shortError,
                                                       bool doneCarriesError) {
  std::vector<NetlinkMessage> collected;
  Bytes buf;
  for (;;) {
    if (Error e = receiveFromKernel(t, buf)) return e;
    Result<std::vector<NetlinkMessageView>> msgs = splitNetlinkMessages(buf);
    if (!msgs.ok()) return msgs.err;
    for (const NetlinkMessageView& m : msgs.value) {
      if (m.sequence != sequence) continue;
      if (m.type == kNlmsgError) {
        if (m.data.size() < 4) return Error::text(shortError);
        if (int32_t code = errorCode(m)) return kernelError(code);
        continue;
      }
      if (m.type == kNlmsgDone) {
        // DONE may come without data, hence the size check. Only a negative code is a failure
        // here; zero or a positive value is a normal end.
        if (doneCarriesError && m.data.size() >= 4 && errorCode(m) < 0)
          return kernelError(errorCode(m));
        return collected;
      }
      // Copied out: the next datagram reuses the buffer.
      collected.push_back(m.copy());
    }
  }
}

Result<std::vector<NetlinkMessage>> nftDumpOver(NetlinkTransport& t, uint16_t message,
                                                ByteView payload, uint32_t sequence) {
  if (Error e = t.send(nftMessage(message, kNlmFRequest | kNlmFDump, sequence, payload))) return e;
  return collectNetlinkDump(t, sequence, "short netfilter response", false);
}

Error netlinkRequest(uint16_t messageType, uint16_t flags, ByteView payload) {
  Result<std::unique_ptr<NetlinkSocket>> s = NetlinkSocket::open(kNetlinkRoute);
  if (!s.ok()) return s.err;
  return netlinkRequestOver(*s.value, messageType, flags, payload, nextNetlinkSequence());
}

Result<std::vector<NetlinkMessage>> netlinkQuery(uint16_t messageType, uint16_t flags,
                                                 ByteView payload) {
  Result<std::unique_ptr<NetlinkSocket>> s = NetlinkSocket::open(kNetlinkRoute);
  if (!s.ok()) return s.err;
  return netlinkQueryOver(*s.value, messageType, flags, payload, nextNetlinkSequence());
}

Error nftTransaction(uint16_t message, uint16_t flags, ByteView payload) {
  Result<std::unique_ptr<NetlinkSocket>> s = NetlinkSocket::open(kNetlinkNetfilter);
  if (!s.ok()) return s.err;
  // Three statements fix the order in which the numbers are taken; as arguments of one call they
  // could be evaluated in any order.
  uint32_t s1 = nextNetlinkSequence();
  uint32_t s2 = nextNetlinkSequence();
  uint32_t s3 = nextNetlinkSequence();
  return nftTransactionOver(*s.value, message, flags, payload, s1, s2, s3);
}

Result<std::vector<NetlinkMessage>> nftDump(uint16_t message, ByteView payload) {
  Result<std::unique_ptr<NetlinkSocket>> s = NetlinkSocket::open(kNetlinkNetfilter);
  if (!s.ok()) return s.err;
  return nftDumpOver(*s.value, message, payload, nextNetlinkSequence());
}

// ---------------------------------------------------------------------------
// Attributes.

void appendNetlinkAttribute(Bytes& out, uint16_t type, ByteView value) {
  // The length counts the 4-byte header and the value but not the fill, and it has 16 bits, so
  // value may be at most 65531 bytes.
  appendU16(out, static_cast<uint16_t>(4 + value.size()));
  appendU16(out, type);
  out.insert(out.end(), value.begin(), value.end());
  // The fill is computed from the whole buffer, so out must be a multiple of 4 long before the
  // call. A 1-byte value added to 12 bytes gives 17, filled to 20.
  out.resize(align4(out.size()), 0);
}

Bytes netlinkAttribute(uint16_t type, ByteView value) {
  Bytes out;
  out.reserve(align4(4 + value.size()));
  appendNetlinkAttribute(out, type, value);
  return out;
}

Result<std::vector<RawNetlinkAttribute>> parseRawNetlinkAttributes(ByteView data) {
  std::vector<RawNetlinkAttribute> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t left = data.size() - pos;
    if (left < 4) {
      for (size_t i = pos; i < data.size(); ++i)
        if (data[i] != 0) return Error::text("short netlink attribute header");
      break;
    }
    uint16_t length = readU16(data.data() + pos);
    uint16_t type = readU16(data.data() + pos + 2);
    if (length < 4 || length > left)
      return Error::text("invalid netlink attribute length " + std::to_string(length));
    // The top two bits are flags, so 0x8012 comes out as type 18. The value is a view into data,
    // which must outlive the result.
    out.push_back({static_cast<uint16_t>(type & 0x3fff), data.subspan(pos + 4, length - 4u)});
    if (align4(length) > left) break;
    pos += align4(length);
  }
  return out;
}

std::string netlinkString(ByteView value) {
  size_t n = 0;
  while (n < value.size() && value[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(value.data()), n);
}

// ---------------------------------------------------------------------------
// nf_tables encoders.

Bytes nftU32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes nftStringAttr(uint16_t type, std::string_view text) {
  Bytes value(text.begin(), text.end());
  value.push_back(0);
  return netlinkAttribute(type, value);
}

Bytes nftU32Attr(uint16_t type, uint32_t value) { return netlinkAttribute(type, nftU32(value)); }

Bytes nftU64Attr(uint16_t type, uint64_t value) {
  Bytes v(8);
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return netlinkAttribute(type, v);
}

Bytes nftMessage(uint16_t message, uint16_t flags, uint32_t sequence, ByteView payload) {
  // The subsystem fills the high byte, so message has to stay below 256: message 6 becomes 0x0A06.
  return netlinkMessage(static_cast<uint16_t>(kNfnlSubsysNftables << 8 | message), flags, sequence,
                        payload);
}

Bytes nftBatchGenMessage(uint16_t type, uint32_t sequence) {
  // nfgenmsg: family AF_UNSPEC, version 0, resource id 10 (nf_tables), big-endian.
  const uint8_t nfgen[4] = {0, 0, 0, kNfnlSubsysNftables};
  return netlinkMessage(type, kNlmFRequest, sequence, nfgen);
}

}  // namespace kez
