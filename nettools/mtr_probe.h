// mtr's probe back ends, chosen once per run: ICMP echo requests on one
// socket kept for the run (the unprivileged datagram kind when the kernel
// allows it, else a raw one), or traceroute's UDP probe. Answers are taken
// only when they belong to this run's probe: router errors from the socket
// error queue for the awaited sequence, echo replies only from the target.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "frame/bytes.h"
#include "nettools/mtr.h"
#include "nettools/traceroute.h"

namespace kez {

class MtrProber {
 public:
  virtual ~MtrProber() = default;
  // Releases what the prober holds; probe must not be called afterwards.
  virtual void close() = 0;
  // One probe with hop limit ttl and label sequence (0 to 65535), its answer
  // awaited at most timeout. err set only for failures that end the run.
  virtual TraceReply probe(int ttl, int sequence, std::chrono::nanoseconds timeout) = 0;
};

class MtrUDPProber : public MtrProber {
 public:
  MtrUDPProber(ByteView target, int family)
      : target_(target.begin(), target.end()), family_(family) {}
  void close() override {}
  TraceReply probe(int ttl, int sequence, std::chrono::nanoseconds timeout) override;

 private:
  Bytes target_;
  int family_;
};

class MtrICMPProber : public MtrProber {
 public:
  ~MtrICMPProber() override { close(); }
  void close() override;
  TraceReply probe(int ttl, int sequence, std::chrono::nanoseconds timeout) override;

 private:
  friend Result<std::unique_ptr<MtrICMPProber>> newMtrICMPProber(ByteView target, int family,
                                                                 int payload);
  MtrICMPProber() = default;
  // One error-queue read, or nothing.
  std::optional<TraceReply> readError(uint16_t sequence,
                                      std::chrono::steady_clock::time_point start);
  // One echo-reply read, or nothing.
  std::optional<TraceReply> readEcho(uint16_t sequence,
                                     std::chrono::steady_clock::time_point start);

  int fd_ = -1;
  int family_ = 4;
  uint16_t identifier_ = 0;
  int payload_ = 56;
  Bytes target_;
  sockaddr_storage sockaddr_{};
  socklen_t sockaddrLen_ = 0;
  bool raw_ = false;  // a raw socket sees every process's echo replies
};

// The prober for options' udp, icmp and packetSize; an error only with icmp
// when no ICMP socket can be opened ("ICMP socket: ...").
Result<std::unique_ptr<MtrProber>> newMtrProber(ByteView target, int family,
                                                const MtrOptions& options);
// An ICMP prober on a datagram ICMP socket, or a raw one when that is
// refused; the raw socket's error when both are.
Result<std::unique_ptr<MtrICMPProber>> newMtrICMPProber(ByteView target, int family, int payload);

// The echo request of payload data bytes: byte i of the message holds i
// modulo 256 from byte 8 on; IPv4 carries the checksum, ICMPv6 leaves it to
// the kernel.
Bytes echoRequest(int family, uint16_t identifier, int payload, uint16_t sequence);

// Whether the echo header that came back with an error is for sequence; a
// header cut shorter than 8 bytes cannot tell and is taken.
bool matchesEchoSequence(ByteView data, uint16_t sequence);

// The router's answer in an error-queue read (data: the echo header that
// caused it; control: the control messages): time exceeded or destination
// unreachable for sequence. Reached only when the target itself reports
// unreachable.
std::optional<TraceAnswer> parseEchoError(ByteView data, ByteView control, int family,
                                          ByteView target, uint16_t sequence);

// Whether fd became readable within span; an interrupt is false. Descriptors
// from 1024 on cannot be waited for.
Result<bool> waitReadable(int fd, std::chrono::nanoseconds span);

}  // namespace kez
