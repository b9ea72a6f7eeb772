// Fuzz target for the ext checker over damaged images: whatever an image
// holds, the check must end with no error or one error, never crash, hang or
// read out of bounds. Images are kez's own ext2, ext3 and ext4 images (each
// checks clean before any damage) with byte patches laid over them.
//
// Input: one byte of flags (bits 0-1: the profile, 0 ext2, 1 ext3, 2 ext4, 3
// ext4 marked 64-bit with 64-byte descriptors; bit 2: cut the file to the
// length in the next three bytes times 64), one byte for the wanted kind
// (0 none, 1 ext2, 2 ext3, 3 ext4, by its value mod 4), then patches: three
// bytes of offset (little-endian, taken mod the image's length), a length
// byte (at most 64) and that many bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/ext_check_fuzz && ./build-fuzz/ext_check_fuzz \
//     -max_total_time=300 build-fuzz/corpus/ext_check_fuzz fuzz/corpus/ext_check_fuzz
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "storage/byte_order.h"
#include "storage/ext_check.h"
#include "storage/ext_image.h"
#include "storage/ext_layout.h"

namespace {

// 8 MiB: room for the journal of ext3 and ext4.
constexpr uint32_t kBlocks = 2048;

struct Base {
  std::vector<uint8_t> front;  // the image's metadata blocks; the rest reads as zeros
  uint64_t size = 0;
  kez::fuzz::MemFile file;
};

void restore(Base& b, uint64_t offset, size_t n) {
  if (offset >= b.front.size()) {
    static const std::vector<uint8_t> zeros(64);
    if (pwrite(b.file.fd(), zeros.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
      abort();
    return;
  }
  n = std::min<size_t>(n, b.front.size() - offset);
  if (pwrite(b.file.fd(), b.front.data() + offset, n, static_cast<off_t>(offset)) !=
      static_cast<ssize_t>(n))
    abort();
}

Base* makeBase(int kind) {
  auto* b = new Base;
  const kez::ExtProfile& p = kez::extProfiles[kind == 3 ? 2 : kind];
  kez::Result<kez::SparseImage> image = kez::buildExtImage(kBlocks, "fuzz", p, 0, kez::Uuid{});
  if (!image.ok()) abort();
  b->front = image.value.bytes();
  if (kind == 3) {
    // A 64-bit descriptor table: the high halves (all zero) follow the low.
    uint8_t* sb = b->front.data() + kez::kExtSuperblockOffset;
    kez::putLe32(sb + kez::kSbFeatureIncompat,
                 kez::getLe32(sb + kez::kSbFeatureIncompat) | kez::kIncompat64Bit);
    kez::putLe16(sb + kez::kSbDescSize, 64);
  }
  b->size = uint64_t{kBlocks} * kez::kExtBlockSize;
  b->file.fill(std::string_view(reinterpret_cast<const char*>(b->front.data()), b->front.size()));
  if (ftruncate(b->file.fd(), static_cast<off_t>(b->size)) != 0) abort();
  KEZ_FUZZ_CHECK(!kez::checkExtFile(b->file.fd(), "fuzz", ""));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base* bases[4] = {makeBase(0), makeBase(1), makeBase(2), makeBase(3)};
  static const char* const kinds[4] = {"", "ext2", "ext3", "ext4"};
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  Base& b = *bases[flags & 3];
  const char* wanted = kinds[in.byte() % 4];
  uint64_t cut = b.size;
  if (flags & 4) {
    uint32_t v = in.byte() | uint32_t{in.byte()} << 8 | uint32_t{in.byte()} << 16;
    cut = std::min<uint64_t>(b.size, uint64_t{v} * 64);
  }

  std::vector<std::pair<uint64_t, size_t>> touched;
  std::string_view rest = in.rest();
  while (rest.size() >= 4) {
    auto u = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
    uint64_t offset = (u(0) | uint32_t{u(1)} << 8 | uint32_t{u(2)} << 16) % b.size;
    size_t n = std::min<size_t>({u(3), 64, rest.size() - 4, b.size - offset});
    if (pwrite(b.file.fd(), rest.data() + 4, n, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(n))
      abort();
    touched.emplace_back(offset, n);
    rest.remove_prefix(4 + std::min<size_t>(u(3), rest.size() - 4));
  }
  if (cut < b.size && ftruncate(b.file.fd(), static_cast<off_t>(cut)) != 0) abort();

  kez::Error e = kez::checkExtFile(b.file.fd(), "fuzz", wanted);
  KEZ_FUZZ_CHECK(!e || !e.str().empty());

  if (cut < b.size) {
    if (ftruncate(b.file.fd(), static_cast<off_t>(b.size)) != 0) abort();
    restore(b, 0, std::min<uint64_t>(b.front.size(), b.size));
  }
  for (const auto& [offset, n] : touched) restore(b, offset, n);
  return 0;
}
