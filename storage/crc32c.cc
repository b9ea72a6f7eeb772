/*
 * Advances a CRC-32C register over a buffer, with the SSE4.2 instruction where the processor has
 * it and the table elsewhere. Both paths take and return the raw register, so a buffer may be fed
 * in pieces.
 */
#include "storage/crc32c.h"

#include <nmmintrin.h>

#include <cstring>

namespace kez {

uint32_t crc32cUpdateByTable(uint32_t reg, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) reg = crc32cTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return reg;
}

namespace {

__attribute__((target("sse4.2"))) uint32_t crc32cUpdateByInstruction(uint32_t reg, const void* data,
                                                                     size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t r = reg;
  while (n >= 8) {
    uint64_t word;
    // The copy lets p have any alignment. The instruction takes the word's low byte first,
    // matching memory order on x86.
    std::memcpy(&word, p, 8);
    r = _mm_crc32_u64(r, word);
    p += 8;
    n -= 8;
  }
  auto r32 = static_cast<uint32_t>(r);
  while (n-- > 0) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

bool haveCrcInstruction() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

}  // namespace

uint32_t crc32cUpdate(uint32_t reg, const void* data, size_t n) {
  if (haveCrcInstruction()) return crc32cUpdateByInstruction(reg, data, n);
  return crc32cUpdateByTable(reg, data, n);
}

}  // namespace kez
