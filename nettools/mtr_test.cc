/*
 * Tests mtr in layers: option parsing, sweep statistics, report text, the live mode's fallback,
 * and whole command lines run in network namespaces. The in-process tests build an MtrSession,
 * feed probeCycle from a ScriptedProber whose answers come from a lambda, and take host names from
 * a table, so they need no network. Sweeps fill the session's hops; report() then turns these into
 * text, which linesOf and words split for comparison. The namespace tests run the same path with
 * real sockets, where round-trip times vary, so they compare the fixed part of a row exactly and
 * the times only by shape.
 */
#include "nettools/mtr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netconfig/ip_literal.h"
#include "nettools/mtr_probe.h"
#include "nettools/routed_chain_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// getline drops the newline, and a newline at the very end adds no empty line, so a report of
// three terminated rows gives exactly 3 entries.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Empty input is false, not vacuously true; loopbackReport relies on that to refuse a time such as
// ".5".
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether line is "Start: " and the time as 2024-05-01T10:20:30+0200.
bool isStartLine(const std::string& line) {
  // 31 is the 7 bytes of "Start: " plus the 24 of the time. Checking the size first also keeps the
  // index into layout below within its 24 characters.
  if (line.size() != 31 || !line.starts_with("Start: ")) return false;
  std::string t = line.substr(7);
  const char* layout = "dddd-dd-ddTdd:dd:dd+dddd";
  for (size_t i = 0; i < t.size(); ++i) {
    char want = layout[i];
    // In the layout 'd' takes a digit and '+' either sign, so zones west of UTC pass too; other
    // characters stand for themselves. The cast matters because isdigit is undefined for a
    // negative char.
    if (want == 'd' ? !isdigit(static_cast<unsigned char>(t[i]))
                    : (want == '+' ? t[i] != '+' && t[i] != '-' : t[i] != want))
      return false;
  }
  return true;
}

// The blank-separated fields of text.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(MtrOptions, Parse) {
  struct Row {
    Args args;
    // "host cycles max first size intervalns timeoutns family n b r w u I", or the error
    std::string want;
  };
  // The rows also fix rules that are easy to lose: of -4 and -6 the later wins, -w turns on the
  // report without -r, and a first hop equal to the maximum (255 and 255) is accepted. Pairs of
  // rows mark limits: size 16 passes and 15 fails, interval 0.01 passes and 0.001 fails, timeout
  // 60 passes and 61 fails. In {"-m", "x"} the x is consumed as the value, so the error is about
  // -m and not about a missing host.
  const Row rows[] = {
      {{"h"}, "h 0 30 1 56 1000000000 1000000000 0 0 0 0 0 0 0"},
      {{"-c5", "-i0.5", "--max-ttl=20", "-f", "2", "--psize", "1400", "-Z", "0.01", "-4", "-6",
        "-n", "-b", "-w", "-u", "h"},
       "h 5 20 2 1400 500000000 10000000 6 1 1 1 1 1 0"},
      {{"--report-cycles=+7", "--interval=3600", "--timeout", "60", "--first-ttl=255", "-m255",
        "-s16", "-r", "--icmp", "--no-dns", "--show-ips", "-"},
       "- 7 255 255 16 3600000000000 60000000000 0 1 1 1 0 0 1"},
      {{"-i", "0.01", "--udp", "--report-wide", "h"},
       "h 0 30 1 56 10000000 1000000000 0 0 0 1 1 1 0"},
      // "--" ends the options.
      {{"-n", "--", "-r"}, "-r 0 30 1 56 1000000000 1000000000 0 1 0 0 0 0 0"},
      {{"--", "a", "b"}, "unexpected operand \"b\""},
      {{"-c=5", "x"}, "invalid -c value \"=5\""},
      {{"-c0", "x"}, "invalid -c value \"0\""},
      {{"-c", "100001", "x"}, "invalid -c value \"100001\""},
      {{"--max-ttl=0", "x"}, "invalid --max-ttl value \"0\""},
      {{"--psize=", "x"}, "invalid --psize value \"\""},
      {{"-s", "15", "x"}, "invalid -s value \"15\""},
      {{"-i", "0.001", "x"}, "invalid -i value \"0.001\""},
      {{"-i", "nan", "x"}, "invalid -i value \"nan\""},
      {{"-Z", "61", "x"}, "invalid -Z value \"61\""},
      {{"-Z", "0x1", "x"}, "invalid -Z value \"0x1\""},
      {{"-m", "x"}, "invalid -m value \"x\""},
      {{"x", "-c"}, "-c requires a value"},
      {{"-nr", "x"}, "unsupported option \"-nr\""},
      {{"--report=1", "x"}, "unsupported option \"--report=1\""},
      {{"--udp=1", "x"}, "unsupported option \"--udp=1\""},
      {{"-h", "x"}, "unsupported option \"-h\""},
      {{"--cycles=2", "x"}, "unsupported option \"--cycles=2\""},
      {{"a", "b"}, "unexpected operand \"b\""},
      {{"-n"}, "missing host"},
      {{"-u", "-I"}, "missing host"},
      {{"-u", "-I", "x"}, "-u and -I are mutually exclusive"},
      {{"-f", "10", "-m", "5", "x"}, "first hop 10 is past max hop 5"},
      {{"-m", "0", "-c", "0"}, "invalid -m value \"0\""},  // the first failure counts
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    // Fresh options for each row, so a value set by one row cannot hide a wrong default in the
    // next.
    MtrOptions o;
    Result<std::string> host = parseMtrOptions(r.args, &o);
    // Both outcomes become one string, so a row needs a single comparison and a mismatch prints
    // all the fields at once. The flags print as 0 or 1, and the nanosecond counts are cast to
    // match %lld.
    std::string got = host.err ? host.err.str()
                               : strf("%s %d %d %d %d %lld %lld %d %d %d %d %d %d %d",
                                      host.value.c_str(), o.cycles, o.maxHops, o.firstHop,
                                      o.packetSize, static_cast<long long>(o.interval.count()),
                                      static_cast<long long>(o.timeout.count()), o.family,
                                      o.numeric, o.showIPs, o.report, o.wide, o.udp, o.icmp);
    EXPECT_EQ(got, r.want);
  }
}

class MtrTest : public test::CliTest {};

// Parse errors must reach standard error with the "mtr: " prefix, leave standard output empty and
// give status 2. Failures after parsing give status 1 instead, as LoopbackReport checks.
CLI_TEST_F(MtrTest, CommandLineErrors) {
  const std::pair<Args, std::string> rows[] = {
      {{"-c=5", "x"}, "mtr: invalid -c value \"=5\"\n"},
      {{"-nr", "x"}, "mtr: unsupported option \"-nr\"\n"},
      {{"-u", "-I", "x"}, "mtr: -u and -I are mutually exclusive\n"},
      {{"-f", "10", "-m", "5", "x"}, "mtr: first hop 10 is past max hop 5\n"},
      {{}, "mtr: missing host\n"},
  };
  for (const auto& [args, err] : rows) {
    // The rows hold only the arguments after the applet's name, so the empty row runs a bare
    // "mtr".
    Args a = {"mtr"};
    a.insert(a.end(), args.begin(), args.end());
    test::RunResult r = kez(a);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
}

// A prober whose answers come from a function of (hop limit, sequence).
class ScriptedProber : public MtrProber {
 public:
  explicit ScriptedProber(std::function<TraceReply(int, int)> answer)
      : answer_(std::move(answer)) {}
  void close() override {}
  // Returns at once and ignores the wait. The call is logged before the answer is made, so a probe
  // that ends in an error still shows up in calls.
  TraceReply probe(int ttl, int sequence, std::chrono::nanoseconds) override {
    calls.emplace_back(ttl, sequence);
    return answer_(ttl, sequence);
  }
  // The (hop limit, sequence) pairs in probing order. They pile up over sweeps until a test clears
  // them.
  std::vector<std::pair<int, int>> calls;

 private:
  std::function<TraceReply(int, int)> answer_;
};

// Builds a reply that counts as received: 1 ms becomes 1,000,000 ns. Set reached only for the
// target itself, since that ends the sweep. A plain TraceReply{} is the opposite case, a probe
// that nobody answered.
TraceReply answer(std::string address, double ms, bool reached = false) {
  TraceReply r;
  r.address = std::move(address);
  r.delay = std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
  r.ok = true;
  r.reached = reached;
  return r;
}

// A run towards 10.0.0.9 without a network: names from a table.
MtrSession session(MtrOptions o, std::map<std::string, std::string> names = {}) {
  MtrSession s = newMtrSession("target", {10, 0, 0, 9}, 4, o);
  // A fixed name keeps the HOST line independent of the machine running the test.
  s.localName = "here";
  // The table is captured by value because the lambda lives on in the returned session, after the
  // parameter is gone. An address outside the table gives an error, for which the report falls
  // back to the address.
  s.resolver->reverse = [names](const std::string& a) -> Result<std::vector<std::string>> {
    auto it = names.find(a);
    if (it == names.end()) return Error::text("no name");
    return std::vector<std::string>{it->second};
  };
  return s;
}

// writeMtrReport writes to descriptor 1, so it runs under runFunction, which hands back the output
// as text. A write error becomes status 1. The check is an EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::string report(const MtrSession& s) {
  test::RunResult r = test::runFunction([&] {
    Writer out(1);
    return writeMtrReport(out, s) ? 1 : 0;
  });
  EXPECT_EQ(r.status, 0);
  return r.out;
}

TEST(MtrStatistics, Figures) {
  MtrHop one;
  // sent is set by hand because record() counts only the reply: two sent and one recorded make
  // 50.0% loss.
  one.sent = 2;
  one.record("a", std::chrono::nanoseconds(12'345'678));  // 12.345 ms
  // The delay is cut to whole microseconds, not rounded: 12,345,678 ns gives 12.345 ms, where
  // rounding would give 12.346. With one sample the deviation is 0.
  EXPECT_EQ(one.last, 12.345);
  EXPECT_EQ(one.stdev(), 0);
  EXPECT_EQ(one.fields(), " 50.0%     2   12.3  12.3  12.3  12.3   0.0");
  EXPECT_EQ(one.fields().size(), 43u);

  MtrHop two;
  two.sent = 2;
  two.record("a", std::chrono::milliseconds(10));
  two.record("b", std::chrono::milliseconds(20));
  EXPECT_EQ(two.address, "b");
  // The times are last, average, best, worst and deviation. For 10 and 20 ms the squared distances
  // from 15 sum to 50; divided by n - 1 = 1, the root is 7.07, shown as 7.1. Dividing by n would
  // show 5.0. The address is that of the latest reply.
  EXPECT_EQ(two.fields(), "  0.0%     2   20.0  15.0  10.0  20.0   7.1");

  MtrHop none;
  none.sent = 3;
  // A loss of 100.0% is one character wider than its column and pushes the rest right, so this
  // text has 44 characters and not 43.
  EXPECT_EQ(none.fields(), " 100.0%     3    0.0   0.0   0.0   0.0   0.0");
  // Nothing sent counts as no loss; the division by zero must not be reached.
  EXPECT_EQ(MtrHop{}.loss(), 0);
}

TEST(MtrStatistics, Sweeps) {
  // Hops 1 to 3 answer, the target answers at 8 from the third sweep on,
  // nothing else answers.
  int sweep = 0;
  // Takes sweep by reference, so run() can change the script between sweeps. The delay equals the
  // hop number in ms, which makes each row's times recognisable.
  ScriptedProber p([&](int ttl, int) {
    if (ttl <= 3) return answer(strf("10.0.%d.1", ttl), ttl);
    if (ttl == 8 && sweep >= 3) return answer("10.0.0.9", 8, true);
    return TraceReply{};
  });
  MtrOptions o;
  // More than 8, so that a sweep ending at hop 8 shows the rule about silent hops and not the
  // maximum.
  o.maxHops = 12;
  MtrSession s = session(o);
  s.opts.numeric = true;
  // Runs one sweep and returns the probed hop limits run together, such as "12345678"; this stays
  // readable as long as they have one digit.
  auto run = [&] {
    ++sweep;
    p.calls.clear();
    EXPECT_FALSE(s.probeCycle(p));
    std::string ttls;
    for (auto [t, seq] : p.calls) ttls += std::to_string(t);
    return ttls;
  };
  // Five silent hops (4 to 8) stop the sweep while the target is unknown.
  EXPECT_EQ(run(), "12345678");
  EXPECT_EQ(s.limit, 8);
  EXPECT_EQ(run(), "12345678");
  // Found at 8: the limit stays there.
  EXPECT_EQ(run(), "12345678");
  EXPECT_TRUE(s.found);
  // The range is zero-based with an exclusive end: (0, 8) means the rows for hops 1 to 8. With the
  // Start and HOST lines the report has 10 lines.
  EXPECT_EQ(s.displayRange(), std::make_pair(0, 8));
  std::vector<std::string> rows = linesOf(report(s));
  ASSERT_EQ(rows.size(), 10u) << report(s);
  EXPECT_EQ(rows[2],
            "  1.|-- 10.0.1.1                      0.0%     3    1.0   1.0   1.0   1.0   0.0");
  EXPECT_EQ(rows[5],
            "  4.|-- ???                          100.0%     3    0.0   0.0   0.0   0.0   0.0");
  // Hop 8 was silent in the first two sweeps and answered in the third: 2 of 3 lost is 66.7%, and
  // the single 8 ms reply fills each time column.
  EXPECT_EQ(rows[9],
            "  8.|-- 10.0.0.9                     66.7%     3    8.0   8.0   8.0   8.0   0.0");
  // A reset clears counts and found, keeps addresses, the limit and the sequence.
  int seq = s.sequence;
  s.reset();
  EXPECT_FALSE(s.found);
  EXPECT_EQ(s.limit, 8);
  EXPECT_EQ(s.sequence, seq);
  EXPECT_EQ(s.hops[0].address, "10.0.1.1");
  EXPECT_EQ(s.hops[0].sent, 0);
  // The kept addresses alone make no rows: with the counts at 0 the range is empty, and the report
  // is just its two heading lines.
  EXPECT_EQ(s.displayRange(), std::make_pair(0, 0));
  EXPECT_EQ(linesOf(report(s)).size(), 2u);
}

TEST(MtrStatistics, TargetBelowEarlierRows) {
  // The target moves from hop 10 to hop 8: rows 9 and 10 stay in the report.
  bool near = false;
  // Each hop answers, so no sweep here ends through silence; only the reached reply stops it, at
  // hop 10 first and at hop 8 once near is set.
  ScriptedProber p([&](int ttl, int) {
    if (ttl == (near ? 8 : 10)) return answer("10.0.0.9", 1, true);
    return answer(strf("10.0.%d.1", ttl), 1);
  });
  MtrSession s = session(MtrOptions{});
  s.opts.numeric = true;
  EXPECT_FALSE(s.probeCycle(p));
  EXPECT_EQ(s.limit, 10);
  near = true;
  p.calls.clear();
  EXPECT_FALSE(s.probeCycle(p));
  EXPECT_EQ(p.calls.size(), 8u);
  EXPECT_FALSE(s.probeCycle(p));
  // calls was not cleared after the second sweep, so 16 is two sweeps of 8 probes.
  EXPECT_EQ(p.calls.size(), 16u);
  EXPECT_EQ(s.displayRange(), std::make_pair(0, 10));
  // Hop 10 was probed in the first sweep alone; its row stays with that one count.
  EXPECT_EQ(s.hops[9].sent, 1);
}

TEST(MtrStatistics, SequenceErrorsAndCallback) {
  ScriptedProber p([](int ttl, int) {
    if (ttl == 3) {
      TraceReply r;
      r.err = Error::text("send: no route");
      return r;
    }
    return answer("10.0.0.1", 1);
  });
  MtrSession s = session(MtrOptions{});
  // The sequence is advanced before each probe and wraps at 16 bits: 65534 leads to 65535, then 0,
  // then 1.
  s.sequence = 65534;
  EXPECT_EQ(s.probeCycle(p).str(), "send: no route");
  EXPECT_EQ(p.calls, (std::vector<std::pair<int, int>>{{1, 65535}, {2, 0}, {3, 1}}));
  EXPECT_EQ(s.hops[2].sent, 0);  // the failed probe is not counted
  int steps = 0;
  p.calls.clear();
  // The callback runs after each probe, and false ends the sweep without an error. Here it returns
  // true after the first and false after the second, so hop 3 with its failure is not reached.
  EXPECT_FALSE(s.probeCycle(p, [&] { return ++steps < 2; }));
  EXPECT_EQ(p.calls.size(), 2u);
}

TEST(MtrReport, Layout) {
  MtrOptions o;
  o.firstHop = 3;
  o.maxHops = 5;
  MtrSession s = session(o, {{"10.0.0.3", "three.example."}, {"10.0.0.4", "four.example"}});
  s.localName = std::string(35, 'L');
  ScriptedProber p(
      [](int ttl, int) { return ttl == 5 ? TraceReply{} : answer(strf("10.0.0.%d", ttl), 1); });
  ASSERT_FALSE(s.probeCycle(p));
  std::vector<std::string> rows = linesOf(report(s));
  // The Start and HOST lines, then hops 3, 4 and 5. Hops below firstHop get no row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(isStartLine(rows[0])) << rows[0];
  // The local name cut to 30 bytes; rows from hop 3; one trailing "." off.
  EXPECT_EQ(rows[1], "HOST: " + std::string(30, 'L') + std::string(kMtrStatsHeading));
  EXPECT_TRUE(rows[2].starts_with("  3.|-- three.example                 0.0%")) << rows[2];
  EXPECT_TRUE(rows[3].starts_with("  4.|-- four.example ")) << rows[3];
  EXPECT_TRUE(rows[4].starts_with("  5.|-- ???                          100.0%")) << rows[4];

  // -b: name and address; a failed lookup shows the address alone.
  s.opts.showIPs = true;
  // hops is indexed by hop number minus one, so this is hop 5. Only its address is filled in; its
  // one lost probe stays, hence 100.0% beside a known address. The name table has no entry for it.
  s.hops[4].address = "10.0.0.5";
  rows = linesOf(report(s));
  EXPECT_TRUE(rows[2].starts_with("  3.|-- three.example (10.0.0.3)      0.0%")) << rows[2];
  EXPECT_TRUE(rows[4].starts_with("  5.|-- 10.0.0.5                     100.0%")) << rows[4];

  // -w: the column as wide as the widest name (40), the heading's name to 42.
  s.opts.showIPs = false;
  s.opts.wide = true;
  std::string longName = std::string(28, 'n') + ".example.org";
  ASSERT_EQ(longName.size(), 40u);
  {
    // Puts the name straight into the resolver's store, where it is used in place of a lookup. The
    // mutex is needed because lookup tasks may write to the same map.
    std::lock_guard<std::mutex> lock(s.resolver->mutex);
    s.resolver->names["10.0.0.4"] = longName;
  }
  s.localName = "short";
  EXPECT_EQ(s.hostColumn(), 40);
  rows = linesOf(report(s));
  // 5 letters and 37 blanks make 42, two more than the host column, because "HOST: " is two
  // characters shorter than the "  4.|-- " of a row.
  EXPECT_EQ(rows[1], "HOST: short" + std::string(37, ' ') + std::string(kMtrStatsHeading));
  EXPECT_EQ(rows[3], "  4.|-- " + longName + "  0.0%     1    1.0   1.0   1.0   1.0   0.0");
  s.localName = std::string(50, 'L');
  // Now the local name decides the width: 6 + 50 = 56 characters of heading equal 8 + 48 of a row,
  // which beats the widest hop name at 40.
  EXPECT_EQ(s.hostColumn(), 48);
}

TEST(MtrReport, NamesLookedUpOnce) {
  int lookups = 0;
  MtrSession s = session(MtrOptions{});
  // Counts the calls and fails each time: a failed lookup must be remembered too, or a hop without
  // a name would cost a new timeout whenever it is shown.
  s.resolver->reverse = [&](const std::string&) -> Result<std::vector<std::string>> {
    ++lookups;
    return Error::text("timed out");
  };
  MtrHop h;
  h.address = "10.0.0.1";
  EXPECT_EQ(s.hopName(h), "10.0.0.1");
  EXPECT_EQ(s.hopName(h), "10.0.0.1");
  EXPECT_EQ(lookups, 1);
  s.opts.numeric = true;
  h.address = "10.0.0.2";
  EXPECT_EQ(s.hopName(h), "10.0.0.2");
  EXPECT_EQ(lookups, 1);
  // Without waiting the address shows until the task has stored the name.
  s.opts.numeric = false;
  s.waitForNames = false;
  // Replaced before the task starts; this one captures nothing, as it may run on another thread.
  s.resolver->reverse = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"two.example."};
  };
  EXPECT_EQ(s.hopName(h), "10.0.0.2");
  // Polls because the moment when the task stores the name is not fixed. The name comes back
  // without its final dot.
  EXPECT_TRUE(test::waitUntil([&] { return s.hopName(h) == "two.example"; }));
}

TEST(MtrText, Helpers) {
  // Centring adds blanks on the left only: (9 - 4) / 2 = 2. Text wider than the field is cut by
  // mtrCenter and mtrClip, but mtrPad leaves it whole.
  EXPECT_EQ(mtrCenter("abcd", 9), "  abcd");
  EXPECT_EQ(mtrCenter("abcd", 4), "abcd");
  EXPECT_EQ(mtrCenter("abcdef", 4), "abcd");
  EXPECT_EQ(mtrPad("ab", 4), "ab  ");
  EXPECT_EQ(mtrPad("abcdef", 4), "abcdef");
  EXPECT_EQ(mtrClip("abcdef", 4), "abcd");
  EXPECT_EQ(mtrClip("ab", 4), "ab");
}

CLI_TEST(MtrLive, RawModeRefusedGivesTheReport) {
  // Standard input is no terminal here: ten sweeps and the report.
  test::RunResult r = test::runFunction([] {
    // The target answers at hop 1, so a sweep is one probe and 10 calls mean 10 sweeps.
    ScriptedProber p([](int, int) { return answer("10.0.0.9", 1, true); });
    MtrOptions o;
    // The default of one second between sweeps would make this test take many seconds.
    o.interval = std::chrono::milliseconds(10);
    o.numeric = true;
    MtrSession s = session(o);
    int status = runMtrLive(s, p);
    // Both conditions are folded into the status, since that and the output are what the caller
    // gets back.
    return status == 0 && p.calls.size() == 10 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rows = linesOf(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(words(rows[2]), (std::vector<std::string>{"1.|--", "10.0.0.9", "0.0%", "10", "1.0",
                                                      "1.0", "1.0", "1.0", "0.0"}));
}

// Whether out is the three-line report of a loopback run of n sweeps with
// host shown for 127.0.0.1.
::testing::AssertionResult loopbackReport(const std::string& out, int n, const std::string& host) {
  std::vector<std::string> rows = linesOf(out);
  if (rows.size() != 3) return ::testing::AssertionFailure() << "not three lines:\n" << out;
  if (!isStartLine(rows[0])) return ::testing::AssertionFailure() << rows[0];
  // 36 is "HOST: " plus the local name padded to 30 bytes; the statistics heading must follow with
  // nothing after it.
  if (!rows[1].starts_with("HOST: kez-test ") || rows[1].size() != 36 + kMtrStatsHeading.size() ||
      !rows[1].ends_with(kMtrStatsHeading))
    return ::testing::AssertionFailure() << rows[1];
  // All of the row up to the times, with loss fixed at 0.0%. For n = 2 the count is "    2", five
  // wide.
  std::string prefix = "  1.|-- " + mtrPad(host, 28) + "  0.0% " + strf("%5d", n) + "  ";
  // substr throws when the start lies past the end, so a row shorter than the prefix is clamped to
  // an empty rest; that yields no fields and fails the check for five times.
  std::vector<std::string> f = words(rows[2].substr(std::min(prefix.size(), rows[2].size())));
  bool times = f.size() == 5;
  for (const std::string& t : f) {
    size_t dot = t.find('.');
    // A time needs digits before the point and exactly one after it, like "0.1"; its value is not
    // checked.
    times = times && dot != std::string::npos && allDigits(t.substr(0, dot)) &&
            t.size() == dot + 2 && allDigits(t.substr(dot + 1));
  }
  if (!rows[2].starts_with(prefix) || !times)
    return ::testing::AssertionFailure() << "row:\n" << rows[2] << "\nwanted after:\n" << prefix;
  return ::testing::AssertionSuccess();
}

NAMESPACE_TEST_F(MtrTest, LoopbackReport) {
  // Names for both loopback addresses, so the reverse lookups below are answered from the hosts
  // file.
  test::NetNamespaceOptions nso;
  nso.hosts = "127.0.0.1\tloop.example\n::1\tsix.example\n";
  std::optional<test::NetNamespace> ns = test::NetNamespace::make(dir(), nso);
  if (!ns) return;
  // The range belongs to a network namespace, so it is written from inside ns. The result of
  // fclose counts because stdio buffers the text, and a refusal by the kernel may show only when
  // it is flushed. A failed ASSERT leaves just this lambda, not the test.
  auto setRange = [&](const char* range) {
    test::RunResult r = ns->run([range] {
      FILE* f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
      return f && fputs(range, f) >= 0 && fclose(f) == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // Every probe on the loopback is answered: the wait (-Z) only bounds a
  // lost one.
  for (const char* range : {"1 0", "0 2147483647"}) {  // raw, then datagram sockets
    SCOPED_TRACE(range);
    setRange(range);
    test::RunResult r = kez({"mtr", "-r", "-n", "-c", "2", "-Z", "30", "127.0.0.1"}, ns->join());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(loopbackReport(r.out, 2, "127.0.0.1"));
  }
  // Output to a file: the report without -r, ten sweeps, names looked up.
  test::RunOptions toFile = ns->join();
  toFile.stdoutFile = path("report");
  test::RunResult r = kez({"mtr", "-i", "0.01", "-Z", "30", "127.0.0.1"}, toFile);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(loopbackReport(readFile("report"), 10, "loop.example"));
  r = kez({"mtr", "-r", "-b", "-c", "1", "-Z", "30", "127.0.0.1"}, ns->join());
  EXPECT_TRUE(loopbackReport(r.out, 1, "loop.example (127.0.0.1)"));
  // IPv6 and the datagram path's unprivileged use.
  test::RunOptions nobody = ns->join();
  // An unprivileged user cannot open raw sockets, so this run passes only through the datagram
  // path.
  nobody.asNobody = true;
  r = kez({"mtr", "-r", "-c", "1", "-Z", "30", "::1"}, nobody);
  EXPECT_TRUE(loopbackReport(r.out, 1, "six.example")) << r.err;
  // No ICMP socket for an unprivileged user with -I.
  setRange("1 0");
  r = kez({"mtr", "-I", "-r", "-c", "1", "127.0.0.1"}, nobody);
  EXPECT_EQ(r.err, "mtr: ICMP socket: socket: operation not permitted\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // Nothing answers DNS in this namespace, so the lookup fails at once as refused and not after a
  // timeout.
  r = kez({"mtr", "-r", "nowhere.invalid"}, ns->join());
  EXPECT_EQ(r.err, "mtr: lookup nowhere.invalid: read: connection refused\n");
  EXPECT_EQ(r.status, 1);
  test::RunOptions full = ns->join();
  // Writes to /dev/full fail for lack of space; the report must not end with status 0 when its
  // output was lost.
  full.stdoutFile = "/dev/full";
  r = kez({"mtr", "-r", "-n", "-c", "1", "127.0.0.1"}, full);
  EXPECT_EQ(r.err, "mtr: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// The report's hop rows as "hop name loss sent".
std::vector<std::string> hopRows(const std::string& out) {
  std::vector<std::string> got;
  std::vector<std::string> rows = linesOf(out);
  // Starts after the Start and HOST lines. A full row has 9 words: hop, name, loss, sent and five
  // times, which are dropped because they vary. A row of another shape is kept whole, so the
  // failed comparison shows it.
  for (size_t i = 2; i < rows.size(); ++i) {
    std::vector<std::string> f = words(rows[i]);
    got.push_back(f.size() == 9 ? f[0] + " " + f[1] + " " + f[2] + " " + f[3] : rows[i]);
  }
  return got;
}

NAMESPACE_TEST_F(MtrTest, RoutedChain) {
  std::optional<test::RoutedChain> chain = test::RoutedChain::make(dir());
  if (!chain) return;
  // The chain must look the same to ICMP and UDP probes: the router at hop 1, the target at hop 2.
  for (const char* kind : {"-I", "-u"}) {
    SCOPED_TRACE(kind);
    // Every probe is answered: the wait (-Z) only bounds a lost one.
    test::RunResult r =
        kez({"mtr", kind, "-r", "-n", "-c", "2", "-Z", "30", "10.99.2.2"}, chain->client.join());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hopRows(r.out),
              (std::vector<std::string>{"1.|-- 10.99.1.1 0.0% 2", "2.|-- 10.99.2.2 0.0% 2"}))
        << r.out;
  }
  // Nothing forwarded: the router still answers for hop 1, then five
  // silent hops end every sweep (they spend the wait whole; the router's
  // neighbours are known since the chain was made, so its answer needs no
  // more than that).
  test::RunResult drop = kez({"iptables", "-P", "FORWARD", "DROP"}, chain->router.join());
  // The runs above have been checked by now; only the part that needs the filter is skipped.
  if (drop.status != 0) GTEST_SKIP() << "no packet filter in the kernel: " << drop.err;
  // The maximum of 10 lies beyond hop 6, so the end at 6 comes from hops 2 to 6 being silent. Each
  // sweep waits 5 times 0.5 s, about 5 s for both.
  test::RunResult r = kez({"mtr", "-r", "-n", "-c", "2", "-m", "10", "-Z", "0.5", "10.99.2.2"},
                          chain->client.join());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hopRows(r.out),
            (std::vector<std::string>{"1.|-- 10.99.1.1 0.0% 2", "2.|-- ??? 100.0% 2",
                                      "3.|-- ??? 100.0% 2", "4.|-- ??? 100.0% 2",
                                      "5.|-- ??? 100.0% 2", "6.|-- ??? 100.0% 2"}))
      << r.out;
}

}  // namespace
}  // namespace kez
