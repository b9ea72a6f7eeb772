/*
 * Checks traceroute at two levels. The first tests call the option parser, the port formula and
 * the error-queue parser directly on prepared input, without any network. The rest run the command
 * and compare its output, error text and exit status, inside network namespaces where probes have
 * to travel. Since round-trip times vary, withoutDelays turns each into a fixed T before the
 * output is compared.
 */
#include "nettools/traceroute.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netconfig/ip_literal.h"
#include "nettools/error_queue_fixture.h"
#include "nettools/routed_chain_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {
using test::cmsg;
using test::join;
using test::record;

// Each row runs one command line through the parser and flattens the result, or the error, into a
// single string, so one comparison covers every option field.
TEST(TraceOptions, Words) {
  struct Row {
    Args args;
    std::string want;  // "host hops probes waitns numeric family", or the error
  };
  // The rows cover the defaults, the later of -4 and -6 winning, both ends of the ranges and the
  // error texts. 1e-9 seconds is the shortest wait shown, one nanosecond. The row with both -x and
  // -m 0 pins that the first mistake is the one reported.
  const Row rows[] = {
      {{"h"}, "h 30 3 1000000000 0 0"},
      {{"-n", "-4", "-6", "-m", "255", "-q", "+9", "-w", "0.001", "h"}, "h 255 9 1000000 1 6"},
      {{"h", "-w", "60", "-6", "-4"}, "h 30 3 60000000000 0 4"},
      {{"-w", "1e-9", "h"}, "h 30 3 1 0 0"},
      {{"-4n", "h"}, "unsupported option \"-4n\""},
      {{"-m5", "h"}, "unsupported option \"-m5\""},
      {{"-", "h"}, "unsupported option \"-\""},
      {{"--", "h"}, "unsupported option \"--\""},
      {{"-m"}, "-m requires a value"},
      {{"h", "-w"}, "-w requires a value"},
      {{"-m", "256", "h"}, "invalid value \"256\""},
      {{"-q", "0", "h"}, "invalid value \"0\""},
      {{"-m", "x", "h"}, "invalid value \"x\""},
      {{"-w", "61", "h"}, "invalid wait time \"61\""},
      {{"-w", "0", "h"}, "invalid wait time \"0\""},
      {{"-w", "-1", "h"}, "invalid wait time \"-1\""},
      {{"-w", "x", "h"}, "invalid wait time \"x\""},
      {{"-w", "nan", "h"}, "invalid wait time \"nan\""},
      {{"-w", "inf", "h"}, "invalid wait time \"inf\""},
      {{"a", "b"}, "unexpected operand \"b\""},
      {{"-x", "-m", "0"}, "unsupported option \"-x\""},
      {{}, "missing host"},
      {{""}, "missing host"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    Result<TraceCommand> c = parseTraceOptions(r.args);
    std::string got = c.ok() ? c.value.host + " " + std::to_string(c.value.options.maxHops) + " " +
                                   std::to_string(c.value.options.probes) + " " +
                                   std::to_string(c.value.options.wait.count()) + " " +
                                   std::to_string(c.value.options.numeric) + " " +
                                   std::to_string(c.value.options.family)
                             : c.err.str();
    EXPECT_EQ(got, r.want);
  }
}

TEST(TraceProbe, Ports) {
  // 33434 + 8 * 1 + 0 = 33442: hops count from 1, so the first port used is not the base itself.
  EXPECT_EQ(traceProbePort(1, 0), 33442);
  // With nine probes a hop, the ninth shares the next hop's first port.
  EXPECT_EQ(traceProbePort(4, 8), traceProbePort(5, 0));
}

// Feeds hand-built control bytes to the parser. The targets v4 and v6 differ from most offenders,
// so the address in the result shows whether it came from the record or from the fallback.
TEST(TraceProbe, ErrorQueue) {
  const Bytes v4 = {10, 99, 2, 2};
  const Bytes v6 = *parseIP("2001:db8::2");
  struct Row {
    std::string what;
    Bytes control;
    int family;
    std::string want;  // "address reached", or the error
  };
  Bytes tooLong = cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.0.0.1"));
  // Overwrites the lowest byte of the message length on a little-endian machine, so the header
  // claims at least 255 bytes, more than the buffer holds.
  tooLong[0] = 0xff;
  // Both fallback rows print the target's address, yet only port unreachable sets reached, so the
  // address alone never decides it. In the short-record row 15 data bytes are one too few; the
  // parser must step over them, padding included, to find the next message. An IPv4 record on an
  // IPv6 probe is passed over, which leaves nothing to report.
  const Row rows[] = {
      {"time exceeded", cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.0.0.1")), 4, "10.0.0.1 0"},
      {"port unreachable", cmsg(IPPROTO_IP, IP_RECVERR, record(3, 3, "10.99.2.2")), 4,
       "10.99.2.2 1"},
      {"host unreachable", cmsg(IPPROTO_IP, IP_RECVERR, record(3, 1, "10.0.0.9")), 4, "10.0.0.9 0"},
      {"offender missing", cmsg(IPPROTO_IP, IP_RECVERR, record(3, 3, "")), 4, "10.99.2.2 1"},
      {"offender of the other family", cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "2001:db8::1")),
       4, "10.99.2.2 0"},
      {"short record skipped",
       join({cmsg(IPPROTO_IP, IP_RECVERR, Bytes(15, 0)),
             cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.0.0.3"))}),
       4, "10.0.0.3 0"},
      {"other message first",
       join({cmsg(SOL_SOCKET, 1, Bytes(4, 0)),
             cmsg(IPPROTO_IP, IP_RECVERR, record(11, 0, "10.0.0.4"))}),
       4, "10.0.0.4 0"},
      {"IPv6 port unreachable", cmsg(IPPROTO_IPV6, IPV6_RECVERR, record(1, 4, "2001:db8::2")), 6,
       "2001:db8::2 1"},
      {"IPv6 time exceeded", cmsg(IPPROTO_IPV6, IPV6_RECVERR, record(3, 0, "2001:db8::1")), 6,
       "2001:db8::1 0"},
      {"IPv4 record on an IPv6 probe", cmsg(IPPROTO_IP, IP_RECVERR, record(3, 3, "10.0.0.1")), 6,
       "no extended socket error"},
      {"nothing", Bytes(), 4, "no extended socket error"},
      {"length past the buffer", tooLong, 4, "invalid argument"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The target must match the row's family, since it is what gets printed when the record has no
    // usable offender.
    Result<TraceAnswer> a = parseTraceErrorQueue(r.control, r.family, r.family == 4 ? v4 : v6);
    EXPECT_EQ(a.ok() ? a.value.address + " " + std::to_string(a.value.reached) : a.err.str(),
              r.want);
  }
}

class TracerouteTest : public test::CliTest {};

// These all fail while the words are parsed, so the hosts named here are never looked up. Each
// expects empty output, one line of error text and status 2.
NAMESPACE_TEST_F(TracerouteTest, CommandLine) {
  checkCases({
      {{"traceroute", "-4n", "127.0.0.1"}, "", "", "traceroute: unsupported option \"-4n\"\n", 2},
      {{"traceroute", "-w", "61", "x"}, "", "", "traceroute: invalid wait time \"61\"\n", 2},
      {{"traceroute", "-m", "256", "x"}, "", "", "traceroute: invalid value \"256\"\n", 2},
      {{"traceroute", "-m"}, "", "", "traceroute: -m requires a value\n", 2},
      {{"traceroute", "a", "b"}, "", "", "traceroute: unexpected operand \"b\"\n", 2},
      {{"traceroute"}, "", "", "traceroute: missing host\n", 2},
  });
}

// Replaces every delay (" 0.045 ms") by " T ms".
std::string withoutDelays(const std::string& s) {
  // Answers false past the end of the string, so the look-ahead below may test positions beyond
  // it.
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // j moves over the digits after a space and stops at the first other byte; without a space it
    // stays at i + 1 and the byte is copied as it is.
    size_t j = i + 1;
    while (s[i] == ' ' && digit(j)) ++j;
    if (s[i] == ' ' && j > i + 1 && j < s.size() && s[j] == '.' && digit(j + 1) && digit(j + 2) &&
        digit(j + 3) && s.compare(j + 4, 3, " ms") == 0) {
      out.append(" T");
      // Skips the dot and three decimals but not " ms", which the next passes copy. For " 0.045
      // ms" j is 2, so copying resumes at 6.
      i = j + 4;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The target is the machine itself, so it answers at hop 1 and a trace ends after one line with
// status 0.
NAMESPACE_TEST_F(TracerouteTest, Loopback) {
  test::NetNamespaceOptions o;
  // The names come from this hosts text: localhost has an address in both families, while h4 has
  // only an IPv4 one and so fails with -6.
  o.hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.2\th4\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  // Without a namespace the test ends here and checks nothing further.
  if (!ns) return;
  // Every probe is answered: the wait (-w) only bounds a lost one.
  std::string nineProbes("traceroute to h4 (127.0.0.2), 30 hops max\n 1 ");
  // Nine probes are one more than the eight ports between hops, so the last uses a port that
  // belongs to hop 2. All must still appear on the line of hop 1.
  for (int i = 0; i < 9; ++i) nineProbes.append(" 127.0.0.2 T ms");
  nineProbes.push_back('\n');
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // The row without -n shows the reverse name in front of the address. The last two rows fail in
  // the lookup, before the heading is printed, so their output is empty and the status is 1.
  const Row rows[] = {
      {{"-n", "-w", "30", "127.0.0.1"},
       "traceroute to 127.0.0.1 (127.0.0.1), 30 hops max\n"
       " 1  127.0.0.1 T ms 127.0.0.1 T ms 127.0.0.1 T ms\n",
       "",
       0},
      {{"-6", "-n", "-w", "30", "::1"},
       "traceroute to ::1 (::1), 30 hops max\n 1  ::1 T ms ::1 T ms ::1 T ms\n",
       "",
       0},
      {{"-q", "1", "-w", "30", "127.0.0.1"},
       "traceroute to 127.0.0.1 (127.0.0.1), 30 hops max\n 1  localhost (127.0.0.1) T ms\n",
       "",
       0},
      {{"-q", "9", "-n", "-w", "30", "h4"}, nineProbes, "", 0},
      {{"-6", "h4"}, "", "traceroute: no address found for requested family\n", 1},
      {{"nowhere.invalid"},
       "",
       "traceroute: lookup nowhere.invalid: read: connection refused\n",
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    std::vector<std::string> args = {"traceroute"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    test::RunResult got = kez(args, ns->join());
    // Only the output carries delays; the error text and status are compared unchanged.
    EXPECT_EQ(withoutDelays(got.out), r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
  }
}

// client 10.99.1.2 - router 10.99.1.1 | 10.99.2.1 - target 10.99.2.2.
NAMESPACE_TEST_F(TracerouteTest, RoutedChain) {
  test::NetNamespaceOptions named;
  // Only the router has a name. Without -n its line therefore reads name and address, while the
  // target falls back to the bare address.
  named.hosts = "10.99.1.1\trouter.chain\n";
  std::optional<test::RoutedChain> chain = test::RoutedChain::make(dir(), named);
  if (!chain) return;
  const test::NetNamespace* client = &chain->client;
  // Every probe here is answered: the wait only bounds a lost one.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"traceroute", "-n", "-q", "1", "-w", "30", "10.99.2.2"},
       "traceroute to 10.99.2.2 (10.99.2.2), 30 hops max\n 1  10.99.1.1 T ms\n 2  10.99.2.2 T "
       "ms\n"},
      {{"traceroute", "-q", "1", "-w", "30", "10.99.2.2"},
       "traceroute to 10.99.2.2 (10.99.2.2), 30 hops max\n"
       " 1  router.chain (10.99.1.1) T ms\n 2  10.99.2.2 T ms\n"},
  };
  // The same route is traced with and without names. Hop limit 1 expires at the router and 2
  // reaches the target, so two lines are expected.
  for (const auto& [args, want] : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    test::RunResult got = kez(args, client->join());
    EXPECT_EQ(withoutDelays(got.out), want);
    EXPECT_EQ(got.status, 0) << got.err;
  }

  // Without a way back from the target its answers are lost: hops 2 and 3
  // stay silent while the router still answers hop 1 (its neighbours are
  // known since the chain was made, so the wait, which the silent hops
  // spend whole, is for the router's answer alone).
  ASSERT_TRUE(test::ipIn(chain->target, {"route", "del", "default"}));
  // The limit of 3 ends the trace, since no answer from the target can. Hops 2 and 3 each wait out
  // their full second, so this run takes at least two seconds.
  test::RunResult silent =
      kez({"traceroute", "-n", "-q", "1", "-m", "3", "-w", "1", "10.99.2.2"}, client->join());
  EXPECT_EQ(withoutDelays(silent.out),
            "traceroute to 10.99.2.2 (10.99.2.2), 3 hops max\n 1  10.99.1.1 T ms\n 2  *\n 3  *\n");
  // Status 1 says that the target was never reached, although the router answered and no probe
  // failed.
  EXPECT_EQ(silent.status, 1) << silent.err;
}

}  // namespace
}  // namespace kez
