/*
 * Checks the netlink layer in two ways. The first tests run the encoders, the walker, the splitter
 * and the Over loops on bytes built here: ScriptedTransport takes the place of a socket, keeps
 * what a loop sends and feeds it prepared datagrams, and its counter shows after how many of them
 * the loop stopped. The NetlinkKernel tests call the socket-opening functions inside a network
 * namespace, print what came back and compare the printed text afterwards. Expected header bytes
 * are spelled out in little-endian order.
 */
#include "netconfig/netlink.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "frame/seccomp_amd64.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip_literal.h"
#include "netconfig/routing_dump.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::NetNamespace;
using test::RunResult;

// A transport that records what is sent and hands out scripted datagrams;
// an empty script reads as an error, so a loop that waits too long ends.
class ScriptedTransport : public NetlinkTransport {
 public:
  struct Datagram {
    Bytes bytes;
    // Defaults to the kernel's port id, so a row names a source only when the datagram must be
    // dropped.
    uint32_t source = 0;
  };
  explicit ScriptedTransport(std::vector<Datagram> script)
      : script_(script.begin(), script.end()) {}
  Error send(ByteView datagram) override {
    // Copied, because the loops pass a temporary or local buffer that is gone when the test looks
    // at it.
    sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }
  Error receive(Bytes& buf, uint32_t* source) override {
    if (script_.empty()) return Error::text("script ended");
    buf = script_.front().bytes;
    *source = script_.front().source;
    script_.pop_front();
    ++received;
    return {};
  }
  std::vector<Bytes> sent;
  int received = 0;

 private:
  std::deque<Datagram> script_;
};

// Joins without fill, so a part followed by another must already be a multiple of 4 long for
// splitNetlinkMessages to find the next header.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes errorCode(int32_t code) {
  Bytes b;
  appendU32(b, static_cast<uint32_t>(code));
  return b;
}

Bytes ack(uint32_t seq, int32_t code = 0) {
  return netlinkMessage(kNlmsgError, 0, seq, errorCode(code));
}
Bytes done(uint32_t seq) { return netlinkMessage(kNlmsgDone, 0, seq, errorCode(0)); }
// A message as the kernel sends it: padded to a multiple of 4.
Bytes padded(Bytes m) {
  // Only the bytes grow; the length field keeps the unpadded size, so "abc" gives length 19 in 20
  // bytes.
  m.resize((m.size() + 3) & ~size_t{3}, 0);
  return m;
}
// Type 24 matters to the loops only in being neither kNlmsgError nor kNlmsgDone, so they treat the
// message as data.
Bytes data(uint32_t seq, std::string_view text, uint16_t type = 24) {
  return padded(netlinkMessage(type, 0, seq, bytesOf(text.data(), text.size())));
}
std::string text(const NetlinkMessage& m) { return std::string(m.data.begin(), m.data.end()); }

TEST(NetlinkAttributes, Walker) {
  struct Row {
    Bytes data;
    std::string err;               // empty: parses
    std::vector<std::string> got;  // "type:value" of each attribute
  };
  // The rows after the empty one vary the tail behind one complete 8-byte attribute: none, one or
  // three zero bytes pass, a non-zero byte among them fails. The next two try a length below 4 and
  // one past the end.
  const Row rows[] = {
      {{}, "", {}},
      {{5, 0, 1, 0, 'a', 0, 0, 0}, "", {"1:a"}},
      {{5, 0, 1, 0, 'a', 0, 0, 0, 0}, "", {"1:a"}},
      {{5, 0, 1, 0, 'a', 0, 0, 0, 0, 0, 0}, "", {"1:a"}},
      {{5, 0, 1, 0, 'a', 0, 0, 0, 0, 1}, "short netlink attribute header", {}},
      {{5, 0, 1, 0, 'a', 0, 0, 0, 7}, "short netlink attribute header", {}},
      {{3, 0, 1, 0}, "invalid netlink attribute length 3", {}},
      {{9, 0, 1, 0, 'a', 'b'}, "invalid netlink attribute length 9", {}},
      // A last attribute without its fill.
      {{4, 0, 2, 0, 5, 0, 3, 0, 'z'}, "", {"2:", "3:z"}},
      // The nested and byte-order bits are not part of the type.
      {{6, 0, 0x12, 0x80, 'x', 'y', 0, 0, 4, 0, 0x01, 0x40}, "", {"18:xy", "1:"}},
      {{4, 0, 1, 0, 4, 0, 1, 0}, "", {"1:", "1:"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.data));
    Result<std::vector<RawNetlinkAttribute>> a = parseRawNetlinkAttributes(r.data);
    EXPECT_EQ(a.err.str(), r.err);
    if (!r.err.empty()) continue;
    std::vector<std::string> got;
    for (const RawNetlinkAttribute& x : a.value)
      got.push_back(std::to_string(x.typeID) + ":" + std::string(x.value.begin(), x.value.end()));
    EXPECT_EQ(got, r.got);
  }
}

TEST(NetlinkAttributes, EncodersRoundTrip) {
  // Values of 3, 0, 13, 4 and 8 bytes are laid end to end, so the walk finds all five only if the
  // 3- and 13-byte ones are filled to a multiple of 4.
  Bytes all = concat({netlinkAttribute(7, Bytes{1, 2, 3}), netlinkAttribute(0x8001, Bytes{}),
                      nftStringAttr(3, "kez_iptables"), nftU32Attr(4, 0x01020304),
                      nftU64Attr(5, 0x0102030405060708)});
  Result<std::vector<RawNetlinkAttribute>> a = parseRawNetlinkAttributes(all);
  ASSERT_TRUE(a.ok()) << a.err.str();
  ASSERT_EQ(a.value.size(), 5u);
  EXPECT_EQ(Bytes(a.value[0].value.begin(), a.value[0].value.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(a.value[1].typeID, 1);
  EXPECT_EQ(netlinkString(a.value[2].value), "kez_iptables");
  EXPECT_EQ(Bytes(a.value[3].value.begin(), a.value[3].value.end()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(a.value[4].value.begin(), a.value[4].value.end()),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  // Twelve characters: length 4 + 13, then three bytes of fill.
  Bytes name = nftStringAttr(1, "abcdefghijkl");
  ASSERT_EQ(name.size(), 20u);
  EXPECT_EQ(readU16(name.data()), 17);
  EXPECT_EQ(name[17] | name[18] | name[19], 0);

  // The string stops at the first zero, so x and y do not show; "lo" is passed without a zero and
  // is bounded by its size.
  const uint8_t eth0[] = {'e', 't', 'h', '0', 0, 'x', 'y'};
  EXPECT_EQ(netlinkString(eth0), "eth0");
  EXPECT_EQ(netlinkString(bytesOf("lo", 2)), "lo");

  // Length 20 is the 16-byte header plus 4 bytes of nfgenmsg; the last byte, 10, is the low half
  // of the big-endian resource id.
  EXPECT_EQ(nftBatchGenMessage(kNfnlMsgBatchBegin, 9),
            (Bytes{20, 0, 0, 0, 16, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}));
  EXPECT_EQ(nftMessage(6, 0xC05, 2, Bytes{2, 0, 0, 0}),
            (Bytes{20, 0, 0, 0, 6, 10, 5, 12, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(NetlinkSplit, HeadersMustFit) {
  Bytes two = concat({data(1, "abc"), data(2, "")});
  Result<std::vector<NetlinkMessageView>> m = splitNetlinkMessages(two);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.value.size(), 2u);
  EXPECT_EQ(std::string(m.value[0].data.begin(), m.value[0].data.end()), "abc");
  EXPECT_EQ(m.value[1].sequence, 2u);
  // A short tail ends the split; a length below 16 or past the end is EINVAL.
  two.resize(two.size() + 15);
  EXPECT_TRUE(splitNetlinkMessages(two).ok());
  // These are 19 bytes whose length rounds up to 20, one past the end.
  Bytes unpadded = netlinkMessage(24, 0, 1, bytesOf("abc", 3));
  EXPECT_EQ(splitNetlinkMessages(unpadded).err.code(), EINVAL);
  Bytes bad = data(1, "");
  // Byte 0 is the low byte of the length field. 12 is below the header size; 17, set further down,
  // rounds up to 20 in a datagram of 16.
  bad[0] = 12;
  EXPECT_EQ(splitNetlinkMessages(bad).err.code(), EINVAL);
  bad[0] = 17;
  EXPECT_EQ(splitNetlinkMessages(bad).err.code(), EINVAL);
}

TEST(NetlinkExchange, RequestEndsOnItsAcknowledgement) {
  struct Row {
    const char* what;
    std::vector<ScriptedTransport::Datagram> script;
    std::string err;
    int received;
  };
  // The last column is the number of datagrams taken, so each row pins where the loop stops. The
  // short error is padded to 20 bytes so that the splitter accepts it and the check on its 2 bytes
  // of data is what fails.
  const Row rows[] = {
      {"ack", {{ack(5)}}, "", 1},
      {"other sequences first", {{concat({ack(4, -1), data(6, "x")})}, {ack(5)}}, "", 2},
      {"done", {{done(5)}}, "", 1},
      {"refused", {{ack(5, -17)}}, "file exists", 1},
      {"not the kernel", {{ack(5, -1), 7}, {ack(5)}}, "", 2},
      {"short error",
       {{padded(netlinkMessage(kNlmsgError, 0, 5, Bytes{0, 0}))}},
       "short netlink error response",
       1},
      {"bad header",
       {{Bytes{12, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}}},
       "invalid argument",
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedTransport t(r.script);
    Error e = netlinkRequestOver(t, 20, 0x605, Bytes{2, 24, 0, 0}, 5);
    EXPECT_EQ(e.str(), r.err);
    EXPECT_EQ(t.received, r.received);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0], netlinkMessage(20, 0x605, 5, Bytes{2, 24, 0, 0}));
  }
}

TEST(NetlinkExchange, QueryWaitsForData) {
  // An acknowledgement is no answer; the first datagram with data or DONE is.
  ScriptedTransport t({{ack(3)}, {concat({data(2, "old"), data(3, "route"), ack(3)})}});
  Result<std::vector<NetlinkMessage>> m = netlinkQueryOver(t, 26, 1, Bytes{2, 32}, 3);
  ASSERT_TRUE(m.ok()) << m.err.str();
  ASSERT_EQ(m.value.size(), 1u);
  EXPECT_EQ(text(m.value[0]), "route");
  EXPECT_EQ(m.value[0].type, 24);

  // DONE with no data before it is a success with an empty list; the stray message with sequence 9
  // does not count as an answer.
  ScriptedTransport d({{data(9, "stray")}, {done(3)}});
  m = netlinkQueryOver(d, 26, 1, Bytes{}, 3);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m.value.empty());

  ScriptedTransport e({{data(3, "forged"), 1}, {ack(3, -101)}});
  EXPECT_EQ(netlinkQueryOver(e, 26, 1, Bytes{}, 3).err.str(), "network is unreachable");
}

TEST(NetlinkExchange, TransactionNumbersItsBatch) {
  const Bytes payload = {2, 0, 0, 0, 9, 9};
  struct Row {
    const char* what;
    std::vector<ScriptedTransport::Datagram> script;
    std::string err;
    int received;
  };
  // The batch uses 10, 11 and 12. A zero code ends it only for 11, while a non-zero code fails it
  // even for 99, a number it never used; the DONE for 11 is passed over.
  const Row rows[] = {
      {"acked message", {{concat({ack(10), ack(11)})}}, "", 1},
      {"error about the batch begin", {{ack(10, -1)}}, "operation not permitted", 1},
      {"error of a stranger sequence", {{ack(99, -22)}}, "invalid argument", 1},
      {"ack of the end first", {{ack(12)}, {done(11)}, {ack(11)}}, "", 3},
      {"not the kernel", {{ack(11, -1), 3}, {ack(11)}}, "", 2},
      {"short", {{netlinkMessage(kNlmsgError, 0, 11, Bytes{})}}, "short netfilter response", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedTransport t(r.script);
    EXPECT_EQ(nftTransactionOver(t, 6, 0xC00, payload, 10, 11, 12).str(), r.err);
    EXPECT_EQ(t.received, r.received);
    ASSERT_EQ(t.sent.size(), 1u);
    // Two 20-byte markers and a 16-byte header make 56; the 6-byte payload brings it to 62.
    EXPECT_EQ(t.sent[0].size(), 56 + payload.size());
    EXPECT_EQ(t.sent[0], concat({nftBatchGenMessage(16, 10), nftMessage(6, 0xC05, 11, payload),
                                 nftBatchGenMessage(17, 12)}));
  }
}

TEST(NetlinkExchange, DumpCollectsAcrossDatagrams) {
  // Four things must stay out of the result: a foreign sequence, an acknowledgement, a datagram
  // from port id 9 and whatever follows DONE. The acknowledgement must not end the dump either.
  ScriptedTransport t({{concat({data(4, "one"), data(5, "other")})},
                       {concat({data(4, "two"), ack(4)})},
                       {data(4, "forged"), 9},
                       {concat({data(4, "three"), done(4), data(4, "after")})}});
  Result<std::vector<NetlinkMessage>> m = nftDumpOver(t, 7, Bytes{2, 0, 0, 0}, 4);
  ASSERT_TRUE(m.ok()) << m.err.str();
  std::vector<std::string> got;
  for (const NetlinkMessage& x : m.value) got.push_back(text(x));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  // 0x301 is kNlmFRequest | kNlmFDump, which nftDumpOver sets itself.
  EXPECT_EQ(t.sent.at(0), nftMessage(7, 0x301, 4, Bytes{2, 0, 0, 0}));

  ScriptedTransport bad(
      {{data(4, "one")}, {Bytes{12, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}}});
  EXPECT_EQ(nftDumpOver(bad, 7, Bytes{}, 4).err.code(), EINVAL);

  // The routing dump asks with NLM_F_DUMP and reports a dump the kernel cut short.
  ScriptedTransport r(
      {{concat({data(8, "link", 16), netlinkMessage(kNlmsgDone, 0, 8, errorCode(-16))})}});
  EXPECT_EQ(routingDumpOver(r, 18, 0, 8).err.str(), "device or resource busy");
  EXPECT_EQ(r.sent.at(0), netlinkMessage(18, 0x301, 8, Bytes{0, 0, 0, 0}));
}

class NetlinkKernel : public CliTest {};

// The kernel's own answers, in a namespace of the test.
NAMESPACE_TEST_F(NetlinkKernel, AddressRequestAndDump) {
  std::optional<NetNamespace> ns = NetNamespace::make(dir());
  if (!ns) return;
  RunResult r = ns->run([] {
    Bytes payload = {2, 24, 0, 0, 1, 0, 0, 0};  // ifaddrmsg, lo is index 1
    const uint8_t address[] = {192, 0, 2, 1};
    appendNetlinkAttribute(payload, 2, address);
    appendNetlinkAttribute(payload, 1, address);
    // 0x605 contains 0x1 and 0x4, request and acknowledgement, so success also brings a reply for
    // netlinkRequest to end on.
    printf("first: %s\n", netlinkRequest(kRtmNewAddr, 0x605, payload).str().c_str());
    Error again = netlinkRequest(kRtmNewAddr, 0x605, payload);
    printf("again: %s %d\n", again.str().c_str(), again.code());
    Result<std::vector<NetlinkMessage>> dump = routingDump(kRtmGetAddr, 2);
    Result<std::vector<InterfaceAddress>> addrs = parseAddressMessages(dump.value);
    for (const InterfaceAddress& a : addrs.value)
      printf("%d %s/%d\n", a.index, formatIP(a.address).c_str(), a.prefixLength);
    return dump.ok() && addrs.ok() ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "first: \nagain: file exists " + std::to_string(EEXIST) +
                       "\n1 127.0.0.1/8\n1 192.0.2.1/24\n");
}

NAMESPACE_TEST_F(NetlinkKernel, SequenceNumbersOnTheWire) {
  std::optional<NetNamespace> ns = NetNamespace::make(dir());
  if (!ns) return;
  RunResult r = ns->run([] {
    // As in a fresh process. The kernel's answer carries the request's number.
    netlinkSequence.store(0);
    Bytes rtmsg = {2, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t loopback[] = {127, 0, 0, 1};
    appendNetlinkAttribute(rtmsg, 1, loopback);
    Result<std::vector<NetlinkMessage>> first = netlinkQuery(kRtmGetRoute, 1, rtmsg);
    // Takes 2, 3 and 4 for its begin, message and end, even when the kernel refuses the change, so
    // the next query carries 5.
    Error t = nftTransaction(0, 0x600, Bytes{2, 0, 0, 0});  // may be refused: no table name
    Result<std::vector<NetlinkMessage>> next = netlinkQuery(kRtmGetRoute, 1, rtmsg);
    // Checked before value[0] is read, since a query can succeed with an empty list.
    if (!first.ok() || !next.ok() || first.value.empty() || next.value.empty()) return 1;
    printf("%u %u %u\n", first.value[0].sequence, next.value[0].sequence, netlinkSequence.load());
    (void)t;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "1 5 5\n");
}

NAMESPACE_TEST_F(NetlinkKernel, ExchangesLiveUnderTheFilter) {
  std::optional<NetNamespace> ns = NetNamespace::make(dir());
  if (!ns) return;
  RunResult r = ns->run([] {
    // The kernel lets an unprivileged process install a filter only with no_new_privs set, so this
    // comes first. The statuses 2 and 3 tell which step failed.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
    // In force for the calls below, so each exchange opens, binds, sends, receives and closes its
    // socket under the filter.
    if (Error e = installSeccompFilter()) return 3;
    Bytes route = {2, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t loopback[] = {127, 0, 0, 1};
    appendNetlinkAttribute(route, 1, loopback);
    Bytes addr = {2, 32, 0, 0, 1, 0, 0, 0};
    const uint8_t address[] = {192, 0, 2, 7};
    appendNetlinkAttribute(addr, 2, address);
    Bytes table = {2, 0, 0, 0};
    appendNetlinkAttribute(table, 1, Bytes{'k', 'e', 'z', 0});
    printf("request: %s\n", netlinkRequest(kRtmNewAddr, 0x605, addr).str().c_str());
    printf("query: %d\n", netlinkQuery(kRtmGetRoute, 1, route).ok());
    Error made = nftTransaction(0, 0x600, table);
    Result<std::vector<NetlinkMessage>> tables = nftDump(1, Bytes{2, 0, 0, 0});
    // A kernel without nf_tables refuses both; either way the process lives.
    printf("nf_tables: %d %d\n", made.ok(), tables.ok() && tables.value.size() == 1);
    printf("interfaces: %d\n", listInterfaces().ok());
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r;
  // Only the start and the end are fixed, because the two nf_tables numbers depend on the kernel.
  EXPECT_TRUE(r.out.starts_with("request: \nquery: 1\nnf_tables: ")) << r;
  EXPECT_TRUE(r.out.ends_with("interfaces: 1\n")) << r;
}

}  // namespace
}  // namespace kez
