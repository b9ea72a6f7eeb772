// Fuzz target for the reader of a DNS reply over a stream (the repetition
// of a truncated reply over TCP): the two-byte length, then the message,
// taken from reads of any size, which may end or fail early. The reply it
// gives must be exactly the framed bytes, never shorter than a header;
// a stream that ends early must be an error, and no read may be asked for
// more than the reader still lacks. What it gives then goes through the
// checks and the parser the resolver runs over every reply.
//
// Input: one byte of the read size (1 to 255 bytes a read, 0 for all that
// is left), one byte that when not 0 makes the reads fail at that many
// 256ths of the stream, the name asked ended by a NUL byte, then the stream.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/dns_stream_fuzz && \
//     ./build-fuzz/dns_stream_fuzz -max_total_time=300 \
//     build-fuzz/corpus/dns_stream_fuzz fuzz/corpus/dns_stream_fuzz
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "nettools/dns_message.h"
#include "nettools/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  size_t piece = in.byte();
  uint8_t failAt = in.byte();
  std::string_view name = in.part();
  std::string_view stream = in.rest();
  if (stream.size() > 70000) return 0;
  size_t failPos = failAt ? stream.size() * failAt / 256 : stream.size() + 1;

  size_t pos = 0;
  bool failed = false;
  kez::Result<kez::Bytes> got = kez::readDNSStreamReply([&](uint8_t* buf, size_t n) {
    KEZ_FUZZ_CHECK(n > 0);
    // Never more than the frame still lacks: bytes after it are the next
    // reply's, or the peer's garbage.
    size_t frame = stream.size() >= 2
                       ? 2 + (static_cast<size_t>(static_cast<uint8_t>(stream[0])) << 8 |
                              static_cast<uint8_t>(stream[1]))
                       : 2;
    KEZ_FUZZ_CHECK(pos + n <= frame);
    size_t take = std::min(n, stream.size() - pos);
    if (piece) take = std::min(take, piece);
    if (pos + take >= failPos) {
      failed = true;
      return kez::Result<size_t>(kez::Error::sys(EIO, "read"));
    }
    if (take == 0) return kez::Result<size_t>(size_t{0});
    std::memcpy(buf, stream.data() + pos, take);
    pos += take;
    return kez::Result<size_t>(take);
  });
  if (got.ok()) {
    KEZ_FUZZ_CHECK(!failed);
    KEZ_FUZZ_CHECK(stream.size() >= 2);
    size_t n =
        static_cast<size_t>(static_cast<uint8_t>(stream[0])) << 8 | static_cast<uint8_t>(stream[1]);
    KEZ_FUZZ_CHECK(n >= 12 && got.value.size() == n && stream.size() >= 2 + n);
    KEZ_FUZZ_CHECK(std::memcmp(got.value.data(), stream.data() + 2, n) == 0);
    KEZ_FUZZ_CHECK(pos == 2 + n);

    kez::Result<kez::DnsQuery> q = kez::buildDNSQuery(name, kez::kDnsTypeA);
    if (q.ok()) {
      // The query's ID in the reply, so the header check passes and the
      // walk goes on to the question and the answers.
      kez::Bytes reply = got.value;
      reply[0] = static_cast<uint8_t>(q.value.id >> 8);
      reply[1] = static_cast<uint8_t>(q.value.id);
      (void)kez::dnsReplyMatches(q.value.message, reply);
      kez::Result<kez::DnsResponse> r = kez::parseDNSResponse(reply, q.value.id);
      if (r.ok()) {
        KEZ_FUZZ_CHECK(r.value.rcode >= 0 && r.value.rcode < 16);
        for (const kez::DnsRecord& rec : r.value.records)
          KEZ_FUZZ_CHECK(!rec.name.empty() && rec.name.back() == '.');
      }
      KEZ_FUZZ_CHECK(kez::dnsReplyMatches(q.value.message, q.value.message));
    }
  } else if (!failed) {
    std::string e = got.err.str();
    KEZ_FUZZ_CHECK(e == "short DNS response" || e == "read: unexpected end of stream");
  }
  return 0;
}
