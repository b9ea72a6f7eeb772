/*
 * Checks the field decoders on literal table fields, the diagnostics parser and reply reader on
 * messages built byte by byte, and the ss report on a fixture directory. The builders stack up:
 * attribute makes one attribute, diagMessage puts a 72-byte head in front, and join packs whole
 * netlink messages into one datagram for the scripted transport. The report tests replace both
 * kernel sources, with text files for /proc/net and a counting function for the dump.
 */
#include "nettools/socket_tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <deque>

#include "netconfig/ip_literal.h"
#include "tests/capture_writer.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

TEST(SocketTables, AddressFields) {
  struct Row {
    std::string field;
    bool ok;
    std::string address;  // formatted
    int port;
  };
  // Each eight digits are one 32-bit word printed on a little-endian host, so the bytes come out
  // reversed: 0100007F is 7F 00 00 01, or 127.0.0.1. The port is plain hex, B26E being 45678. The
  // word FFFF0000 marks an IPv4-mapped address, which formatIP writes as bare IPv4.
  const Row rows[] = {
      {"0100007F:B26E", true, "127.0.0.1", 45678},
      {"00000000:0000", true, "0.0.0.0", 0},
      {"00000000000000000000000001000000:0277", true, "::1", 631},
      {"0000000000000000FFFF00000100007F:1F90", true, "127.0.0.1", 8080},
      {"B80D0120000000000000000001000000:FFFF", true, "2001:db8::1", 65535},
      {"0100007F", false, "", 0},        // no colon
      {":0016", false, "", 0},           // no address
      {"0100007:0016", false, "", 0},    // not a multiple of 8
      {"0100007G:0016", false, "", 0},   // bad digit
      {"0100007F:10000", false, "", 0},  // port above FFFF
      {"0100007F:", false, "", 0},       // no port
      {"+100007F:0016", false, "", 0},   // sign
  };
  for (const Row& r : rows) {
    std::optional<ProcSocketAddress> a = parseProcSocketAddress(r.field);
    ASSERT_EQ(a.has_value(), r.ok) << r.field;
    if (!a) continue;
    EXPECT_EQ(formatIP(a->address), r.address) << r.field;
    EXPECT_EQ(a->port, r.port) << r.field;
  }
}

TEST(SocketTables, DisplayForms) {
  struct Row {
    std::string field;
    bool v6Only;
    std::string ss;
  };
  // The unspecified IPv6 address prints as * while the socket also takes IPv4 and as [::] once it
  // is IPv6-only. Port 0 prints as *, and a field that does not parse passes through whole.
  const Row rows[] = {
      {"0100007F:B26E", false, "127.0.0.1:45678"},
      {"00000000:0016", false, "0.0.0.0:22"},
      {"00000000:0000", false, "0.0.0.0:*"},
      {"00000000000000000000000000000000:0016", false, "*:22"},
      {"00000000000000000000000000000000:0016", true, "[::]:22"},
      {"00000000000000000000000000000000:0000", true, "[::]:*"},
      {"0000000000000000FFFF000000000000:0016", false, "*:22"},
      {"00000000000000000000000001000000:0277", false, "[::1]:631"},
      {"0000000000000000FFFF00000100007F:1F90", true, "[127.0.0.1]:8080"},
      {"garbage", false, "garbage"},
  };
  for (const Row& r : rows) EXPECT_EQ(decodeSocketAddrMode(r.field, r.v6Only), r.ss) << r.field;
  EXPECT_EQ(socketState("0A"), "LISTEN");
  EXPECT_EQ(socketState("01"), "ESTAB");
  EXPECT_EQ(socketState("0C"), "0C");
  EXPECT_EQ(socketState("0a"), "0a");  // the kernel writes upper case
}

Bytes attribute(uint16_t type, const Bytes& value) {
  Bytes out;
  // The length covers the 4-byte header and the value but not the padding: a one-byte flag has
  // length 5 and fills 8 bytes, so a reader must round up to reach the next attribute.
  uint16_t len = static_cast<uint16_t>(4 + value.size());
  for (uint16_t v : {len, type}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  for (uint8_t b : value) out.push_back(b);
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Builds one reply's data: a zeroed 72-byte head with the inode in its last four bytes, then the
// attributes, which stay aligned because 72 is a multiple of 4.
Bytes diagMessage(uint32_t inode, const std::vector<Bytes>& attrs) {
  Bytes m(72, 0);
  memcpy(m.data() + 68, &inode, 4);
  for (const Bytes& a : attrs) {
    for (uint8_t b : a) m.push_back(b);
  }
  return m;
}

TEST(SocketTables, DiagnosticsReplies) {
  std::optional<InetDiagInfo> i = parseInetDiag(diagMessage(77, {attribute(11, {1})}));
  ASSERT_TRUE(i);
  EXPECT_EQ(i->inode, 77u);
  EXPECT_TRUE(i->v6Only);
  // Other attributes first, a zero flag, and an attribute running past the end.
  i = parseInetDiag(diagMessage(5, {attribute(1, {9, 9, 9}), attribute(11, {0})}));
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->v6Only);
  Bytes broken = diagMessage(6, {attribute(11, {1})});
  // The low byte of the attribute's length goes from 5 to 200 with 8 bytes left. The head still
  // parses, but the flag value 1 must not count.
  broken[72] = 200;  // length beyond the data: the walk stops
  i = parseInetDiag(broken);
  ASSERT_TRUE(i);
  EXPECT_FALSE(i->v6Only);
  Bytes tiny = diagMessage(6, {});
  tiny.push_back(3);  // fewer than 4 bytes left: no attribute
  EXPECT_TRUE(parseInetDiag(tiny));
  EXPECT_FALSE(parseInetDiag(Bytes(71, 0)));

  Bytes req = sockDiagRequest(10, 6, 0x01020304);
  ASSERT_EQ(req.size(), 72u);
  EXPECT_EQ(readU32(req.data()), 72u);
  EXPECT_EQ(req[4] | req[5] << 8, 20);
  // 0x301 is NLM_F_REQUEST (1) with NLM_F_DUMP (0x300): list all matching sockets, not one.
  EXPECT_EQ(req[6] | req[7] << 8, 0x301);
  EXPECT_EQ(readU32(req.data() + 8), 0x01020304u);
  EXPECT_EQ(req[16], 10);
  EXPECT_EQ(req[17], 6);
  // The state mask has every bit set, so the kernel filters out no TCP state.
  EXPECT_EQ(readU32(req.data() + 20), 0xffffffffu);
  for (size_t k = 24; k < 72; ++k) EXPECT_EQ(req[k], 0) << k;
}

// Plays back prepared datagrams, each paired with its sender's port id. An empty script is an
// error, so a reader that runs past the end fails instead of waiting forever.
class Scripted : public NetlinkTransport {
 public:
  std::deque<std::pair<Bytes, uint32_t>> script;
  Error send(ByteView) override { return {}; }
  Error receive(Bytes& buf, uint32_t* source) override {
    if (script.empty()) return Error::text("script ended");
    buf = script.front().first;
    *source = script.front().second;
    script.pop_front();
    return {};
  }
};

// The payloads used here are multiples of 4 bytes long, so plain joining keeps each following
// header aligned.
Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SocketTables, DumpReading) {
  const uint32_t seq = 42;
  Bytes reply = netlinkMessage(20, 2, seq, diagMessage(1, {attribute(11, {1})}));
  Bytes stale = netlinkMessage(20, 2, seq - 1, diagMessage(2, {}));
  Bytes done = netlinkMessage(kNlmsgDone, 2, seq, Bytes(4, 0));
  // The error code inside is zero, elsewhere in netlink an acknowledgement, yet it must still fail
  // a dump.
  Bytes error = netlinkMessage(kNlmsgError, 0, seq, Bytes(20, 0));
  {
    // A stale message and a datagram from another port are passed over.
    Scripted t;
    // Of four replies two survive: one falls out for sequence 41, one for port id 99 although its
    // sequence is right. The end message is not counted.
    t.script = {{join({stale, reply}), 0},
                {netlinkMessage(20, 2, seq, diagMessage(3, {})), 99},
                {join({reply, done}), 0}};
    Result<std::vector<NetlinkMessage>> r = readSockDiagReplies(t, seq);
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.value.size(), 2u);
  }
  {
    Scripted t;
    t.script = {{join({reply, error}), 0}};
    Result<std::vector<NetlinkMessage>> r = readSockDiagReplies(t, seq);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.str(), "sock_diag is unavailable");
  }
  {
    Scripted t;
    Bytes bad = reply;
    bad[0] = 8;  // a header length below 16
    t.script = {{bad, 0}};
    EXPECT_FALSE(readSockDiagReplies(t, seq).ok());
  }
}

class SsReport : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const std::string inet =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    makeDir("net");
    // Row 2 has a state code without a name, to be printed as it stands. Row 3 has too few fields
    // and must drop out silently.
    writeFile("net/tcp", inet +
                             "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 "
                             "00000000     0        0 11 1 0 100 0 0 10 0\n"
                             "   1: 0100007F:0016 0100007F:9C40 01 00000000:00000000 00:00000000 "
                             "00000000     0        0 12 1\n"
                             "   2: 0100007F:0017 0100007F:9C41 0C 0:0 0 0 0 0 13\n"
                             "   3: short line\n");
    // Inodes 100 and 101 listen on the same unspecified address, so only the dump's answer can
    // make one print as [::] and the other as *.
    writeFile("net/tcp6", inet +
                              "   0: 00000000000000000000000000000000:0016 "
                              "00000000000000000000000000000000:0000 0A 0:0 0 0 0 0 100 1\n"
                              "   1: 00000000000000000000000000000000:0017 "
                              "00000000000000000000000000000000:0000 0A 0:0 0 0 0 0 101 1\n"
                              "   2: 00000000000000000000000001000000:0277 "
                              "00000000000000000000000001000000:A000 01 0:0 0 0 0 0 102 1\n");
    writeFile("net/udp", inet +
                             "   0: 00000000:0044 00000000:0000 07 0:0 0 0 0 0 20 2\n"
                             "   1: 0100007F:0035 0100007F:8000 01 0:0 0 0 0 0 21 2\n");
    // Flags 00010000 mark a listener. The row without a path and the row whose flags are not hex
    // must both appear as not listening.
    writeFile("net/unix",
              "Num       RefCount Protocol Flags    Type St Inode Path\n"
              "0000000000000000: 00000002 00000000 00010000 0001 01 30 /run/a.sock\n"
              "0000000000000000: 00000003 00000000 00000000 0001 03 31\n"
              "0000000000000000: 00000003 00000000 zz 0002 01 32 /run/b\n");
  }

  // Adds one to requests for each dump, so the caller starts it at zero. The TCP answer flags
  // inode 100 as IPv6-only and gives 101 an explicit zero; another protocol gets an empty,
  // successful dump.
  std::string report(SsOptions o, int* requests) {
    SockDiagDumper dump = [requests](uint8_t family,
                                     uint8_t protocol) -> Result<std::vector<NetlinkMessage>> {
      ++*requests;
      EXPECT_EQ(family, 10);
      std::vector<NetlinkMessage> msgs;
      if (protocol == 6) {
        NetlinkMessage m;
        m.data = diagMessage(100, {attribute(11, {1})});
        msgs.push_back(m);
        m.data = diagMessage(101, {attribute(11, {0})});
        msgs.push_back(m);
      }
      return msgs;
    };
    return test::captureWriter([&](Writer& w) { writeSsReport(w, o, path("net"), dump); });
  }
};

CLI_TEST_F(SsReport, FiltersAndOrder) {
  const std::string heading = "Netid State  Local Address:Port       Peer Address:Port\n";
  struct Row {
    SsOptions o;
    int requests;
    std::string rows;
  };
  // With no table chosen, all are shown. Wanting TCP or UDP alone still costs both dumps, while
  // Unix sockets alone cost none. When listening and all are both set, listening wins: the
  // connected UDP row on port 53 is left out.
  const Row cases[] = {
      {{},
       2,
       "tcp   ESTAB  127.0.0.1:22             127.0.0.1:40000\n"
       "tcp   0C     127.0.0.1:23             127.0.0.1:40001\n"
       "tcp6  ESTAB  [::1]:631                [::1]:40960\n"
       "udp   ESTAB  127.0.0.1:53             127.0.0.1:32768\n"
       "u_str UNCONN                          *\n"
       "u_str UNCONN /run/b                   *\n"},
      {{.tcp = true, .listening = true},
       2,
       "tcp   LISTEN 0.0.0.0:22               0.0.0.0:*\n"
       "tcp6  LISTEN [::]:22                  [::]:*\n"
       "tcp6  LISTEN *:23                     *:*\n"},
      {{.udp = true, .listening = true, .all = true},
       2,
       "udp   UNCONN 0.0.0.0:68               0.0.0.0:*\n"},
      {{.unixSockets = true, .listening = true}, 0, "u_str LISTEN /run/a.sock              *\n"},
      {{.unixSockets = true, .all = true},
       0,
       "u_str LISTEN /run/a.sock              *\n"
       "u_str UNCONN                          *\n"
       "u_str UNCONN /run/b                   *\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    int requests = 0;
    EXPECT_EQ(report(cases[i].o, &requests), heading + cases[i].rows) << "case " << i;
    EXPECT_EQ(requests, cases[i].requests) << "case " << i;
  }
}

CLI_TEST_F(SsReport, MissingTablesAreSilent) {
  int requests = 0;
  SsOptions o;
  o.all = true;
  // No table exists here and both dumps fail, yet the report is its bare heading. The second dump
  // is asked for even after the first failed.
  std::string out = test::captureWriter([&](Writer& w) {
    writeSsReport(w, o, path("nothing"),
                  [&](uint8_t, uint8_t) -> Result<std::vector<NetlinkMessage>> {
                    ++requests;
                    return Error::text("sock_diag is unavailable");
                  });
  });
  EXPECT_EQ(out, "Netid State  Local Address:Port       Peer Address:Port\n");
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace kez
