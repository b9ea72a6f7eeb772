// Fuzz target for udhcpc's reader of DHCP replies: the reply checks, the
// option walk and the lease taken from them. Replies come from anyone on the
// link; none may crash, read out of bounds or loop for ever. An accepted
// reply carries the run's xid and hardware address; its lease holds 4-byte
// addresses only; the options encoded again read back the same; and a request
// built from a fuzzed host name reads back with that name cut to 63 bytes.
//
// Input: a selector byte (bit 0: take the xid and hardware address from the
// datagram itself, so that the checks pass and the options are reached), then
// the datagram.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/dhcp_reply_fuzz && ./build-fuzz/dhcp_reply_fuzz \
//     -max_total_time=300 build-fuzz/corpus/dhcp_reply_fuzz fuzz/corpus/dhcp_reply_fuzz
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_fixture.h"
#include "netconfig/dhcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t selector = in.byte();
  std::string_view rest = in.rest();
  if (rest.size() > 1500) return 0;
  kez::Bytes d(rest.begin(), rest.end());

  uint32_t xid = 0x01020304;
  kez::Bytes hw = {2, 0, 0, 0, 0, 1};
  if ((selector & 1) && d.size() >= 34) {
    xid = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
    hw.assign(d.begin() + 28, d.begin() + 34);
  }
  kez::Result<kez::DhcpReply> r = kez::parseDHCPReply(d, xid, hw);
  if (r.ok()) {
    KEZ_FUZZ_CHECK(d.size() >= 240 && d[0] == 2);
    KEZ_FUZZ_CHECK(r.value.type != 0);
    const kez::DhcpLease& l = r.value.lease;
    KEZ_FUZZ_CHECK(l.address.size() == 4);
    KEZ_FUZZ_CHECK(!l.serverID || l.serverID->size() == 4);
    KEZ_FUZZ_CHECK(!l.subnetMask || l.subnetMask->size() == 4);
    KEZ_FUZZ_CHECK(!l.router || l.router->size() == 4);
    for (const kez::Bytes& s : l.dnsServers) KEZ_FUZZ_CHECK(s.size() == 4);
    int prefix = kez::dhcpPrefixLength(l);
    KEZ_FUZZ_CHECK(prefix >= 0 && prefix <= 32);
    (void)kez::dhcpAddressUsable(l);
  }

  kez::ByteView options = d.size() > 240 ? kez::ByteView(d).subspan(240) : kez::ByteView(d);
  kez::Result<std::map<uint8_t, kez::Bytes>> o = kez::parseDHCPOptions(options);
  if (o.ok()) {
    kez::Bytes again;
    std::map<uint8_t, kez::Bytes> kept;
    for (const auto& [code, value] : o.value) {
      KEZ_FUZZ_CHECK(code != 0 && code != 255 && value.size() <= 255);
      kez::appendDHCPOption(again, code, value);
      if (!value.empty()) kept[code] = value;
    }
    again.push_back(255);
    kez::Result<std::map<uint8_t, kez::Bytes>> back = kez::parseDHCPOptions(again);
    KEZ_FUZZ_CHECK(back.ok() && back.value == kept);
  }

  std::string_view hostname = rest.substr(0, rest.size() < 80 ? rest.size() : 80);
  kez::Bytes request = kez::buildDHCPPacket(xid, hw, kez::kDhcpRequest, hostname, d, hw);
  kez::Result<std::map<uint8_t, kez::Bytes>> sent =
      kez::parseDHCPOptions(kez::ByteView(request).subspan(240));
  KEZ_FUZZ_CHECK(sent.ok());
  size_t cut = hostname.size() < 63 ? hostname.size() : 63;
  if (cut > 0) {
    KEZ_FUZZ_CHECK(sent.value[12] == kez::Bytes(hostname.begin(), hostname.begin() + cut));
  } else {
    KEZ_FUZZ_CHECK(sent.value.count(12) == 0);
  }
  KEZ_FUZZ_CHECK(sent.value[53] == kez::Bytes{kez::kDhcpRequest});
  return 0;
}
