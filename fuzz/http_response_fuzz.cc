// Fuzz target for the HTTP client's reply readers: the response head parser
// (status line, header lines and their bounds), the body framing rules and
// the body reader (fixed length, chunked with trailers, to the close).
// Replies are outside input; none may crash, read out of bounds, loop for
// ever or hand out more body than the framing allows.
//
// Input: one byte choosing the request method (even GET, odd HEAD) and the
// size of the pieces the source hands out (1 to 128 bytes), then the reply.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/http_response_fuzz && \
//     ./build-fuzz/http_response_fuzz -max_total_time=300 \
//     build-fuzz/corpus/http_response_fuzz fuzz/corpus/http_response_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nettools/http_client.h"

namespace {

class Pieces : public kez::ByteSource {
 public:
  Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  kez::Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, piece_, data_.size()});
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view method = (data[0] & 1) ? "HEAD" : "GET";
  const size_t piece = (data[0] >> 1) + 1;
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  Pieces src(reply, piece);
  kez::LineReader in(src);
  kez::Result<kez::HttpResponseHead> head = kez::readResponseHead(in, "fuzz");
  if (!head.ok()) return 0;
  if (head.value.code < 100 || head.value.code > 999) std::abort();
  kez::Result<kez::BodyFraming> framing = kez::bodyFraming(head.value, method, "fuzz");
  if (!framing.ok()) return 0;
  kez::BodyReader body(in, framing.value, "fuzz");
  size_t total = 0;
  char buf[97];
  for (;;) {
    kez::Result<size_t> n = body.read(buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    if (n.value > sizeof buf) std::abort();
    total += n.value;
    // The body can never be longer than the reply it came from.
    if (total > reply.size()) std::abort();
    if (framing.value.kind == kez::BodyFraming::kLength && total > framing.value.length) {
      std::abort();
    }
  }
  return 0;
}
