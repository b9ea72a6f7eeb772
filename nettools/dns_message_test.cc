/*
 * Holds the DNS codec to messages written out byte by byte, so that encoder and decoder are each
 * checked against the wire format and not just against each other. Small builders assemble header,
 * question and answers; the larger tests are tables that put an input beside the expected text or
 * error. Error texts are compared word for word, so rewording one in the codec means changing rows
 * here. The last test sends random names through encoder and parser together.
 */
#include "nettools/dns_message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kez {
namespace {

// Message bytes from pieces of text ("\x03" style escapes welcome).
Bytes msg(std::initializer_list<std::string_view> parts) {
  Bytes out;
  // A plain literal turned into a string_view ends at its first zero byte, so pieces with zeros
  // inside come as std::string with the length written out.
  for (std::string_view p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A reply header: ID 0x1234, QR set, the given flags byte and rcode, counts.
std::string header(int qd, int an, uint8_t flags = 0x81, uint8_t rcode = 0) {
  std::string h = {0x12, 0x34, static_cast<char>(flags), static_cast<char>(rcode)};
  // The counts are claims, not tied to what follows: a row can announce 4097 answers and supply
  // none. The two zeros are the authority and additional counts.
  for (int n : {qd, an, 0, 0}) {
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  }
  return h;
}
// One answer record: owner bytes, type, class, TTL 300 and RDATA.
std::string answer(std::string owner, int type, int klass, std::string rdata) {
  std::string r = std::move(owner);
  for (int n : {type, klass}) {
    r.push_back(static_cast<char>(n >> 8));
    r.push_back(static_cast<char>(n & 0xff));
  }
  r.append(std::string("\0\0\x01\x2c", 4));
  // The length is taken from rdata, so a row that needs RDATA shorter than announced cuts the
  // finished record instead.
  r.push_back(static_cast<char>(rdata.size() >> 8));
  r.push_back(static_cast<char>(rdata.size() & 0xff));
  return r + rdata;
}
// The literal is broken after "\x01" because a hex escape takes every hex digit that follows:
// "\x01a" would be the single byte 0x1a. The 12 bytes are the name (8), type A and class IN, so
// the first answer starts at offset 24.
const std::string kQuestion = std::string(
    "\x01"
    "a\x04test\0\0\x01\0\x01",
    12);
// Offset 12 holds the question's name a.test, which answers may point at.
const std::string kPtrA = "\xc0\x0c";

// One label of n bytes c with its length byte.
std::string label(int n, char c) {
  // The closing zero is left to the caller, so labels can be strung together or followed by a
  // pointer.
  std::string s(1, static_cast<char>(n));
  s.append(static_cast<size_t>(n), c);
  return s;
}

std::string labels(int n) {
  std::string s;
  // Two bytes a label and no closing zero: labels(127) is 254 bytes, and the root byte makes it
  // 255.
  for (int i = 0; i < n; ++i) s.append("\x01x");
  return s;
}

TEST(DnsMessage, EncodeName) {
  struct Row {
    std::string in;
    std::string out;  // wire bytes, or the error
    bool ok;
  };
  std::string l63(63, 'a'), l62(62, 'b'), l61(61, 'c');
  // "a.Test" shows that case is kept. The error for "a.." quotes "a." because the final dot is
  // dropped before the labels are checked. With l62 as the last label the name would need 3 * 64 +
  // 63 + 1 = 256 bytes, one too many.
  const Row rows[] = {
      {".", std::string(1, '\0'), true},
      {"", std::string(1, '\0'), true},
      {"a.Test",
       std::string("\x01"
                   "a\x04Test\0",
                   8),
       true},
      {"a.test.",
       std::string("\x01"
                   "a\x04test\0",
                   8),
       true},
      {l63, std::string(1, '\x3f') + l63 + std::string(1, '\0'), true},
      {l63 + "a", "invalid DNS label in \"" + l63 + "a\"", false},
      {"a..b", "invalid DNS label in \"a..b\"", false},
      {".a", "invalid DNS label in \".a\"", false},
      {"a..", "invalid DNS label in \"a.\"", false},
      // Three labels of 63 and one of 61: 255 bytes with the closing zero.
      {l63 + "." + l63 + "." + l63 + "." + l61, "", true},
      {l63 + "." + l63 + "." + l63 + "." + l62, "DNS name is too long", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    Result<Bytes> e = encodeDNSName(r.in);
    ASSERT_EQ(e.ok(), r.ok) << e.err.str();
    if (!r.ok) {
      EXPECT_EQ(e.err.str(), r.out);
    } else if (!r.out.empty()) {
      EXPECT_EQ(str(e.value), r.out);
    } else {
      // The row with an empty out is the longest name allowed; only its size is checked.
      EXPECT_EQ(e.value.size(), 255u);
    }
  }
}

TEST(DnsMessage, DecodeName) {
  std::string chain16 = std::string("\x01z", 2) + std::string(1, '\0');  // offset 0: z.
  // Each pointer leads to the one before it. The first, at offset 3, goes back 3 bytes to the name
  // at 0; the next, at 5, goes back 2 bytes to offset 3, and so on up to the 16th at 33. The
  // offsets stay below 256, so the low byte alone holds them.
  for (int i = 0; i < 16; ++i) {
    size_t at = chain16.size() - (i == 0 ? 3 : 2);
    chain16.push_back(static_cast<char>(0xc0));
    chain16.push_back(static_cast<char>(at));
  }
  std::string chain17 = chain16;
  // One more pointer, at offset 35 to the one at 33, takes the reader to depth 17, past the limit.
  chain17.push_back(static_cast<char>(0xc0));
  chain17.push_back(static_cast<char>(chain16.size() - 2));
  // Labels with their length bytes: 63 a's, ... 61 c's.
  const std::string l63 = label(63, 'a'), l62 = label(62, 'b'), l61 = label(61, 'c');
  const std::string a63 = std::string(63, 'a') + ".", c61 = std::string(61, 'c') + ".";
  // At 0 a 63-byte label and the root; at 65, 131 and 197 one more label
  // each and a pointer to the name before: 193 bytes in wire form at 131,
  // 257 at 197.
  std::string longChain = l63 + std::string(1, '\0');
  // Each round adds 66 bytes, 64 of label and 2 of pointer, which gives the starts 65, 131 and
  // 197. Read from 197, each level alone is short; the limit is met only because the count is
  // carried along: 64, 128, 192, then 256 at offset 0.
  for (int at : {0, 65, 131}) {
    longChain += l63;
    longChain.push_back(static_cast<char>(0xc0));
    longChain.push_back(static_cast<char>(at));
  }
  struct Row {
    std::string what;
    std::string message;
    size_t offset;
    std::string out;  // name, or the error
    bool ok;
    // Looked at only in rows that succeed; error rows leave it at 0.
    size_t next = 0;
  };
  // In "label then pointer" the name starts at 5, runs "a" and jumps to "b.c." at 0, yet next is
  // 9, just after the pointer. 128 labels also exceed 255 bytes, but the label count is tested
  // first and names the error. Lengths 64 and 191 are the ends of the range that is neither label
  // nor pointer.
  const Row rows[] = {
      {"root", std::string(1, '\0'), 0, ".", true, 1},
      {"label then pointer",
       std::string("\x01"
                   "b\x01"
                   "c\0\x01"
                   "a\xc0\x00",
                   9),
       5, "a.b.c.", true, 9},
      {"pointer to root", std::string("\0\xc0\x00", 3), 1, ".", true, 3},
      {"self pointer", std::string("\xc0\x00", 2), 0, "invalid compressed DNS name", false},
      {"16 pointers", chain16, chain16.size() - 2, "z.", true, chain16.size()},
      {"17 pointers", chain17, chain17.size() - 2, "invalid compressed DNS name", false},
      {"127 labels", labels(127) + std::string(1, '\0'), 0,
       [] {
         // The 127 labels fill the name to exactly 255 bytes of wire form, hence the next of 255.
         std::string s;
         for (int i = 0; i < 127; ++i) s.append("x.");
         return s;
       }(),
       true, 255},
      {"128 labels", labels(128) + std::string(1, '\0'), 0, "DNS name has too many labels", false},
      {"255 bytes", l63 + l63 + l63 + l61 + std::string(1, '\0'), 0, a63 + a63 + a63 + c61, true,
       255},
      {"256 bytes", l63 + l63 + l63 + l62 + std::string(1, '\0'), 0, "DNS name is too long", false},
      {"193 bytes through pointers", longChain, 131, a63 + a63 + a63, true, 197},
      {"257 bytes through pointers", longChain, 197, "DNS name is too long", false},
      {"offset outside", std::string(1, '\0'), 1, "invalid compressed DNS name", false},
      {"pointer past end", std::string("\0\xc0\x05", 3), 1, "invalid compressed DNS name", false},
      {"truncated pointer",
       std::string("\x01"
                   "a\xc0",
                   3),
       0, "truncated DNS pointer", false},
      {"truncated name",
       std::string("\x01"
                   "a",
                   2),
       0, "truncated DNS name", false},
      {"label past end",
       std::string("\x05"
                   "ab",
                   3),
       0, "invalid DNS label", false},
      {"label 64",
       std::string("\x40"
                   "a",
                   2),
       0, "invalid DNS label", false},
      {"label 191",
       std::string("\xbf"
                   "a",
                   2),
       0, "invalid DNS label", false},
      {"control byte",
       std::string("\x03"
                   "a\x1b"
                   "b\0",
                   5),
       0, "a\\027b.", true, 5},
      {"dot, backslash, blank",
       std::string("\x05"
                   "a.b\\ \0",
                   7),
       0, "a\\.b\\\\\\032.", true, 7},
      {"high byte", std::string("\x01\xff\0", 3), 0, "\\255.", true, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<DnsName> n = decodeDNSName(msg({r.message}), r.offset);
    ASSERT_EQ(n.ok(), r.ok) << n.err.str();
    if (!r.ok) {
      EXPECT_EQ(n.err.str(), r.out);
      continue;
    }
    EXPECT_EQ(n.value.text, r.out);
    EXPECT_EQ(n.value.next, r.next);
  }
}

TEST(DnsMessage, Tables) {
  EXPECT_EQ(dnsTypeCode("mx"), 15);
  EXPECT_EQ(dnsTypeCode("Aaaa"), 28);
  EXPECT_EQ(dnsTypeCode("any"), 255);
  // Begins like "A" but is longer: a comparison that stopped at the end of the table's word would
  // accept it.
  EXPECT_EQ(dnsTypeCode("AX"), std::nullopt);
  EXPECT_EQ(dnsTypeName(33), "TYPE33");
  // ANY is known by word but not by code, so 255 does not turn back into "ANY".
  EXPECT_EQ(dnsTypeName(255), "TYPE255");
  EXPECT_EQ(dnsTypeName(6), "SOA");
  EXPECT_EQ(dnsRCodeName(3), "NXDOMAIN");
  EXPECT_EQ(dnsRCodeName(5), "REFUSED");
  EXPECT_EQ(dnsRCodeName(9), "9");
}

TEST(DnsMessage, BuildQuery) {
  Result<DnsQuery> q = buildDNSQuery("a.test", 15);
  ASSERT_TRUE(q.ok());
  const Bytes& m = q.value.message;
  // Header, then a.test as 1 + 1 + 1 + 4 + 1 bytes, then type and class.
  ASSERT_EQ(m.size(), 12u + 8 + 4);
  // The ID is random, so it is compared with the field the caller keeps, and the fixed bytes are
  // checked from offset 2 on.
  EXPECT_EQ(q.value.id, m[0] << 8 | m[1]);
  EXPECT_EQ(str(Bytes(m.begin() + 2, m.end())), std::string("\x01\x00\x00\x01\0\0\0\0\0\0\x01"
                                                            "a\x04test\0\0\x0f\0\x01",
                                                            22));
  // The encoder's error must come out of buildDNSQuery instead of a query for a broken name.
  EXPECT_FALSE(buildDNSQuery("a..b", 1).ok());
}

TEST(DnsMessage, ParseResponse) {
  struct Row {
    std::string what;
    std::string reply;
    std::string out;  // the records as "name ttl kind value|", or the error
    bool ok = true;
    int rcode = 0;
    bool tc = false;
  };
  // 64 questions and 4096 answers are the largest counts the parser takes; the rows and the check
  // after the loop try both sides of each limit.
  std::string q64;
  for (int i = 0; i < 64; ++i) q64.append(kQuestion);
  std::string a4096;
  for (int i = 0; i < 4096; ++i)
    a4096.append(answer(kPtrA, 1, 1, std::string("\xc0\0\x02\x07", 4)));
  // Five labels of 63 bytes: 321 bytes in wire form.
  std::string overlong;
  for (int i = 0; i < 5; ++i) overlong += label(63, 'o');
  overlong.push_back('\0');
  // Both names point at offset 14, the "test" label inside the question's a.test, giving ns.test.
  // and host.test. The names take 12 bytes and the numbers 20; the "SOA short" row keeps 31 of
  // these 32 and so loses one byte of the last number.
  const std::string soaData = std::string("\x02ns\xc0\x0e\x04host\xc0\x0e", 12) +
                              std::string("\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0\x04\0\0\0\x05", 20);
  // The pointer rows depend on fixed offsets. The first answer's owner is at 24 (0x18) and, after
  // a two-byte owner and ten fixed bytes, its RDATA at 36 (0x24), so c0 18 and c0 24 point at
  // themselves. "RDATA past end" keeps 15 of a 16-byte record. In "rcode and TC", 0x83 adds the
  // truncation bit to the default flags, and of 0x89 only the low four bits, 9, are the response
  // code.
  const Row rows[] = {
      {"short header", header(0, 0).substr(0, 11), "invalid DNS response header", false},
      {"other id", "\x12\x35" + header(0, 0).substr(2), "invalid DNS response header", false},
      {"QR clear", header(0, 0, 0x01), "invalid DNS response header", false},
      {"no answers", header(1, 0) + kQuestion, ""},
      {"rcode and TC", header(1, 0, 0x83, 0x89) + kQuestion, "", true, 9, true},
      {"64 questions", header(64, 0) + q64, ""},
      {"65 questions", header(65, 0) + q64 + kQuestion, "unreasonable DNS section count", false},
      {"4097 answers", header(1, 4097) + kQuestion, "unreasonable DNS section count", false},
      {"question cut", header(1, 0) + kQuestion.substr(0, 11), "invalid DNS question", false},
      {"question name bad", header(1, 0) + std::string("\xc0\x0c\0\x01\0\x01", 6),
       "invalid DNS question", false},
      {"A", header(1, 1) + kQuestion + answer(kPtrA, 1, 1, std::string("\xc0\0\x02\x07", 4)),
       "a.test. 300 A 192.0.2.7|"},
      {"A of length 5",
       header(1, 1) + kQuestion + answer(kPtrA, 1, 1, std::string("\1\2\3\4\xff", 5)),
       "a.test. 300 A \\# 5 01020304ff|"},
      {"empty generic", header(1, 1) + kQuestion + answer(kPtrA, 99, 1, ""),
       "a.test. 300 TYPE99 \\# 0 |"},
      {"TYPE33", header(1, 1) + kQuestion + answer(kPtrA, 33, 1, "\xab"),
       "a.test. 300 TYPE33 \\# 1 ab|"},
      {"class 3 left out",
       header(1, 2) + kQuestion + answer(kPtrA, 1, 3, "\1\1\1\1") + answer(kPtrA, 1, 1, "\2\2\2\2"),
       "a.test. 300 A 2.2.2.2|"},
      {"class 3 still checked",
       header(1, 1) + kQuestion +
           answer(kPtrA, 16, 3,
                  "\x05"
                  "ab"),
       "invalid TXT record", false},
      {"AAAA",
       header(1, 1) + kQuestion +
           answer(kPtrA, 28, 1,
                  std::string("\x20\x01\x0d\xb8"
                              "\0\0\0\0\0\0\0\0\0\0\0\x07",
                              16)),
       "a.test. 300 AAAA 2001:db8::7|"},
      {"AAAA mapped",
       header(1, 1) + kQuestion +
           answer(kPtrA, 28, 1, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\1\2\3\4", 16)),
       "a.test. 300 AAAA 1.2.3.4|"},
      {"TXT",
       header(1, 1) + kQuestion +
           answer(kPtrA, 16, 1,
                  "\x03"
                  "a b\x01"
                  "c"),
       "a.test. 300 TXT \"a b\" \"c\"|"},
      {"TXT escapes",
       header(1, 1) + kQuestion +
           answer(kPtrA, 16, 1,
                  "\x03"
                  "\"\n\x1b"),
       "a.test. 300 TXT \"\\\"\\n\\x1b\"|"},
      {"TXT empty", header(1, 1) + kQuestion + answer(kPtrA, 16, 1, ""), "a.test. 300 TXT |"},
      {"MX",
       header(1, 1) + kQuestion + answer(kPtrA, 15, 1, std::string("\0\x0a\x04mail\xc0\x0c", 9)),
       "a.test. 300 MX 10 mail.a.test.|"},
      {"MX short", header(1, 1) + kQuestion + answer(kPtrA, 15, 1, std::string("\0\x0a", 2)),
       "a.test. 300 MX \\# 2 000a|"},
      {"CNAME",
       header(1, 1) + kQuestion +
           answer(kPtrA, 5, 1,
                  "\x01"
                  "b" +
                      kPtrA),
       "a.test. 300 CNAME b.a.test.|"},
      {"PTR loop", header(1, 1) + kQuestion + answer(kPtrA, 12, 1, "\xc0\x24"),
       "invalid compressed DNS name", false},
      {"SOA", header(1, 1) + kQuestion + answer(kPtrA, 6, 1, soaData),
       "a.test. 300 SOA ns.test. host.test. 1 2 3 4 5|"},
      {"SOA short", header(1, 1) + kQuestion + answer(kPtrA, 6, 1, soaData.substr(0, 31)),
       "invalid SOA record", false},
      {"owner self pointer", header(1, 1) + kQuestion + answer("\xc0\x18", 1, 1, "\1\1\1\1"),
       "invalid DNS answer name", false},
      {"owner longer than 255 bytes", header(1, 1) + kQuestion + answer(overlong, 1, 1, "\1\1\1\1"),
       "invalid DNS answer name", false},
      {"question longer than 255 bytes", header(1, 0) + overlong + std::string("\0\1\0\1", 4),
       "invalid DNS question", false},
      {"CNAME longer than 255 bytes", header(1, 1) + kQuestion + answer(kPtrA, 5, 1, overlong),
       "DNS name is too long", false},
      {"owner then 9 bytes", header(1, 1) + kQuestion + kPtrA + std::string(9, '\0'),
       "invalid DNS answer name", false},
      {"RDATA past end", header(1, 1) + kQuestion + answer(kPtrA, 1, 1, "\1\1\1\1").substr(0, 15),
       "truncated DNS answer", false},
      {"control byte owner",
       header(1, 1) + kQuestion + answer(std::string("\x01\x1b\0", 3), 1, 1, "\1\1\1\1"),
       "\\027. 300 A 1.1.1.1|"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<DnsResponse> p = parseDNSResponse(msg({r.reply}), 0x1234);
    ASSERT_EQ(p.ok(), r.ok) << p.err.str();
    if (!r.ok) {
      EXPECT_EQ(p.err.str(), r.out);
      continue;
    }
    // Joining the records into one text checks their number and order along with their fields; an
    // empty text means no records.
    std::string got;
    for (const DnsRecord& rec : p.value.records)
      got += rec.name + " " + std::to_string(rec.ttl) + " " + rec.kind + " " + rec.value + "|";
    EXPECT_EQ(got, r.out);
    // Checked in every row that parses, so a row without its own values also asserts code 0 and no
    // truncation.
    EXPECT_EQ(p.value.rcode, r.rcode);
    EXPECT_EQ(p.value.truncated, r.tc);
  }
  // Kept out of the table, where the expected text would be 4096 copies of one record. It proves
  // that the limit itself is still accepted.
  Result<DnsResponse> many = parseDNSResponse(msg({header(1, 4096), kQuestion, a4096}), 0x1234);
  ASSERT_TRUE(many.ok()) << many.err.str();
  EXPECT_EQ(many.value.records.size(), 4096u);
}

// Names of random labels survive encoding and decoding, inside a reply
// where a second copy is written as a pointer to the first.
TEST(DnsMessage, RoundTrip) {
  // The fixed seed gives the same names on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::string name;
    // At most 8 labels of 20 letters: 8 * 21 + 1 = 169 bytes of wire form, so no name can fail for
    // its length.
    int labelCount = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < labelCount; ++i) {
      if (i) name.push_back('.');
      int len = 1 + static_cast<int>(rng() % 20);
      // Lower-case letters need no escape, so the decoded text must be the input plus the final
      // dot.
      for (int j = 0; j < len; ++j) name.push_back(static_cast<char>('a' + rng() % 26));
    }
    SCOPED_TRACE(name);
    Result<Bytes> wire = encodeDNSName(name);
    ASSERT_TRUE(wire.ok());
    // The name is written out once, as the question at offset 12. The CNAME record's owner and its
    // value are both pointers there, so both must read back as the same name.
    std::string reply = header(1, 1) + str(wire.value) + std::string("\0\x01\0\x01", 4) +
                        answer(kPtrA, 5, 1, kPtrA);
    Result<DnsResponse> p = parseDNSResponse(msg({reply}), 0x1234);
    ASSERT_TRUE(p.ok()) << p.err.str();
    ASSERT_EQ(p.value.records.size(), 1u);
    EXPECT_EQ(p.value.records[0].name, name + ".");
    EXPECT_EQ(p.value.records[0].value, name + ".");
  }
}

}  // namespace
}  // namespace kez
