// IP literals and their text forms, for every applet that reads or prints
// an address.
//
// Parsed addresses are 16 bytes: an IPv4 literal becomes the IPv4-mapped
// address ::ffff:a.b.c.d. Addresses read from the kernel are 4 or 16 bytes,
// and an empty address stands for none.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "netconfig/netlink.h"

namespace kez {

// IPv4 as exactly four decimal parts 0 to 255 without leading zeros; IPv6 in
// its standard forms (hexadecimal groups, one "::", an optional dotted IPv4
// tail), without a zone. Nothing else.
std::optional<Bytes> parseIP(std::string_view text);

// ADDRESS/LENGTH: the address as written (16 bytes) and a decimal length of
// at most 32 when the address is written as IPv4, 128 when written as IPv6.
struct IPPrefix {
  Bytes address;
  int length = 0;
  int bits = 0;  // 32 or 128: the width the length counts in
};
std::optional<IPPrefix> parseIPPrefix(std::string_view text);

// Bytes 0 to 9 zero and 10 and 11 0xff.
bool isIPv4Mapped(ByteView ip);

// The socket address of ip and port (in host order): IPv4 for a 4-byte or an
// IPv4-mapped address, IPv6 for another 16-byte one. Its size goes to *len,
// 0 for an address of any other length.
sockaddr_storage socketAddress(ByteView ip, uint16_t port, socklen_t* len);

// Dotted decimal for 4-byte and IPv4-mapped addresses, the compressed
// lower-case form of RFC 5952 for other 16-byte ones, "<nil>" for an empty
// one, and "?" with the bytes in hexadecimal for any other length.
std::string formatIP(ByteView ip);

// The address with every bit after the first length bits cleared.
Bytes maskedAddress(ByteView ip, int length);

// The length of a contiguous mask (one bits from the top, then only zero
// bits), or nothing.
std::optional<int> maskPrefixLength(ByteView mask);

}  // namespace kez
