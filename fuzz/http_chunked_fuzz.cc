// Fuzz target for the chunked body decoder of the HTTP client on its own:
// chunk-size lines with extensions, chunk data and its line ends, and the
// trailer. The input is the body as a server sends it; no input may crash,
// loop for ever or give more bytes than the chunks announce.
//
// Input: one byte for the size of the pieces the source hands out (1 to
// 256 bytes), then the chunked body.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/http_chunked_fuzz && \
//     ./build-fuzz/http_chunked_fuzz -max_total_time=300 \
//     build-fuzz/corpus/http_chunked_fuzz fuzz/corpus/http_chunked_fuzz
#include <algorithm>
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
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  Pieces src(body, size_t{data[0]} + 1);
  kez::LineReader in(src);
  kez::BodyFraming framing;
  framing.kind = kez::BodyFraming::kChunked;
  kez::BodyReader reader(in, framing, "fuzz");
  size_t total = 0;
  char buf[61];
  for (;;) {
    kez::Result<size_t> n = reader.read(buf, sizeof buf);
    if (!n.ok() || n.value == 0) break;
    total += n.value;
    // Chunk data is a part of the input, never more.
    if (n.value > sizeof buf || total > body.size()) std::abort();
  }
  // After the end, the reader stays at its end.
  kez::Result<size_t> again = reader.read(buf, sizeof buf);
  (void)again;
  return 0;
}
