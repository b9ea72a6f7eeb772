// Helpers of the ip tests for building and showing rtnetlink messages.
#pragma once

#include <cstdio>
#include <string>

#include "netconfig/netlink.h"

namespace kez::iptest {

// Lower-case hexadecimal, two digits a byte, nothing between.
inline std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

inline Bytes attr(uint16_t type, const Bytes& value) { return netlinkAttribute(type, value); }

inline Bytes u32(uint32_t v) {
  Bytes b;
  appendU32(b, v);
  return b;
}

// Message pieces joined.
inline Bytes operator+(Bytes a, const Bytes& b) {
  for (uint8_t c : b) a.push_back(c);
  return a;
}

}  // namespace kez::iptest
