// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78), the checksum of the
// XFS and btrfs metadata kez writes. The table is constant data made by the
// compiler; the processor's CRC32 instruction, when present, computes the
// same register faster and is checked against the table by the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kez {

namespace detail {
constexpr std::array<uint32_t, 256> makeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace detail

inline constexpr std::array<uint32_t, 256> crc32cTable = detail::makeCrc32cTable();

// Runs the register through data byte by byte with the table: no initial or
// final inversion, so callers choose their own preset.
uint32_t crc32cUpdateByTable(uint32_t reg, const void* data, size_t n);

// The same register, by the fastest means the processor offers.
uint32_t crc32cUpdate(uint32_t reg, const void* data, size_t n);

// The standard CRC-32C: register preset to all ones, inverted at the end.
inline uint32_t crc32c(const void* data, size_t n) { return ~crc32cUpdate(0xFFFFFFFFu, data, n); }

}  // namespace kez
