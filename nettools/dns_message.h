// The DNS message codec (RFC 1035 layout): queries built here, replies
// parsed here, for dig and for the host-name resolver.
//
// Replies come from the network and are hostile until parsed: every length,
// count and compression pointer is checked against the message before it is
// followed, pointer chains are bounded by depth and every level by its label
// count, so no reply can read out of bounds or loop. Names are returned in
// presentation form (bytes outside printable ASCII as "\DDD", "." and "\"
// inside a label escaped with "\"), so a label can never carry control
// sequences or line breaks to a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"

namespace kez {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCNAME = 5;
inline constexpr uint16_t kDnsTypePTR = 12;
inline constexpr uint16_t kDnsTypeAAAA = 28;
inline constexpr int kDnsRCodeNXDomain = 3;

// One answer record as printed.
struct DnsRecord {
  std::string name;   // owner, absolute, in presentation form
  std::string kind;   // dnsTypeName of the type
  std::string value;  // formatDNSRData of the RDATA
  uint32_t ttl = 0;
  uint16_t type = 0;
  bool operator==(const DnsRecord&) const = default;
};

// A, NS, CNAME, SOA, PTR, MX, TXT, AAAA and ANY in any case.
std::optional<uint16_t> dnsTypeCode(std::string_view word);
// The word of dnsTypeCode (ANY excepted), else "TYPE" and the decimal code.
std::string dnsTypeName(uint16_t code);
// NOERROR ... REFUSED for 0 to 5, else the decimal code.
std::string dnsRCodeName(int code);

// The wire form of a name: one final "." dropped, "" is the root (one zero
// byte); labels of 1 to 63 bytes as typed, at most 255 bytes in all.
Result<Bytes> encodeDNSName(std::string_view name);

struct DnsQuery {
  Bytes message;
  uint16_t id = 0;
};
// A recursive query for one name and type with a random ID, nothing after
// the question.
Result<DnsQuery> buildDNSQuery(std::string_view name, uint16_t type);

struct DnsName {
  std::string text;  // presentation form, ending in "."; the root is "."
  size_t next = 0;   // offset just after the name where it stands
};
// The name at offset, following compression pointers one depth level each
// (at most 16 levels, at most 127 labels per level); a name longer than 255
// bytes in wire form is "DNS name is too long".
Result<DnsName> decodeDNSName(ByteView msg, size_t offset, int depth = 0);

// The text form of a record's RDATA at offset (length bytes of msg).
Result<std::string> formatDNSRData(ByteView msg, size_t offset, size_t length, uint16_t type);

struct DnsResponse {
  std::vector<DnsRecord> records;  // the answers of class IN, in reply order
  bool truncated = false;
  int rcode = 0;
};
// Checks the header against id, skips the questions and reads every answer;
// authority and additional sections are not read.
Result<DnsResponse> parseDNSResponse(ByteView reply, uint16_t id);

// Whether reply may answer query: not when its ID differs, nor when its
// first question can be read and differs from the query's in name (without
// case), type or class. A malformed reply with the query's ID may: the
// parser then reports what is wrong with it.
bool dnsReplyMatches(ByteView query, ByteView reply);

// Equal but for the case of ASCII letters, as host names and header words
// compare.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A label's bytes in presentation form.
std::string dnsLabelText(std::string_view label);

}  // namespace kez
