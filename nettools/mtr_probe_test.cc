/*
 * Checks the echo message, the error-queue parser and the readiness wait directly, then runs whole
 * probers inside network namespaces. For those, probeReport runs in a child process and writes one
 * line of text per target to standard output, which the parent compares with the expected text.
 * The rows vary who may open ICMP sockets, so that the raw, datagram and UDP choices are each
 * exercised.
 */
#include "nettools/mtr_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "netconfig/ip_literal.h"
#include "nettools/error_queue_fixture.h"
#include "nettools/ping.h"
#include "nettools/routed_chain_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {
using test::cmsg;
using test::join;
using test::record;

// Each size is the payload plus the 8-byte header, and 1400 is long enough for the data pattern to
// pass 255 and start again.
TEST(MtrProbe, EchoRequest) {
  const std::pair<int, size_t> sizes[] = {{16, 24}, {56, 64}, {1400, 1408}};
  for (int family : {4, 6}) {
    for (const auto& [payload, want] : sizes) {
      SCOPED_TRACE(std::to_string(family) + " " + std::to_string(payload));
      Bytes m = echoRequest(family, 0xabcd, payload, 0x0102);
      ASSERT_EQ(m.size(), want);
      EXPECT_EQ(m[0], family == 4 ? 8 : 128);
      EXPECT_EQ(m[1], 0);
      EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 8), (Bytes{0xab, 0xcd, 0x01, 0x02}));
      for (size_t i = 8; i < m.size(); ++i) ASSERT_EQ(m[i], i % 256) << i;
      if (family == 4) {
        EXPECT_EQ(icmpChecksum(m), 0);  // a correct checksum sums to zero
      } else {
        // For ICMPv6 the checksum bytes must be left at zero.
        EXPECT_EQ(m[2] | m[3], 0);
      }
    }
  }
  // Byte 256 is the first at which the pattern wraps, spelled out here without the modulo used in
  // the loop.
  EXPECT_EQ(echoRequest(4, 1, 1400, 1)[256], 0);
}

// The awaited sequence is 7 throughout. Each row pairs a returned echo header with control bytes
// and gives the answer expected from them.
TEST(MtrProbe, ErrorQueue) {
  const Bytes v4 = {10, 99, 2, 2};
  const Bytes v6 = *parseIP("2001:db8::2");
  const Bytes header7 = echoRequest(4, 1, 0, 7);  // the echo header that came back
  const Bytes header6 = echoRequest(4, 1, 0, 6);
  Bytes tooLong = cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.0.0.1"));
  // On a little-endian machine this is the low byte of cmsg_len, so the message claims at least
  // 255 bytes, more than the buffer holds.
  tooLong[0] = 0xff;
  struct Row {
    std::string what;
    Bytes data, control;
    int family;
    std::string want;  // "address reached", or "-" for nothing
  };
  // The first argument of record is the ICMP type. Some rows isolate a single check: the 15 bytes
  // of value 11 carry a matching type but are one short of a record, and the IPv4 record read as
  // IPv6 has type 3, which would mean time exceeded there, so only its level and type of control
  // message rule it out. The IPv6 rows can reuse header7 because just its sequence bytes are
  // looked at.
  const Row rows[] = {
      {"time exceeded from a router", header7,
       cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.99.1.1")), 4, "10.99.1.1 0"},
      {"unreachable from a router", header7,
       cmsg(IPPROTO_IP, IP_RECVERR, record(3, 1, "10.99.1.1")), 4, "10.99.1.1 0"},
      {"unreachable from the target", header7,
       cmsg(IPPROTO_IP, IP_RECVERR, record(3, 10, "10.99.2.2")), 4, "10.99.2.2 1"},
      {"no offender", header7, cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "")), 4, "10.99.2.2 0"},
      {"older sequence", header6, cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.99.1.1")), 4, "-"},
      {"header too short to tell", Bytes(header6.begin(), header6.begin() + 7),
       cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.99.1.1")), 4, "10.99.1.1 0"},
      {"other ICMP type passed over", header7,
       join({cmsg(IPPROTO_IP, IP_RECVERR, record(12, 0, "10.0.0.9")),
             cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.99.1.1"))}),
       4, "10.99.1.1 0"},
      {"only other types", header7, cmsg(IPPROTO_IP, IP_RECVERR, record(5, 0, "10.0.0.9")), 4, "-"},
      {"short record", header7, cmsg(IPPROTO_IP, IP_RECVERR, Bytes(15, 11)), 4, "-"},
      {"IPv4 record on IPv6", header7, cmsg(IPPROTO_IP, IP_RECVERR, record(3, 0, "10.0.0.1")), 6,
       "-"},
      {"IPv6 time exceeded", header7, cmsg(IPPROTO_IPV6, IPV6_RECVERR, record(3, 0, "2001:db8::1")),
       6, "2001:db8::1 0"},
      {"IPv6 unreachable from the target", header7,
       cmsg(IPPROTO_IPV6, IPV6_RECVERR, record(1, 4, "2001:db8::2")), 6, "2001:db8::2 1"},
      {"length past the buffer", header7, tooLong, 4, "-"},
      {"no control data", header7, Bytes(), 4, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The target follows the row's family, which decides whether an unreachable counts as reached.
    std::optional<TraceAnswer> a =
        parseEchoError(r.data, r.control, r.family, r.family == 4 ? v4 : v6, 7);
    EXPECT_EQ(a ? a->address + " " + std::to_string(a->reached) : "-", r.want);
  }
}

TEST(MtrProbe, WaitReadable) {
  // 1024 is FD_SETSIZE, and the range check comes before select, so no such descriptor has to be
  // open.
  Result<bool> high = waitReadable(1024, std::chrono::milliseconds(1));
  EXPECT_EQ(high.err.str(), "socket descriptor 1024 out of range");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Nothing has been written yet, so the wait of 1 ns, rounded up to a microsecond, runs out: a
  // timeout is a good result holding false, not an error.
  Result<bool> idle = waitReadable(p[0], std::chrono::nanoseconds(1));
  EXPECT_TRUE(idle.ok() && !idle.value);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // The byte is already in the pipe, so this returns at once and the 10 seconds are just an upper
  // bound.
  Result<bool> ready = waitReadable(p[0], std::chrono::seconds(10));
  EXPECT_TRUE(ready.ok() && ready.value);
  close(p[0]);
  close(p[1]);
}

// What a prober made in the child answers to (hop limit, sequence) probes: its kind, then per
// target "address reached" or "-", or the error.
std::string probeReport(const MtrOptions& o, const std::vector<std::string>& targets,
                        const std::vector<std::pair<int, int>>& probes) {
  std::string out;
  for (const std::string& t : targets) {
    Bytes ip = *parseIP(t);
    int family = isIPv4Mapped(ip) ? 4 : 6;
    // The probers take an IPv4 address as 4 bytes, so just the last 4 of the mapped form are kept.
    if (family == 4) ip.erase(ip.begin(), ip.end() - 4);
    // dup returns the lowest free descriptor number. If it gives the same number again once the
    // prober exists, the prober has kept no descriptor open below it.
    int before = dup(0);
    close(before);
    Result<std::unique_ptr<MtrProber>> p = newMtrProber(ip, family, o);
    if (!p.ok()) {
      // The error takes the place of the target's line, and the next target is still tried.
      out.append(p.err.str()).append("\n");
      continue;
    }
    bool udp = dynamic_cast<MtrUDPProber*>(p.value.get()) != nullptr;
    int after = dup(0);
    close(after);
    // The descriptor check is reported for UDP alone, since the ICMP prober is meant to keep its
    // socket.
    out.append(udp ? "udp" : "icmp").append(udp && after != before ? " holds a socket" : "");
    for (const auto& [ttl, seq] : probes) {
      // Every probe of these tests is answered: the wait only bounds a lost one.
      TraceReply r = p.value->probe(ttl, seq, std::chrono::seconds(30));
      // An error takes precedence over an answer, and "-" stands for a probe that ended with
      // neither.
      out.append(" ").append(r.err  ? r.err.str()
                             : r.ok ? r.address + " " + std::to_string(r.reached)
                                    : "-");
    }
    p.value->close();
    out.append("\n");
  }
  return out;
}

class MtrProbeTest : public test::CliTest {};

NAMESPACE_TEST_F(MtrProbeTest, Loopback) {
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir());
  // Without a namespace the test ends here, with no prober run.
  if (!ns) return;
  // The setting belongs to the network namespace, so it is written from a process inside it. The
  // result of fclose counts too, because the buffered text may reach the kernel only then.
  auto setRange = [&](const char* range) {
    test::RunResult r = ns->run([range] {
      FILE* f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
      return f && fputs(range, f) >= 0 && fclose(f) == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // Two answers, one for each probe sent below, both from the target itself.
  const std::string both = "127.0.0.1 1 127.0.0.1 1\n";
  const std::string both6 = "::1 1 ::1 1\n";
  struct Row {
    std::string what;
    const char* range;
    bool asNobody;
    MtrOptions options;
    std::string want;
  };
  // The range "1 0" is empty, so no group may open a datagram ICMP socket: root then gets a raw
  // one, while an unprivileged user gets none and falls back to UDP, or fails when ICMP was
  // demanded. "0 2147483647" admits every group.
  const Row rows[] = {
      {"raw socket", "1 0", false, {}, "icmp " + both + "icmp " + both6},
      {"datagram socket", "0 2147483647", false, {}, "icmp " + both + "icmp " + both6},
      {"datagram socket, unprivileged", "0 2147483647", true, {}, "icmp " + both + "icmp " + both6},
      {"UDP asked for", "0 2147483647", false, {.udp = true}, "udp " + both + "udp " + both6},
      {"no ICMP socket: UDP silently", "1 0", true, {}, "udp " + both + "udp " + both6},
      {"no ICMP socket with -I",
       "1 0",
       true,
       {.icmp = true},
       "ICMP socket: socket: operation not permitted\n"
       "ICMP socket: socket: operation not permitted\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Set again for each row, since the rows share a namespace and the previous value would
    // otherwise remain.
    setRange(r.range);
    test::RunOptions opts;
    // Applies to the prober's process alone; setRange runs without it, as changing the range needs
    // privilege.
    opts.asNobody = r.asNobody;
    test::RunResult got = ns->run(
        [&] {
          // Sequences 1 and 65535 cover the top of the label range, which has to survive the
          // 16-bit header field and, for UDP, the reduction to 7.
          std::string s = probeReport(r.options, {"127.0.0.1", "::1"}, {{5, 1}, {5, 65535}});
          return write(1, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1;
        },
        opts);
    EXPECT_EQ(got.out, r.want);
    EXPECT_EQ(got.status, 0) << got.err;
  }
}

// A router on the way answers for its hop; the target, reached, for the next.
NAMESPACE_TEST_F(MtrProbeTest, RoutedChain) {
  std::optional<test::RoutedChain> chain = test::RoutedChain::make(dir());
  if (!chain) return;
  const std::string hops = " 10.99.1.1 0 10.99.2.2 1\n";
  const std::pair<std::string, MtrOptions> rows[] = {
      {"icmp", {}},
      {"udp", {.udp = true}},
  };
  for (const auto& [kind, options] : rows) {
    SCOPED_TRACE(kind);
    test::RunResult got = chain->client.run([&] {
      // The two probes go through the same prober, so the second also shows that the hop limit is
      // set anew for each probe.
      std::string s = probeReport(options, {"10.99.2.2"}, {{1, 3}, {2, 4}});
      // A short write turns into exit status 1, so cut-off output is not mistaken for a wrong
      // answer.
      return write(1, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 1;
    });
    EXPECT_EQ(got.out, kind + hops);
    EXPECT_EQ(got.status, 0) << got.err;
  }
}

}  // namespace
}  // namespace kez
