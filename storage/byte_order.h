// Fixed-width integers at byte positions of on-disk structures, in either
// byte order. Every on-disk format kez reads or writes goes through these,
// so no structure is ever overlaid on a buffer (no alignment or padding
// assumptions) and the host's byte order never leaks into an image.
#pragma once

#include <cstdint>

namespace kez {

inline const uint8_t* bytesAt(const void* p) { return static_cast<const uint8_t*>(p); }
inline uint8_t* bytesAt(void* p) { return static_cast<uint8_t*>(p); }

inline uint16_t getLe16(const void* p) {
  const uint8_t* b = bytesAt(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t getLe32(const void* p) {
  const uint8_t* b = bytesAt(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline uint64_t getLe64(const void* p) {
  return uint64_t{getLe32(p)} | uint64_t{getLe32(bytesAt(p) + 4)} << 32;
}
inline uint16_t getBe16(const void* p) {
  const uint8_t* b = bytesAt(p);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t getBe32(const void* p) {
  const uint8_t* b = bytesAt(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
inline uint64_t getBe64(const void* p) {
  return uint64_t{getBe32(p)} << 32 | uint64_t{getBe32(bytesAt(p) + 4)};
}

inline void putLe16(void* p, uint16_t v) {
  uint8_t* b = bytesAt(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(void* p, uint32_t v) {
  uint8_t* b = bytesAt(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putLe64(void* p, uint64_t v) {
  putLe32(p, static_cast<uint32_t>(v));
  putLe32(bytesAt(p) + 4, static_cast<uint32_t>(v >> 32));
}
inline void putBe16(void* p, uint16_t v) {
  uint8_t* b = bytesAt(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void putBe32(void* p, uint32_t v) {
  uint8_t* b = bytesAt(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void putBe64(void* p, uint64_t v) {
  putBe32(p, static_cast<uint32_t>(v >> 32));
  putBe32(bytesAt(p) + 4, static_cast<uint32_t>(v));
}

}  // namespace kez
