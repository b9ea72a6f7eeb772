/*
 * Table-driven checks of address text and bytes in both directions, for IP addresses, prefixes,
 * masks, socket addresses and hardware addresses. In the parsing tables a null expected text marks
 * an input that must be refused. Their loops put the input in a SCOPED_TRACE, so a failure names
 * its row, and the ASSERT on has_value ends the test before an empty optional could be read.
 */
#include "netconfig/ip_literal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "netconfig/hardware_address.h"

namespace kez {
namespace {

// Accepted rows show what the printed form does not keep: leading zeros, upper case and the place
// of "::" in the input. 2001:db8::1:0:0:0:1 comes back as 2001:db8:0:1::1, since the run of three
// zeros beats the single one, which is printed as 0.
TEST(IPLiteral, ParseAndPrint) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Row rows[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::1:0:0:0:1", "2001:db8:0:1::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1", "fe80::1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"010.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"::1:2:3:4:5:6:7:8", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {"::1.2.3.4:5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::01.2.3.4", nullptr},
      {"g::", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<Bytes> ip = parseIP(r.in);
    ASSERT_EQ(ip.has_value(), r.out != nullptr);
    if (!ip) continue;
    EXPECT_EQ(ip->size(), 16u);
    EXPECT_EQ(formatIP(*ip), r.out);
    // Printing and parsing again is the same address.
    EXPECT_EQ(parseIP(formatIP(*ip)), ip);
  }
  // Sizes that parseIP does not return are printed too: no bytes, four bytes and three bytes.
  EXPECT_EQ(formatIP(Bytes{}), "<nil>");
  EXPECT_EQ(formatIP(Bytes{192, 0, 2, 1}), "192.0.2.1");
  EXPECT_EQ(formatIP(Bytes{1, 2, 3}), "?010203");
}

// The prefix rows compare the address after masking, so one expected text covers both
// parseIPPrefix and maskedAddress.
TEST(IPLiteral, PrefixesAndMasks) {
  struct Row {
    const char* in;
    const char* network;  // nullptr: refused
    int length;
  };
  // The last row counts in 128 bits although it prints as IPv4: 120 bits keep 15 bytes, so only
  // the final 5 becomes 0.
  const Row rows[] = {
      {"10.1.2.3/8", "10.0.0.0", 8},   {"10.0.0.5/32", "10.0.0.5", 32},
      {"0.0.0.0/0", "0.0.0.0", 0},     {"2001:db8::1/32", "2001:db8::", 32},
      {"fe80::1/128", "fe80::1", 128}, {"10.0.0.5/33", nullptr, 0},
      {"10.0.0.5/", nullptr, 0},       {"10.0.0.5/x", nullptr, 0},
      {"10.0.0.5/-1", nullptr, 0},     {"::/129", nullptr, 0},
      {"10.0.0.5", nullptr, 0},        {"10.0.0.5/24/1", nullptr, 0},
      {"10.0.0.5/+24", nullptr, 0},    {"::ffff:10.0.0.5/120", "10.0.0.0", 120},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<IPPrefix> p = parseIPPrefix(r.in);
    ASSERT_EQ(p.has_value(), r.network != nullptr);
    if (!p) continue;
    EXPECT_EQ(p->length, r.length);
    int skipped = p->bits == 32 ? 96 : 0;
    EXPECT_EQ(formatIP(maskedAddress(p->address, skipped + p->length)), r.network);
  }
  EXPECT_EQ(maskPrefixLength(Bytes{255, 255, 255, 252}), 30);
  EXPECT_EQ(maskPrefixLength(Bytes{0, 0, 0, 0}), 0);
  EXPECT_EQ(maskPrefixLength(Bytes{255, 255, 255, 255}), 32);
  EXPECT_EQ(maskPrefixLength(Bytes{255, 0, 255, 0}), std::nullopt);
  EXPECT_EQ(maskPrefixLength(Bytes{255, 254, 1, 0}), std::nullopt);
}

TEST(IPLiteral, SocketAddresses) {
  // Four bytes and the mapped form give IPv4, other 16 bytes IPv6, and any
  // other length nothing.
  struct Row {
    const char* text;  // nullptr: three bytes
    int family;
  };
  for (Row c : {Row{"192.0.2.7", AF_INET}, Row{"2001:db8::7", AF_INET6}, Row{nullptr, 0}}) {
    Bytes ip = c.text ? *parseIP(c.text) : Bytes{1, 2, 3};
    std::vector<Bytes> forms = {ip};
    // parseIP gives 16 bytes, so the 4-byte form is cut from the end, and both IPv4 shapes go
    // through the same checks.
    if (c.family == AF_INET) forms.push_back(Bytes(ip.end() - 4, ip.end()));
    for (const Bytes& form : forms) {
      // 99 matches none of the expected sizes, so a call that left len alone would fail.
      socklen_t len = 99;
      sockaddr_storage ss = socketAddress(form, 8080, &len);
      if (c.family == 0) {
        EXPECT_EQ(len, 0u);
      } else if (c.family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ASSERT_EQ(len, sizeof(sockaddr_in));
        EXPECT_EQ(a->sin_family, AF_INET);
        EXPECT_EQ(ntohs(a->sin_port), 8080);
        EXPECT_EQ(ntohl(a->sin_addr.s_addr), 0xc0000207u);
      } else {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ASSERT_EQ(len, sizeof(sockaddr_in6));
        EXPECT_EQ(a->sin6_family, AF_INET6);
        EXPECT_EQ(ntohs(a->sin6_port), 8080);
        EXPECT_EQ(formatIP(ByteView(reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16)),
                  "2001:db8::7");
      }
    }
  }
}

// The rows accept 6, 8 or 20 bytes, as two-digit pairs joined by colons or hyphens or as
// four-digit groups joined by dots, and expect lower case with colons back. The refused ones cover
// five and seven bytes, mixed separators, a one-digit pair, a character that is not hexadecimal, a
// trailing separator and digits with no separator.
TEST(HardwareAddress, ParseAndPrint) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Row rows[] = {
      {"00:11:22:33:44:55", "00:11:22:33:44:55"},
      {"00-11-22-33-44-55", "00:11:22:33:44:55"},
      {"0011.2233.4455", "00:11:22:33:44:55"},
      {"AA:bb:CC:dd:EE:ff", "aa:bb:cc:dd:ee:ff"},
      {"00:11:22:33:44:55:66:77", "00:11:22:33:44:55:66:77"},
      {"0011.2233.4455.6677", "00:11:22:33:44:55:66:77"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"00:11:22:33:44", nullptr},
      {"00:11:22:33:44:55:66", nullptr},
      {"00:11-22:33:44:55", nullptr},
      {"0:11:22:33:44:55", nullptr},
      {"00:11:22:33:44:5g", nullptr},
      {"00:11:22:33:44:55:", nullptr},
      {"0011.2233.445", nullptr},
      {"001122334455", nullptr},
      {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<Bytes> hw = parseHardwareAddress(r.in);
    ASSERT_EQ(hw.has_value(), r.out != nullptr);
    if (hw) {
      EXPECT_EQ(formatHardwareAddress(*hw), r.out);
    }
  }
}

}  // namespace
}  // namespace kez
