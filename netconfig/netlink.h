// The netlink messaging layer: every netlink exchange that kez assembles
// itself (rtnetlink changes and the route query, nf_tables transactions and
// dumps), the attribute encoder and walker all message builders and readers
// share, and the process-wide sequence counter.
//
// Threat: replies are outside input. A datagram is split only along headers
// that fit inside it; attributes are walked only inside their message; a
// reply counts only when it comes from the kernel (port id 0) and carries the
// request's sequence number, so no other process on the socket can answer in
// the kernel's place.
//
// Design: every exchange opens its own socket, sends one datagram with
// sendto (connect is forbidden under the seccomp filter), reads replies until
// one decides the exchange, and closes the socket on every way out. The
// reading loops take the socket as a NetlinkTransport, so that tests drive
// them with scripted datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"

namespace kez {

// Netlink constants of the wire format (host byte order on the wire).
inline constexpr int kNetlinkRoute = 0;
inline constexpr int kNetlinkNetfilter = 12;
inline constexpr uint16_t kNlmsgError = 2;
inline constexpr uint16_t kNlmsgDone = 3;
inline constexpr uint16_t kNlmFRequest = 0x1;
inline constexpr uint16_t kNlmFAck = 0x4;
inline constexpr uint16_t kNlmFDump = 0x300;
inline constexpr uint16_t kNfnlMsgBatchBegin = 16;
inline constexpr uint16_t kNfnlMsgBatchEnd = 17;
inline constexpr uint16_t kNfnlSubsysNftables = 10;
inline constexpr size_t kNetlinkHeaderSize = 16;
// The receive buffer of one exchange: one datagram at a time.
inline constexpr size_t kNetlinkBufferSize = 65536;

// The sequence number of every request kez numbers itself, shared by all
// threads; the first request of a process carries 1 and it wraps at 2^32.
extern std::atomic<uint32_t> netlinkSequence;
// Takes the next number: the counter's value after one atomic increment.
uint32_t nextNetlinkSequence();

// A received message: its header fields and the bytes after the header.
struct NetlinkMessage {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t sequence = 0;
  uint32_t portID = 0;
  Bytes data;
};

// A message as it lies in a datagram: the header fields and a view of its
// data inside the datagram.
struct NetlinkMessageView {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t sequence = 0;
  uint32_t portID = 0;
  ByteView data;
  NetlinkMessage copy() const;
};

// Splits a datagram into messages along their 16-byte headers. A header
// length below 16, or one that rounded up to 4 runs past the datagram, is
// EINVAL; fewer than 16 bytes left end the split.
Result<std::vector<NetlinkMessageView>> splitNetlinkMessages(ByteView datagram);

// The 16-byte header followed by payload.
Bytes netlinkMessage(uint16_t type, uint16_t flags, uint32_t sequence, ByteView payload);

// One socket's side of an exchange.
class NetlinkTransport {
 public:
  virtual ~NetlinkTransport() = default;
  virtual Error send(ByteView datagram) = 0;
  // The next datagram into buf (resized to what came) and its sender's port
  // id; EINTR is retried inside.
  virtual Error receive(Bytes& buf, uint32_t* sourcePort) = 0;
};

// A netlink socket of a protocol, bound to port 0 (the kernel assigns the
// port), that sends to the kernel. Closed when the object goes.
class NetlinkSocket : public NetlinkTransport {
 public:
  // The bare system error of socket or bind on failure.
  static Result<std::unique_ptr<NetlinkSocket>> open(int protocol);
  ~NetlinkSocket() override;
  Error send(ByteView datagram) override;
  Error receive(Bytes& buf, uint32_t* sourcePort) override;

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  int fd_;
};

// One rtnetlink change: success once the kernel acknowledges it (a zero
// code) or ends with NLMSG_DONE; a non-zero code is that system error.
Error netlinkRequest(uint16_t messageType, uint16_t flags, ByteView payload);
// One rtnetlink request answered with data: the messages of the first
// datagram that holds any or an NLMSG_DONE (acknowledgements do not count).
Result<std::vector<NetlinkMessage>> netlinkQuery(uint16_t messageType, uint16_t flags,
                                                 ByteView payload);
// One nf_tables change (message number without the subsystem) inside a batch
// of three consecutive numbers s, s+1, s+2; success only on the zero code of s+1, and any
// non-zero code fails it whatever its sequence.
Error nftTransaction(uint16_t message, uint16_t flags, ByteView payload);
// One nf_tables dump: every message of the request's sequence up to NLMSG_DONE.
Result<std::vector<NetlinkMessage>> nftDump(uint16_t message, ByteView payload);

// The same exchanges over a given transport, with the sequence numbers
// already taken (batch begin, message and batch end for a transaction).
Error netlinkRequestOver(NetlinkTransport& t, uint16_t messageType, uint16_t flags,
                         ByteView payload, uint32_t sequence);
Result<std::vector<NetlinkMessage>> netlinkQueryOver(NetlinkTransport& t, uint16_t messageType,
                                                     uint16_t flags, ByteView payload,
                                                     uint32_t sequence);
Error nftTransactionOver(NetlinkTransport& t, uint16_t message, uint16_t flags, ByteView payload,
                         uint32_t s1, uint32_t s2, uint32_t s3);
Result<std::vector<NetlinkMessage>> nftDumpOver(NetlinkTransport& t, uint16_t message,
                                                ByteView payload, uint32_t sequence);
// The reading half of a dump of one sequence: every message up to NLMSG_DONE;
// an NLMSG_ERROR of fewer than 4 bytes is shortError, a non-zero code that
// system error, and a negative code in NLMSG_DONE's data fails the dump too
// when doneCarriesError is set (rtnetlink reports a dump cut short there).
Result<std::vector<NetlinkMessage>> collectNetlinkDump(NetlinkTransport& t, uint32_t sequence,
                                                       const char* shortError,
                                                       bool doneCarriesError);

// An attribute: length (4 + value length), type, the value, zero fill to 4.
Bytes netlinkAttribute(uint16_t type, ByteView value);
// Appends an attribute to a message being built.
void appendNetlinkAttribute(Bytes& out, uint16_t type, ByteView value);

// One attribute as the walker returns it: the type without its nested and
// byte-order bits, and a view of its value without the fill.
struct RawNetlinkAttribute {
  uint16_t typeID = 0;
  ByteView value;
};

// Walks attributes in data order. A tail of 1 to 3 zero bytes is fill; a
// last attribute may lack its fill.
Result<std::vector<RawNetlinkAttribute>> parseRawNetlinkAttributes(ByteView data);

// The bytes before the first zero byte, or all of them.
std::string netlinkString(ByteView value);

// nf_tables values are big-endian.
Bytes nftStringAttr(uint16_t type, std::string_view text);
Bytes nftU32(uint32_t value);
Bytes nftU32Attr(uint16_t type, uint32_t value);
Bytes nftU64Attr(uint16_t type, uint64_t value);
Bytes nftMessage(uint16_t message, uint16_t flags, uint32_t sequence, ByteView payload);
Bytes nftBatchGenMessage(uint16_t type, uint32_t sequence);

// Little helpers for message builders and readers (host byte order).
void appendU16(Bytes& out, uint16_t v);
void appendU32(Bytes& out, uint32_t v);
uint16_t readU16(const uint8_t* p);
uint32_t readU32(const uint8_t* p);
inline ByteView bytesOf(const void* p, size_t n) { return {static_cast<const uint8_t*>(p), n}; }

}  // namespace kez
