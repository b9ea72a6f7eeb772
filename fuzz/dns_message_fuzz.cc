// Fuzz target for the DNS message decoder that dig and the resolver run over
// every reply: the header, question and answer walk, compression pointers
// and the RDATA texts. Replies come from the network; none may crash, read
// out of bounds or loop for ever, and every name that comes out is in
// presentation form (printable ASCII only, ending in "."), so no reply can
// put control bytes on a terminal. A name the encoder accepts decodes to
// itself.
//
// Input: a selector byte (bit 0: take the expected ID from the reply itself,
// so that the header check passes; the other bits pick the RDATA type fed to
// formatDNSRData), then the reply. The first 80 bytes of the reply also serve
// as a name to encode.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/dns_message_fuzz && ./build-fuzz/dns_message_fuzz \
//     -max_total_time=300 build-fuzz/corpus/dns_message_fuzz fuzz/corpus/dns_message_fuzz
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_fixture.h"
#include "nettools/dns_message.h"

namespace {

bool presentable(const std::string& s) {
  if (s.empty() || s.back() != '.') return false;
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool printable(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

constexpr uint16_t kTypes[] = {1, 2, 5, 6, 12, 15, 16, 28, 33, 255};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t selector = in.byte();
  std::string_view rest = in.rest();
  if (rest.size() > 65535) return 0;
  kez::Bytes m(rest.begin(), rest.end());

  uint16_t id = 0x4b45;
  if ((selector & 1) && m.size() >= 2) id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  kez::Result<kez::DnsResponse> r = kez::parseDNSResponse(m, id);
  if (r.ok()) {
    KEZ_FUZZ_CHECK(m.size() >= 12 && (m[2] & 0x80));
    KEZ_FUZZ_CHECK(r.value.records.size() <= 4096);
    KEZ_FUZZ_CHECK(r.value.rcode >= 0 && r.value.rcode < 16);
    for (const kez::DnsRecord& rec : r.value.records) {
      KEZ_FUZZ_CHECK(presentable(rec.name));
      KEZ_FUZZ_CHECK(rec.kind == kez::dnsTypeName(rec.type));
      // TXT values are quoted, the rest is names, numbers and hex.
      KEZ_FUZZ_CHECK(printable(rec.value));
    }
  }

  // A message is always a match for itself, whatever its shape; the check
  // must not read past either message.
  KEZ_FUZZ_CHECK(m.size() < 2 || kez::dnsReplyMatches(m, m));
  if (m.size() >= 14) {
    kez::Bytes other = m;
    other[13] ^= 0x20;
    (void)kez::dnsReplyMatches(m, other);
  }

  for (size_t off = 0; off < m.size() && off < 48; ++off) {
    kez::Result<kez::DnsName> n = kez::decodeDNSName(m, off);
    if (!n.ok()) continue;
    KEZ_FUZZ_CHECK(presentable(n.value.text));
    KEZ_FUZZ_CHECK(n.value.next > off && n.value.next <= m.size());
  }

  uint16_t type = kTypes[(selector >> 1) % std::size(kTypes)];
  kez::Result<std::string> text = kez::formatDNSRData(m, 0, m.size(), type);
  if (text.ok()) KEZ_FUZZ_CHECK(printable(text.value));

  std::string_view name = rest.substr(0, rest.size() < 80 ? rest.size() : 80);
  kez::Result<kez::Bytes> wire = kez::encodeDNSName(name);
  if (wire.ok()) {
    KEZ_FUZZ_CHECK(wire.value.size() <= 255 && wire.value.back() == 0);
    kez::Result<kez::DnsName> back = kez::decodeDNSName(wire.value, 0);
    KEZ_FUZZ_CHECK(back.ok() && back.value.next == wire.value.size());
    std::string plain(name);
    if (!plain.empty() && plain.back() == '.') plain.pop_back();
    std::string expect;
    size_t start = 0;
    while (!plain.empty()) {
      size_t dot = plain.find('.', start);
      expect +=
          kez::dnsLabelText(plain.substr(start, dot == std::string::npos ? dot : dot - start));
      expect.push_back('.');
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (expect.empty()) expect = ".";
    KEZ_FUZZ_CHECK(back.value.text == expect);
  }
  return 0;
}
