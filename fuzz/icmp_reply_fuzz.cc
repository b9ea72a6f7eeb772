// Fuzz target for the readers of ICMP answers that ping and mtr's ICMP
// prober run over packets from the network: the echo-reply match (IP header
// length taken from the packet) and the socket error-queue walk (control
// message lengths, error records, offender addresses). None may crash or
// read out of bounds; a match never claims more bytes than arrived, and an
// error answer always names an address, the target's only when it reached.
//
// Input: a selector byte (bit 0: IPv6; bit 1: compare the identifier; bit 2:
// the sender is the target), then the packet or error-queue data, a NUL, and
// the control bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/icmp_reply_fuzz && ./build-fuzz/icmp_reply_fuzz \
//     -max_total_time=300 build-fuzz/corpus/icmp_reply_fuzz fuzz/corpus/icmp_reply_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/fuzz_fixture.h"
#include "netconfig/ip_literal.h"
#include "nettools/mtr_probe.h"
#include "nettools/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t selector = in.byte();
  int family = selector & 1 ? 6 : 4;
  std::string_view packet = in.part();
  std::string_view control = in.rest();
  const kez::Bytes target4 = {10, 0, 0, 2}, other4 = {10, 0, 0, 3};
  kez::Bytes target6(16, 0), other6(16, 0);
  target6[0] = 0x20;
  target6[15] = 2;
  other6[15] = 3;
  const kez::Bytes& target = family == 4 ? target4 : target6;
  const kez::Bytes& sender = selector & 4 ? target : (family == 4 ? other4 : other6);
  kez::ByteView p(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
  kez::ByteView c(reinterpret_cast<const uint8_t*>(control.data()), control.size());

  std::optional<uint16_t> identifier;
  if (selector & 2) identifier = 0x1234;
  uint16_t sequence = static_cast<uint16_t>(size);
  int n = kez::matchPingReply(p, family, sender, target, identifier, sequence);
  if (n > static_cast<int>(p.size())) abort();
  if (n >= 0 && !(selector & 4)) abort();  // replies from others never count

  std::optional<kez::TraceAnswer> a = kez::parseEchoError(p, c, family, target, sequence);
  if (a && a->address.empty()) abort();
  if (a && a->reached && a->address != kez::formatIP(target)) abort();
  return 0;
}
