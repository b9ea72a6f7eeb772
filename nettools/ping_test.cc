/*
 * Checks ping at two levels. The checksum, loss and reply-matching functions are called directly
 * on bytes and counts built here, so those tests need no socket. The other tests run whole command
 * lines and compare output, error text and exit status: first the ones refused during parsing,
 * then echoes to a loopback address inside a network namespace. Measured delays differ from run to
 * run, so output passes through withoutTimes before it is compared. The last test prepares its own
 * user and network namespaces and becomes an unprivileged user before it starts ping, so that the
 * raw socket is refused.
 */
#include "nettools/ping.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

TEST(Ping, Checksum) {
  const std::pair<Bytes, uint16_t> rows[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6}, 0x2304},  // odd: f6 is a high byte
      {{0x01}, 0xfeff},
      {{}, 0xffff},
      {{0xff, 0xff, 0xff, 0xff}, 0x0000},  // carries folded twice
      {{0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01}, 0xe5ca},
  };
  for (const auto& [message, want] : rows) {
    SCOPED_TRACE(testing::PrintToString(message));
    EXPECT_EQ(icmpChecksum(message), want);
    if (message.size() % 2 == 0 && message.size() >= 4) {
      // A message carrying its checksum in bytes 2-3 sums to zero.
      Bytes m = message;
      // The checksum field must count as zero while the sum is taken. In the last row the words
      // add up to 0x1a35, so 0xe5ca is stored; summed again with it they give 0xffff, whose
      // complement is 0.
      m[2] = m[3] = 0;
      uint16_t sum = icmpChecksum(m);
      m[2] = static_cast<uint8_t>(sum >> 8);
      m[3] = static_cast<uint8_t>(sum);
      EXPECT_EQ(icmpChecksum(m), 0);
    }
  }
}

TEST(Ping, Loss) {
  // Each row is count, received, expected percent. The division truncates: 3 sent and 1 received
  // is 200 / 3 = 66, and 7 sent with 6 received is 100 / 7 = 14.
  const int64_t rows[][3] = {{3, 1, 66}, {4, 3, 25}, {4, 4, 0}, {2, 0, 100}, {7, 6, 14}};
  for (const auto& r : rows) EXPECT_EQ(pingLoss(r[0], r[1]), r[2]) << r[0] << " " << r[1];
}

// An echo reply of identifier 0x1234, sequence seq; for IPv4 after an IP
// header of ihl words.
Bytes reply(int family, uint16_t seq, int ihl = 5, uint8_t type = 0xff) {
  Bytes p;
  if (family == 4) {
    // The header length is counted in 4-byte words, so 5 gives 20 bytes and 6 gives 24, the extra
    // word standing for options.
    p.assign(ihl * 4, 0);
    // The high half is the version and the low half the length in words, 0x45 or 0x46 here;
    // icmpOffset reads both to find where the ICMP message starts.
    p[0] = static_cast<uint8_t>(0x40 | ihl);
  }
  Bytes icmp(64, 0);
  // 0xff stands for the family's echo reply type. Zero could not serve as that default, because it
  // is itself the IPv4 reply type and one row passes it on purpose for IPv6. The checksum bytes
  // stay zero, which is enough since matchPingReply does not look at them.
  icmp[0] = type != 0xff ? type : (family == 4 ? 0 : 129);
  icmp[4] = 0x12;
  icmp[5] = 0x34;
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(Ping, MatchReply) {
  const Bytes t4 = {127, 0, 0, 1}, o4 = {127, 0, 0, 2};
  Bytes t6(16, 0), o6(16, 0);
  t6[15] = 1;
  o6[15] = 2;
  Bytes cut = reply(4, 7);
  // One byte less than the 20-byte IP header plus the 8 bytes matchPingReply needs before it reads
  // the type, identifier and sequence.
  cut.resize(20 + 7);
  struct Row {
    std::string what;
    Bytes packet;
    int family;
    bool fromTarget;
    uint16_t seq;
    // The length of the ICMP message without the IP header, so 64 for both header sizes, or -1 for
    // a packet that must be passed over.
    int want;
  };
  const Row rows[] = {
      {"IPv4 reply", reply(4, 7), 4, true, 7, 64},
      {"IPv4 options in the header", reply(4, 7, 6), 4, true, 7, 64},
      {"IPv6 reply", reply(6, 7), 6, true, 7, 64},
      {"sequence 65536 goes out as 0", reply(4, 0), 4, true, 0, 64},
      {"another sequence", reply(4, 6), 4, true, 7, -1},
      {"another sender", reply(4, 7), 4, false, 7, -1},
      {"another IPv6 sender", reply(6, 7), 6, false, 7, -1},
      {"echo request seen on the socket", reply(4, 7, 5, 8), 4, true, 7, -1},
      {"ICMPv6 echo request", reply(6, 7, 5, 128), 6, true, 7, -1},
      {"IPv4 type on IPv6", reply(6, 7, 5, 0), 6, true, 7, -1},
      {"short after the header", cut, 4, true, 7, -1},
      {"nothing", {}, 4, true, 7, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes& target = r.family == 4 ? t4 : t6;
    const Bytes& other = r.family == 4 ? o4 : o6;
    // The identifier is the one reply() writes, so a -1 in these rows comes from the type, the
    // sequence, the sender or the length; the identifier gets its own check after the loop.
    EXPECT_EQ(
        matchPingReply(r.packet, r.family, r.fromTarget ? target : other, target, 0x1234, r.seq),
        r.want);
  }
  // Another identifier: another process's ping.
  EXPECT_EQ(matchPingReply(reply(4, 7), 4, t4, t4, 0x1235, 7), -1);
}

class PingTest : public test::CliTest {};

// Each of these runs ends in parsePingOptions, before a host is resolved or a socket opened, hence
// status 2 throughout. An option without its value prints nothing at all. Options are matched as
// whole words, so "-c5" and "-46" are unsupported, and repeating -4 is allowed, which leaves the
// missing host as the error of that row.
NAMESPACE_TEST_F(PingTest, CommandLine) {
  checkCases({
      {{"ping", "-4", "-6", "::1"}, "", "", "ping: -4 and -6 are mutually exclusive\n", 2},
      {{"ping", "-6", "-4", "::1"}, "", "", "ping: -4 and -6 are mutually exclusive\n", 2},
      {{"ping", "-c"}, "", "", "", 2},
      {{"ping", "x", "-W"}, "", "", "", 2},
      {{"ping", "-i"}, "", "", "", 2},
      {{"ping", "-c5", "x"}, "", "", "ping: unsupported option \"-c5\"\n", 2},
      {{"ping", "-", "x"}, "", "", "ping: unsupported option \"-\"\n", 2},
      {{"ping", "-46", "x"}, "", "", "ping: unsupported option \"-46\"\n", 2},
      {{"ping", "--", "x"}, "", "", "ping: unsupported option \"--\"\n", 2},
      {{"ping", "-c", "0", "x"}, "", "", "ping: invalid count \"0\"\n", 2},
      {{"ping", "-c", "x", "x"}, "", "", "ping: invalid count \"x\"\n", 2},
      {{"ping", "-i", "-1", "x"}, "", "", "ping: invalid interval \"-1\"\n", 2},
      {{"ping", "-i", "nan", "x"}, "", "", "ping: invalid interval \"nan\"\n", 2},
      {{"ping", "-W", "0", "x"}, "", "", "ping: invalid timeout \"0\"\n", 2},
      {{"ping", "-W", "", "x"}, "", "", "ping: invalid timeout \"\"\n", 2},
      {{"ping", "-4", "-4"}, "", "", "ping: missing or invalid host\n", 2},
      {{"ping", ""}, "", "", "ping: missing or invalid host\n", 2},
  });
}

// Replaces each "time=D.DDD ms" and "avg = D.DDD ms" by "T ms".
std::string withoutTimes(const std::string& s) {
  // An index past the end counts as no digit, so the look-ahead below can't read outside the
  // string.
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // j ends up just past a matched lead, or stays at i when there is none; k then moves over the
    // whole-number digits.
    size_t j = i;
    for (std::string_view lead : {"time=", "avg = "})
      if (s.compare(i, lead.size(), lead) == 0) j = i + lead.size();
    size_t k = j;
    while (j > i && digit(k)) ++k;
    // Exactly three decimals and " ms" must follow. In "time=0.043 ms" j is at the 0 and k at the
    // point, so "time=T" is written and copying resumes at k + 4, the space before "ms". The digit
    // checks come before the compare and guarantee that k + 4 is not past the end, where compare
    // would throw.
    if (k > j && k < s.size() && s[k] == '.' && digit(k + 1) && digit(k + 2) && digit(k + 3) &&
        s.compare(k + 4, 3, " ms") == 0) {
      out.append(s, i, j - i).append("T");
      i = k + 4;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

NAMESPACE_TEST_F(PingTest, Loopback) {
  test::NetNamespaceOptions o;
  // The name "six" has only an IPv6 address, so it shows the family being taken from the address,
  // and it must fail under -4.
  o.hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n::1\tsix\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), o);
  if (!ns) return;
  // An echo that is answered gets a wait (-W) that only bounds a lost one.
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    // Set for the row that expects the raw socket's refusal. That message appears only when the
    // kernel's echo socket is refused as well; otherwise ping would go on and send.
    bool asNobody = false;
  };
  // Lost requests print no line of their own, and with none received the average is left out and
  // the status is 1. Status 2 marks runs that end before the first request. "nowhere" is never
  // looked up, because a later operand replaces it.
  const Row rows[] = {
      {{"-c", "3", "-i", "0", "-W", "30", "127.0.0.1"},
       "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
       "64 bytes from 127.0.0.1: icmp_seq=1 time=T ms\n"
       "64 bytes from 127.0.0.1: icmp_seq=2 time=T ms\n"
       "64 bytes from 127.0.0.1: icmp_seq=3 time=T ms\n"
       "--- 127.0.0.1 ping statistics ---\n"
       "3 packets transmitted, 3 received, 0% packet loss\n"
       "round-trip avg = T ms\n",
       "",
       0},
      {{"-6", "-c", "1", "-W", "30", "::1"},
       "PING ::1 (::1): 56 data bytes\n64 bytes from ::1: icmp_seq=1 time=T ms\n"
       "--- ::1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss\n"
       "round-trip avg = T ms\n",
       "",
       0},
      // IPv6 chosen from the name alone; the last operand wins.
      {{"-c", "1", "-W", "30", "nowhere", "six"},
       "PING six (::1): 56 data bytes\n64 bytes from ::1: icmp_seq=1 time=T ms\n"
       "--- six ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss\n"
       "round-trip avg = T ms\n",
       "",
       0},
      {{"-c", "2", "-i", "0", "-W", "0.2", "192.0.2.99"},
       "PING 192.0.2.99 (192.0.2.99): 56 data bytes\n--- 192.0.2.99 ping statistics ---\n"
       "2 packets transmitted, 0 received, 100% packet loss\n",
       "",
       1},
      {{"-4", "six"}, "", "ping: no address found for requested family\n", 2},
      {{"nowhere.invalid"}, "", "ping: lookup nowhere.invalid: read: connection refused\n", 2},
      {{"-c", "1", "127.0.0.1"}, "", "ping: socket: operation not permitted\n", 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    std::vector<std::string> args = {"ping"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    test::RunOptions opts;
    opts.asNobody = r.asNobody;
    test::RunResult got = kez(args, ns->join(opts));
    EXPECT_EQ(withoutTimes(got.out), r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
  }
}

// A user without the raw-socket privilege pings through the kernel's echo
// socket where net.ipv4.ping_group_range lets the user's group in: user
// 65534 inside a user and network namespace of the test, the range set in
// that namespace only, the echoes to its loopback. Outside the range the
// raw socket's refusal is said.
NAMESPACE_TEST_F(PingTest, UsersThroughTheKernelsEchoSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to map user 65534 into a user namespace";
  // Exit status by which the child says that its set-up failed. It must differ from the 0 and 2
  // the rows expect of ping and from the 127 of a failed execv, or a skip and a real result would
  // be confused.
  constexpr int kRefused = 77;
  struct Row {
    std::string range;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::string one4 =
      "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
      "64 bytes from 127.0.0.1: icmp_seq=1 time=T ms\n"
      "64 bytes from 127.0.0.1: icmp_seq=2 time=T ms\n"
      "--- 127.0.0.1 ping statistics ---\n"
      "2 packets transmitted, 2 received, 0% packet loss\n"
      "round-trip avg = T ms\n";
  const std::string one6 =
      "PING ::1 (::1): 56 data bytes\n64 bytes from ::1: icmp_seq=1 time=T ms\n"
      "--- ::1 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss\n"
      "round-trip avg = T ms\n";
  const std::string refused = "ping: socket: operation not permitted\n";
  // The child runs with group 65534. The first two ranges contain it; "1 0" has its low end above
  // its high end and admits no group, and "0 0" admits group 0 only. The same setting governs the
  // IPv6 echo socket too.
  const Row rows[] = {
      {"65534 65534", {"-c", "2", "-i", "0", "-W", "30", "127.0.0.1"}, one4, "", 0},
      {"0 65535", {"-6", "-c", "1", "-W", "30", "::1"}, one6, "", 0},
      {"1 0", {"-c", "1", "-W", "30", "127.0.0.1"}, "", refused, 2},
      {"0 0", {"-6", "-c", "1", "-W", "30", "::1"}, "", refused, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.range + " " + testing::PrintToString(r.args));
    std::vector<std::string> argv = {"kez"};
    for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
    argv.push_back("ping");
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const bool open = r.status == 0;
    // Relies on the rows putting -6 first when they use it.
    const int family = r.args[0] == "-6" ? AF_INET6 : AF_INET;
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWUSER | CLONE_NEWNET,
        [&]() -> int {
          // The range has to be written before the change of user, since user 65534 may not write
          // this setting.
          int fd = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
          if (fd < 0 || write(fd, r.range.data(), r.range.size()) < 0) {
            std::fprintf(stderr, "setting ping_group_range: %s", std::strerror(errno));
            return kRefused;
          }
          close(fd);
          // The order matters: once the user is changed, the process may no longer change its
          // groups. The supplementary groups are emptied because the kernel admits a user when one
          // of them lies in the range, so a leftover group 0 would open the socket in the "0 0"
          // row.
          if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            std::fprintf(stderr, "becoming user 65534: %s", std::strerror(errno));
            return kRefused;
          }
          // Tells a kernel that withholds the echo socket, which skips the test, from a ping that
          // fails to use it, which fails the test. Rows that expect a refusal ignore the outcome.
          // The descriptor is close-on-exec, so ping does not inherit it.
          int probe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC,
                             family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
          if (open && probe < 0) {
            std::fprintf(stderr, "the kernel's echo socket: %s", std::strerror(errno));
            return kRefused;
          }
          std::vector<char*> p;
          // execv takes pointers to non-const characters but does not modify them; they point into
          // argv, which outlives the call.
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          execv(test::kezBinary().c_str(), p.data());
          // Reached only when execv fails. No row expects 127, so this shows up as a failure and
          // not as a skip.
          return 127;
        },
        withDefaults({}));
    if (!got) return;
    // The skip leaves the whole test, so the remaining rows are not run; the child's message on
    // standard error gives the reason.
    if (got->status == kRefused) GTEST_SKIP() << "the kernel refuses: " << got->err;
    EXPECT_EQ(withoutTimes(got->out), r.out);
    EXPECT_EQ(got->err, r.err);
    EXPECT_EQ(got->status, r.status);
  }
}

}  // namespace
}  // namespace kez
