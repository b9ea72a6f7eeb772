/*
 * Turns address text into bytes and back, and derives prefixes, masks and socket addresses from
 * the bytes. parseIP picks the IPv4 or IPv6 reader by whether the text holds a colon, and both
 * yield 16 bytes; parseIPPrefix adds a length to that. On the way out, formatIP and socketAddress
 * use isIPv4Mapped to treat a mapped address like a 4-byte one. No state is kept between calls.
 */
#include "netconfig/ip_literal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "frame/numbers.h"

namespace kez {

namespace {

// Reads a dotted-quad IPv4 address into out[0..3].
bool parseIPv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned v = 0;
    // At most three digits are taken, so v stays below 1000. A fourth digit then fails as a
    // missing dot or as leftover text.
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || v > 255 || (digits > 1 && s[0] == '0')) return false;
    out[part] = static_cast<uint8_t>(v);
    s.remove_prefix(digits);
  }
  return s.empty();
}

// Groups are packed from the front of ip and the place of "::" is only noted; the gap is opened
// once the total is known. out is written only on success.
bool parseIPv6(std::string_view s, uint8_t* out) {
  uint8_t ip[16] = {};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // where "::" stands, in bytes
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      for (int i = 0; i < 16; ++i) out[i] = 0;
      return true;
    }
  }
  while (filled < 16) {
    // A dotted IPv4 tail takes the last four bytes.
    size_t group = 0;
    unsigned v = 0;
    while (group < s.size() && hexDigitValue(s[group]) >= 0 && group < 5) {
      v = v * 16 + static_cast<unsigned>(hexDigitValue(s[group]));
      ++group;
    }
    if (group < s.size() && s[group] == '.') {
      // Without "::" the tail must follow exactly six groups; with it, at most 12 bytes may come
      // first. parseIPv4 reads the tail again from its first character, because v took those
      // digits for hexadecimal.
      if (filled > 12 || (ellipsis < 0 && filled != 12)) return false;
      if (!parseIPv4(s, ip + filled)) return false;
      filled += 4;
      s = {};
      break;
    }
    if (group == 0 || group > 4) return false;
    ip[filled] = static_cast<uint8_t>(v >> 8);
    ip[filled + 1] = static_cast<uint8_t>(v);
    filled += 2;
    s.remove_prefix(group);
    if (s.empty()) break;
    // A lone colon at the end is refused here, which also leaves a character for the next s[0].
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (ellipsis >= 0) {
    // "::" stands for at least one group of zeros.
    if (filled == 16) return false;
    int n = 16 - filled;
    // Bytes after the gap move to the end, last first so that none is overwritten before it is
    // copied. For fe80::1, filled is 4, ellipsis 2 and n 12: bytes 2 and 3 go to 14 and 15, then 2
    // to 13 are zeroed.
    for (int i = filled - 1; i >= ellipsis; --i) ip[i + n] = ip[i];
    for (int i = ellipsis; i < ellipsis + n; ++i) ip[i] = 0;
  } else if (filled != 16) {
    return false;
  }
  for (int i = 0; i < 16; ++i) out[i] = ip[i];
  return true;
}

}  // namespace

std::optional<Bytes> parseIP(std::string_view text) {
  Bytes ip(16, 0);
  if (text.find(':') == std::string_view::npos) {
    ip[10] = ip[11] = 0xff;
    if (!parseIPv4(text, ip.data() + 12)) return std::nullopt;
    return ip;
  }
  if (!parseIPv6(text, ip.data())) return std::nullopt;
  return ip;
}

std::optional<IPPrefix> parseIPPrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Bytes> ip = parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  int bits = text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  std::string_view len = text.substr(slash + 1);
  // Three digits at most keep n below 1000, so the sum cannot overflow.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > bits) return std::nullopt;
  return IPPrefix{std::move(*ip), n, bits};
}

bool isIPv4Mapped(ByteView ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

sockaddr_storage socketAddress(ByteView ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  *len = 0;
  if (ip.size() == 4 || isIPv4Mapped(ip)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.data() + ip.size() - 4, 4);
    *len = sizeof *a;
  } else if (ip.size() == 16) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.data(), 16);
    *len = sizeof *a;
  }
  return ss;
}

std::string formatIP(ByteView ip) {
  if (ip.empty()) return "<nil>";
  if (ip.size() == 4 || isIPv4Mapped(ip)) {
    const uint8_t* p = ip.data() + ip.size() - 4;
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  if (ip.size() != 16) {
    std::string out = "?";
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : ip) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones) is "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    // After "::" no further colon is added, which gives 2001:db8::1.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[8];
    snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

Bytes maskedAddress(ByteView ip, int length) {
  Bytes out(ip.begin(), ip.end());
  for (size_t i = 0; i < out.size(); ++i) {
    // keep is how many top bits of byte i survive. With length 20, bytes 0 and 1 stay, byte 2 has
    // keep 4 and is masked with 0xf0, and the rest become 0. A length past the end changes
    // nothing.
    int keep = length - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    out[i] = keep <= 0 ? 0 : static_cast<uint8_t>(out[i] & (0xff << (8 - keep)));
  }
  return out;
}

std::optional<int> maskPrefixLength(ByteView mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    uint8_t b = mask[i];
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    if (b != 0) return std::nullopt;
    for (++i; i < mask.size(); ++i)
      if (mask[i] != 0) return std::nullopt;
  }
  return ones;
}

}  // namespace kez
