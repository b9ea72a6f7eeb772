/*
 * Turns a host name and record type into a DNS query, and the bytes of a reply into printable
 * records. encodeDNSName feeds buildDNSQuery; on the way back parseDNSResponse walks header,
 * questions and answers with one running offset, while decodeDNSName tells it where each name ends
 * and formatDNSRData renders the data. dnsReplyMatches pairs a reply with its query and works
 * apart from the parser. Nothing is kept between calls. Failures come back as a Result with an
 * error, and one bad answer fails the whole reply.
 */
#include "nettools/dns_message.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "frame/output.h"
#include "frame/quote.h"
#include "frame/random.h"
#include "netconfig/ip_literal.h"

namespace kez {

namespace {

struct TypeWord {
  std::string_view word;
  uint16_t code;
};
// The words stay in upper case: dnsTypeCode folds only its argument, so a lower-case entry could
// not be matched.
constexpr TypeWord kTypeWords[] = {
    {"A", 1},   {"NS", 2},   {"CNAME", 5}, {"SOA", 6},   {"PTR", 12},
    {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"ANY", 255},
};

// Indexed by the response code, so the order matters: entry 3 is NXDOMAIN.
constexpr std::string_view kRCodeNames[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                            "NXDOMAIN", "NOTIMP",  "REFUSED"};

// Reading starts at depth 0, so 16 pointers pass and the 17th is refused.
constexpr int kMaxDepth = 16;
// 127 one-byte labels take 254 bytes and the closing zero makes 255, the most kMaxNameWire allows.
constexpr int kMaxLabelsPerLevel = 127;
constexpr size_t kMaxQuestions = 64;
constexpr size_t kMaxAnswers = 4096;
constexpr size_t kMaxNameWire = 255;

// Big-endian reads without a bounds check: the caller must know that at + 1 (at + 3 for be32) lies
// inside m.
uint16_t be16(ByteView m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }
uint32_t be32(ByteView m, size_t at) {
  return static_cast<uint32_t>(m[at]) << 24 | static_cast<uint32_t>(m[at + 1]) << 16 |
         static_cast<uint32_t>(m[at + 2]) << 8 | m[at + 3];
}

std::string genericRData(ByteView msg, size_t offset, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The blank after the length stays even without data: zero bytes give "\# 0 ".
  std::string out = strf("\\# %zu ", length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHex[msg[offset + i] >> 4]);
    out.push_back(kHex[msg[offset + i] & 15]);
  }
  return out;
}

}  // namespace

std::optional<uint16_t> dnsTypeCode(std::string_view word) {
  for (const TypeWord& t : kTypeWords) {
    // Equal sizes keep "AX" from matching "A" and keep t.word[i] in range.
    if (t.word.size() != word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == t.word[i];
    }
    if (same) return t.code;
  }
  return std::nullopt;
}

std::string dnsTypeName(uint16_t code) {
  for (const TypeWord& t : kTypeWords)
    if (t.code == code && t.word != "ANY") return std::string(t.word);
  return strf("TYPE%u", static_cast<unsigned>(code));
}

std::string dnsRCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kRCodeNames)))
    return std::string(kRCodeNames[code]);
  return strf("%d", code);
}

std::string dnsLabelText(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char ch : label) {
    // As a signed char, 0xff would be -1 and print as a huge number, not as \255.
    auto c = static_cast<unsigned char>(ch);
    // An escaped dot cannot be mistaken for the separator that decodeName puts after each label.
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c <= 0x20 || c >= 0x7f) {
      char esc[5];
      // Decimal, three digits: 0x1b becomes \027 and a blank \032. The fifth byte of esc is the
      // terminator.
      std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
      out.append(esc, 4);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<Bytes> encodeDNSName(std::string_view name) {
  // Only one dot goes: "." becomes the root, but "a.." leaves "a.", whose empty last label is
  // refused below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  Bytes out;
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      size_t dot = name.find('.', start);
      std::string_view label =
          name.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (label.empty() || label.size() > 63)
        return Error::text(strf("invalid DNS label in %s", quote(name).c_str()));
      out.push_back(static_cast<uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // The closing zero byte makes 255 at most.
    if (out.size() > 254) return Error::text("DNS name is too long");
  }
  out.push_back(0);
  return out;
}

Result<DnsQuery> buildDNSQuery(std::string_view name, uint16_t type) {
  Result<Bytes> qname = encodeDNSName(name);
  if (!qname.ok()) return qname.err;
  uint8_t id[2];
  if (Error e = randomBytes(id, sizeof id)) return e;
  DnsQuery q;
  q.id = static_cast<uint16_t>(id[0] << 8 | id[1]);
  // 0x01 asks for recursion; the counts after the flags say one question and nothing else.
  q.message = {id[0], id[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  q.message.insert(q.message.end(), qname.value.begin(), qname.value.end());
  // Type, then class 1 (IN), high byte first: an MX query ends in 0 15 0 1.
  q.message.push_back(static_cast<uint8_t>(type >> 8));
  q.message.push_back(static_cast<uint8_t>(type));
  q.message.push_back(0);
  q.message.push_back(1);
  return q;
}

namespace {

// wire: the bytes of wire form the name has before offset. Pointers can
// splice the same labels in again and again; counting the wire form, as a
// name could have been sent whole, bounds what one name can grow to.
Result<DnsName> decodeName(ByteView msg, size_t offset, int depth, size_t wire) {
  // Depth is what ends a pointer loop: c0 00 at offset 0 leads back to itself until depth 17.
  if (depth > kMaxDepth || offset >= msg.size()) return Error::text("invalid compressed DNS name");
  DnsName out;
  size_t pos = offset;
  int labels = 0;
  for (;;) {
    if (pos >= msg.size()) return Error::text("truncated DNS name");
    uint8_t len = msg[pos];
    if (len == 0) {
      out.next = pos + 1;
      break;
    }
    // Two set top bits mark a pointer; the other 14 bits are an offset from the start of the
    // message, so c0 0c means 12.
    if (len >= 192) {
      if (pos + 1 >= msg.size()) return Error::text("truncated DNS pointer");
      size_t target = static_cast<size_t>(len & 0x3f) << 8 | msg[pos + 1];
      // Handing wire down makes the labels already read count against the limit of the whole name.
      Result<DnsName> rest = decodeName(msg, target, depth + 1, wire);
      if (!rest.ok()) return rest.err;
      // A pointer to the root adds nothing; appending its "." to "a." would give "a..".
      if (rest.value.text != ".") out.text += rest.value.text;
      // The caller goes on after the two pointer bytes, wherever the target's name ended.
      out.next = pos + 2;
      break;
    }
    if (len > 63) return Error::text("invalid DNS label");
    if (labels == kMaxLabelsPerLevel) return Error::text("DNS name has too many labels");
    // pos is below msg.size() here, so the subtraction cannot wrap.
    if (msg.size() - pos - 1 < len) return Error::text("invalid DNS label");
    // The label, its length byte and the closing zero byte.
    wire += 1 + len;
    if (wire + 1 > kMaxNameWire) return Error::text("DNS name is too long");
    out.text +=
        dnsLabelText(std::string_view(reinterpret_cast<const char*>(msg.data()) + pos + 1, len));
    out.text.push_back('.');
    ++labels;
    pos += 1 + len;
  }
  if (out.text.empty()) out.text.push_back('.');
  return out;
}

}  // namespace

Result<DnsName> decodeDNSName(ByteView msg, size_t offset, int depth) {
  return decodeName(msg, offset, depth, 0);
}

Result<std::string> formatDNSRData(ByteView msg, size_t offset, size_t length, uint16_t type) {
  // Subtracting instead of adding offset and length avoids overflow; past this test, end is within
  // msg.
  if (offset > msg.size() || msg.size() - offset < length)
    return Error::text("truncated DNS answer");
  const size_t end = offset + length;
  // A break falls to the hex form, so an A record of 5 bytes is shown as raw data, while a name
  // that cannot be decoded is an error.
  switch (type) {
    case 1:  // A
      if (length != 4) break;
      return formatIP(msg.subspan(offset, 4));
    case 28:  // AAAA
      if (length != 16) break;
      return formatIP(msg.subspan(offset, 16));
    case 2:     // NS
    case 5:     // CNAME
    case 12: {  // PTR
      // Decoded against the whole message, since pointers count from its start and not from the
      // RDATA.
      Result<DnsName> n = decodeDNSName(msg, offset);
      if (!n.ok()) return n.err;
      return n.value.text;
    }
    case 15: {  // MX
      // Two bytes of preference and at least one of name, the root's zero.
      if (length < 3) break;
      Result<DnsName> n = decodeDNSName(msg, offset + 2);
      if (!n.ok()) return n.err;
      return strf("%u %s", static_cast<unsigned>(be16(msg, offset)), n.value.text.c_str());
    }
    case 6: {  // SOA
      Result<DnsName> mname = decodeDNSName(msg, offset);
      if (!mname.ok()) return mname.err;
      Result<DnsName> rname = decodeDNSName(msg, mname.value.next);
      // next > end must be tested before the subtraction, which would wrap otherwise. The 20 bytes
      // are the five numbers printed below.
      if (!rname.ok() || rname.value.next > end || end - rname.value.next < 20)
        return Error::text("invalid SOA record");
      size_t p = rname.value.next;
      return strf("%s %s %u %u %u %u %u", mname.value.text.c_str(), rname.value.text.c_str(),
                  be32(msg, p), be32(msg, p + 4), be32(msg, p + 8), be32(msg, p + 12),
                  be32(msg, p + 16));
    }
    case 16: {  // TXT
      std::string out;
      // Each string follows its own length byte: 3 "a b" 1 "c" prints as "a b" "c". Empty RDATA
      // gives empty text.
      for (size_t p = offset; p < end;) {
        size_t n = msg[p];
        if (end - p - 1 < n) return Error::text("invalid TXT record");
        if (p != offset) out.push_back(' ');
        out += quote(std::string_view(reinterpret_cast<const char*>(msg.data()) + p + 1, n));
        p += 1 + n;
      }
      return out;
    }
    default: break;
  }
  return genericRData(msg, offset, length);
}

Result<DnsResponse> parseDNSResponse(ByteView reply, uint16_t id) {
  if (reply.size() < 12 || be16(reply, 0) != id || (reply[2] & 0x80) == 0)
    return Error::text("invalid DNS response header");
  size_t questions = be16(reply, 4), answers = be16(reply, 6);
  if (questions > kMaxQuestions || answers > kMaxAnswers)
    return Error::text("unreasonable DNS section count");
  DnsResponse out;
  // Truncation and the response code are handed on, not treated as errors: an NXDOMAIN reply
  // without answers parses successfully.
  out.truncated = (reply[2] & 0x02) != 0;
  out.rcode = reply[3] & 0x0f;
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    Result<DnsName> n = decodeDNSName(reply, pos);
    if (!n.ok() || reply.size() - n.value.next < 4) return Error::text("invalid DNS question");
    pos = n.value.next + 4;
  }
  for (size_t i = 0; i < answers; ++i) {
    Result<DnsName> owner = decodeDNSName(reply, pos);
    // Ten fixed bytes follow the owner: type, class, TTL and RDATA length.
    if (!owner.ok() || reply.size() - owner.value.next < 10)
      return Error::text("invalid DNS answer name");
    size_t p = owner.value.next;
    uint16_t type = be16(reply, p), klass = be16(reply, p + 2);
    uint32_t ttl = be32(reply, p + 4);
    size_t rdlength = be16(reply, p + 8);
    p += 10;
    if (reply.size() - p < rdlength) return Error::text("truncated DNS answer");
    // Formatted before the class is looked at, so a malformed record of another class still fails
    // the reply.
    Result<std::string> value = formatDNSRData(reply, p, rdlength, type);
    if (!value.ok()) return value.err;
    if (klass == 1)
      out.records.push_back(
          {std::move(owner.value.text), dnsTypeName(type), std::move(value.value), ttl, type});
    pos = p + rdlength;
  }
  return out;
}

bool dnsReplyMatches(ByteView query, ByteView reply) {
  if (reply.size() < 2 || query.size() < 2 || be16(reply, 0) != be16(query, 0)) return false;
  // From here on, whatever cannot be compared counts as a match, as does a reply that repeats no
  // question.
  if (reply.size() < 12 || be16(reply, 4) == 0) return true;
  Result<DnsName> asked = decodeDNSName(query, 12);
  if (!asked.ok() || query.size() - asked.value.next < 4) return true;
  Result<DnsName> got = decodeDNSName(reply, 12);
  if (!got.ok() || reply.size() - got.value.next < 4) return true;
  // Type and class are compared as the four raw bytes after each name.
  return equalsIgnoreCase(asked.value.text, got.value.text) &&
         std::equal(query.begin() + asked.value.next, query.begin() + asked.value.next + 4,
                    reply.begin() + got.value.next);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, without the locale; other bytes must be equal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kez
