// Socket error-queue control data as the kernel lays it out, for the tests
// of the probes that read it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "netconfig/ip_literal.h"

namespace kez::test {

// One control message as the kernel lays it out.
inline Bytes cmsg(int level, int type, const Bytes& data) {
  Bytes out(CMSG_SPACE(data.size()), 0);
  cmsghdr h{};
  h.cmsg_len = CMSG_LEN(data.size());
  h.cmsg_level = level;
  h.cmsg_type = type;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, data.data(), data.size());
  return out;
}

// An extended error record of ICMP type and code, then the offender.
inline Bytes record(uint8_t type, uint8_t code, const std::string& offender) {
  Bytes r(16, 0);
  r[4] = 2;  // origin: ICMP
  r[5] = type;
  r[6] = code;
  if (offender.empty()) return r;
  Bytes ip = *parseIP(offender);
  if (isIPv4Mapped(ip)) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, ip.data() + 12, 4);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin);
    r.insert(r.end(), p, p + sizeof sin);
  } else {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, ip.data(), 16);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin6);
    r.insert(r.end(), p, p + sizeof sin6);
  }
  return r;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kez::test
