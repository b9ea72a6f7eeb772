/*
 * Tests ps from its pieces up to the whole command. The first tests call the column lookup, the
 * cell functions, the row layout and the option parser directly, with process records made by
 * hand. The PsTest cases run the binary: on bad arguments, over a made-up tree mounted in place of
 * /proc, in a PID namespace of its own, and on the real /proc. Those that replace /proc or make a
 * namespace need root and are skipped without it.
 */
#include "process/ps.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "frame/output.h"
#include "tests/capture_writer.h"
#include "tests/cli.h"
#include "tests/fake_proc.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunResult;

// Takes the path of the command from column names to printed text, but without its check for
// unknown names: those would give an empty key that writePS cannot look up, so tests must pass
// valid ones.
std::string psText(const std::vector<ProcessInfo>& processes, const std::string& columns,
                   const PsRuntime& rt = {}) {
  std::vector<std::string_view> keys;
  std::vector<std::string> names = splitPSColumns(columns);
  for (const std::string& n : names) keys.push_back(psColumnName(n));
  return test::captureWriter([&](Writer& w) { EXPECT_TRUE(writePS(w, processes, keys, rt).ok()); });
}

TEST(PsColumns, NamesAndAliases) {
  // The tab does not separate, so "%cpu" and "x" stay one name.
  EXPECT_EQ(splitPSColumns("PID,,Comm  %CPU\tx"),
            (std::vector<std::string>{"pid", "comm", "%cpu\tx"}));
  EXPECT_TRUE(splitPSColumns(", ,").empty());
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"s", "stat"},       {"state", "stat"},
      {"tt", "tty"},       {"cmd", "args"},
      {"command", "args"}, {"cputime", "time"},
      {"%cpu", "pcpu"},    {"%mem", "pmem"},
      {"uid", "uid"},      {"comm", "comm"},
      {"start", "start"},  {"foo", ""},
      {"PID", ""},         {"", ""},
  };
  for (const auto& [name, key] : rows) EXPECT_EQ(psColumnName(name), key) << name;
  // Each key must resolve to itself; an alias spelled like a key would win over it and show up
  // here.
  for (const PsColumnKey& c : psColumns) EXPECT_EQ(psColumnName(c.key), c.key);
}

TEST(PsCells, TimesAndShares) {
  ProcessInfo p;
  p.utime = 500;
  EXPECT_EQ(psCPUTime(p), "0:05");
  // Together with the 500 system ticks below this is 3725 seconds, past the hour where the format
  // changes.
  p.utime = 372000;
  p.stime = 500;
  EXPECT_EQ(psCPUTime(p), "1:02:05");
  EXPECT_EQ(psTenths(0), "0.0");
  EXPECT_EQ(psTenths(999), "99.9");
  EXPECT_EQ(psTenths(1000), "100");
  EXPECT_EQ(psTenths(1234), "123");

  PsRuntime rt;
  // Counts as 100 whole seconds in the divisions below.
  rt.uptime = 100.7;
  ProcessInfo q;
  q.utime = 20000;
  q.stime = 5000;  // 250 CPU seconds over 100 seconds of life
  EXPECT_EQ(rt.cpuPercent(q), "250");
  q.utime = 9000;
  q.stime = 0;
  EXPECT_EQ(rt.cpuPercent(q), "90.0");
  // 10099 ticks are 100 whole seconds, no less than the uptime, so the process has no measurable
  // life yet.
  q.startTicks = 10099;  // started in the current second
  EXPECT_EQ(rt.cpuPercent(q), "0.0");
  rt.uptime = -1;
  EXPECT_EQ(rt.cpuPercent(q), "0.0");
}

TEST(PsCells, StartTime) {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new zone, which localtime_r need not do by itself.
  tzset();
  PsRuntime rt;
  rt.now = {1709812800, 0};  // 2024-03-07 12:00:00
  // Boot lies 400 days before now. The half second must not shift any result, as startTime adds
  // whole seconds only.
  rt.boot = {1709812800 - 86400 * 400, 500000000};
  auto at = [&](int64_t secondsAfterBoot) {
    ProcessInfo p;
    // The 99 extra ticks are less than a second and have to be dropped, or the case one second
    // before midnight would land on the wrong day.
    p.startTicks = static_cast<uint64_t>(secondsAfterBoot) * 100 + 99;
    return rt.startTime(p);
  };
  const int64_t today = 86400 * 400;
  EXPECT_EQ(at(today - 2 * 3600 - 19 * 60), "09:41");
  EXPECT_EQ(at(today - 12 * 3600), "00:00");
  // One second before midnight the cell changes from a time to a date.
  EXPECT_EQ(at(today - 12 * 3600 - 1), "Mar06");
  // March 7 is day 67 of the leap year 2024, so 66 days back is January 1 and 67 days back falls
  // in the year before.
  EXPECT_EQ(at(today - 66 * 86400), "Jan01");
  EXPECT_EQ(at(today - 67 * 86400), "2023");
  ProcessInfo far;
  // The seconds still fit 64 bits, but the year they lead to does not fit struct tm.
  far.startTicks = UINT64_MAX;
  EXPECT_EQ(rt.startTime(far), "?");
}

TEST(PsCells, StatSuffixesInOrder) {
  ProcessInfo p;
  p.pid = 9;
  p.state = "S";
  EXPECT_EQ(psText({p}, "stat"), "STAT\nS\n");
  p.nice = -5;
  p.locked = true;
  p.session = 9;
  p.threads = 2;
  p.tty = 34816;
  p.tpgid = 4;
  p.pgrp = 4;
  EXPECT_EQ(psText({p}, "stat"), "STAT\nS<Lsl+\n");
  // A positive nice value swaps "<" for "N", and a foreground group other than the process's own
  // takes away the "+".
  p.nice = 3;
  p.tpgid = 5;
  EXPECT_EQ(psText({p}, "stat"), "STAT\nSNLsl\n");
}

TEST(PsLayout, WidthsFitsAndStops) {
  ProcessInfo a;
  a.pid = 1;
  a.user = "ninebytes";
  a.vsz = 1025;
  a.rss = 123456789 * 1024ull;
  a.comm = "init";
  a.args = "/sbin/init splash";
  ProcessInfo b;
  b.pid = 1234567;
  b.user = "root";
  b.comm = "a-longer-name";
  PsRuntime rt;
  // Makes the share of the first process exactly a quarter.
  rt.memTotal = 4 * a.rss;
  // USER is cut at 8 bytes; RSS keeps its width and pushes the rest right
  // (one blank still separates it); PID and COMMAND grow.
  EXPECT_EQ(psText({a, b}, "user,pid,rss,%mem,vsz,comm", rt),
            "USER         PID   RSS %MEM    VSZ COMMAND\n"
            "ninebyt+       1 123456789 25.0  2 init\n"
            "root     1234567     0  0.0      0 a-longer-name\n");
  // A run's PID width; an empty table is the heading alone.
  rt.pidWidth = 7;
  EXPECT_EQ(psText({}, "ppid,pid,args", rt), "   PPID     PID COMMAND\n");
  // The command column grows to 17 bytes, so the PID column of width 7 ends at 17 + 1 + 7 = 25 in
  // both lines.
  EXPECT_EQ(psText({a}, "args,pid", rt), "COMMAND               PID\n/sbin/init splash       1\n");
}

TEST(PsLayout, RowStops) {
  // The value functions can be null because writePSRow gets finished cells and does not call them.
  const PsColumn right{"R", true, 3, PsFit::kKeep, nullptr};
  const PsColumn left{"L", false, 3, PsFit::kKeep, nullptr};
  const struct {
    std::vector<const PsColumn*> columns;
    std::vector<std::string> cells;
    std::string line;
  } rows[] = {
      {{&right, &right}, {"1", "2"}, "  1   2\n"},
      // A right cell as wide as the space left still gets one blank.
      {{&right, &right}, {"1", "2345"}, "  1 2345\n"},
      {{&right, &right}, {"12345", "6"}, "12345 6\n"},
      {{&right, &right}, {"12345", "678"}, "12345 678\n"},
      {{&left, &right}, {"abcdef", "1"}, "abcdef 1\n"},
      {{&left, &left}, {"a", "b"}, "a   b\n"},
      {{&left, &left}, {"abcde", "b"}, "abcde b\n"},
      {{&right, &left}, {"1", ""}, "  1 \n"},
  };
  for (const auto& r : rows) {
    // Text already in the line has to stay and must not count towards the stops.
    std::string line = "kept";
    writePSRow(&line, r.columns, {3, 3}, r.cells);
    EXPECT_EQ(line, "kept" + r.line) << r.line;
  }
}

// The four processes cover the combinations of having a terminal and belonging to this user. The
// list goes straight to filter, so nothing here has been narrowed by PID.
TEST(PsOptions, SelectionAndDefaultColumns) {
  const uint32_t me = static_cast<uint32_t>(geteuid());
  std::vector<ProcessInfo> list(4);
  for (int i = 0; i < 4; ++i) list[i].pid = i + 1;
  list[0].tty = 34816;  // a terminal, another user
  list[0].uid = me + 1;
  list[1].uid = me;    // mine, no terminal
  list[2].tty = 1025;  // mine with a terminal
  list[2].uid = me;
  list[3].uid = me + 1;  // neither
  // Joins the PIDs that pass the filter and the chosen column names, so one string checks both
  // effects of the options.
  auto run = [&](const Args& args) {
    Result<PsOptions> o = parsePsOptions(args);
    EXPECT_TRUE(o.ok()) << o.err.str();
    std::string pids;
    for (const ProcessInfo& p : o.value.filter(list)) pids += std::to_string(p.pid);
    std::string cols;
    for (const std::string& c : o.value.columnNames()) cols += c + " ";
    return pids + " " + cols;
  };
  EXPECT_EQ(run({}), "1234 pid stat args ");
  EXPECT_EQ(run({"a"}), "13 pid tty stat time args ");
  EXPECT_EQ(run({"x"}), "23 pid tty stat time args ");
  // Both letters together cancel the filter but still select the columns with TTY.
  EXPECT_EQ(run({"ax"}), "1234 pid tty stat time args ");
  EXPECT_EQ(run({"A"}), "1234 pid tty stat time args ");
  EXPECT_EQ(run({"-ef"}), "1234 user pid ppid vsz rss stat args ");
  EXPECT_EQ(run({"aux"}), "1234 user pid pcpu pmem vsz rss tty stat start time args ");
  EXPECT_EQ(run({"-f", "u"}), "1234 user pid pcpu pmem vsz rss tty stat start time args ");
  // A PID selection keeps what was read, whatever a and x say.
  EXPECT_EQ(run({"-p", "1", "x"}), "1234 pid tty stat time args ");
  // The second -o replaces the first, while "w" and the empty operand change nothing.
  EXPECT_EQ(run({"-o", "pid", "-o", "COMM", "w", ""}), "1234 comm ");
  EXPECT_EQ(run({"-o", ",", "x"}), "23 pid tty stat time args ");
  EXPECT_EQ(run({"--format=uid", "-Ae"}), "1234 uid ");

  // PIDs from -p, --pid and a bare operand end up in one set.
  Result<PsOptions> o = parsePsOptions({"-p", "3", "--pid=1,+2", "4,5"});
  EXPECT_EQ(o.value.pids, (PidSet{1, 2, 3, 4, 5}));
}

class PsTest : public CliTest {
 protected:
  // Runs body where the tree fake/ stands for /proc (tests/fake_proc.h).
  std::optional<RunResult> overFakeProc(const std::function<RunResult()>& body) {
    // A test may have filled the tree already, so it is made only when absent.
    if (!exists("fake")) makeDir("fake");
    return test::overFakeProc(path("fake"), body);
  }
};

// A row holds the arguments, the input, the expected output and error text, and the status. "-pf"
// and "--" show that such words are read as clusters of letters, and the two-byte letter must be
// reported whole.
CLI_TEST_F(PsTest, UsageErrors) {
  checkCases({
      {{"ps", "-o", "pid,FOO"}, "", "", "ps: unknown output column \"foo\"\n", 1},
      {{"ps", "-x"}, "", "", "ps: invalid option -- 'x'\n", 1},
      {{"ps", ","}, "", "", "ps: invalid PID list\n", 1},
      {{"ps", "q"}, "", "", "ps: unsupported operand \"q\"\n", 1},
      {{"ps", "-o"}, "", "", "ps: -o requires an argument\n", 1},
      {{"ps", "--format"}, "", "", "ps: -o requires an argument\n", 1},
      {{"ps", "-p"}, "", "", "ps: invalid PID list\n", 1},
      {{"ps", "--pid=0"}, "", "", "ps: invalid PID list\n", 1},
      {{"ps", "-p", "1,"}, "", "", "ps: invalid PID list\n", 1},
      {{"ps", "1,,2"}, "", "", "ps: invalid PID list\n", 1},
      {{"ps", "-pf"}, "", "", "ps: invalid option -- 'p'\n", 1},
      {{"ps", "-e\xc3\xa9"}, "", "", "ps: invalid option -- '\xc3\xa9'\n", 1},
      {{"ps", "--"}, "", "", "ps: invalid option -- '-'\n", 1},
      {{"ps", "--", "x"}, "", "", "ps: invalid option -- '-'\n", 1},
      {{"ps", "--pids=1"}, "", "", "ps: invalid option -- '-'\n", 1},
      {{"ps", "-"}, "", "", "ps: unsupported operand \"-\"\n", 1},
      {{"ps", "auxq"}, "", "", "ps: unsupported operand \"auxq\"\n", 1},
      // The first bad argument is the one reported, before any column check.
      {{"ps", "-o", "bad", "q", "-x"}, "", "", "ps: unsupported operand \"q\"\n", 1},
  });
}

CLI_TEST_F(PsTest, FakeProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a tree over /proc";
  makeDir("fake/42");
  // The command name contains a closing parenthesis, so the fields after it can be found only from
  // the last one. The 9000 user ticks are 90 seconds of CPU time over an uptime of 100, hence 90.0
  // below.
  writeFile("fake/42/stat",
            "42 (a) b) S 1 42 42 0 -1 0 0 0 0 0 9000 0 0 0 20 0 1 0 0 4096000 100\n");
  writeFile("fake/uptime", "100.00 0\n");
  std::optional<RunResult> r = overFakeProc([&] {
    return kez({"ps", "-o", "pid,stat,pcpu,comm"});
  });
  if (!r) return;
  EXPECT_EQ(*r, (RunResult{"  PID STAT %CPU COMMAND\n   42 Ss   90.0 a) b\n", "", 0})) << *r;

  // The default lists with a five-digit pid_max (a longer one widens the
  // PID columns).
  makeDir("fake/sys/kernel");
  writeFile("fake/sys/kernel/pid_max", "32768\n");
  // No process has the PID of the first row, which still prints the heading and succeeds. There is
  // no cmdline file in the tree, so the command column falls back to the name in brackets.
  const struct {
    std::string script, out;
  } rows[] = {
      {"\"$0\" ps -p 2147483647", "  PID STAT COMMAND\n"},
      {"\"$0\" ps aux | head -n1",
       "USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"},
      {"\"$0\" ps -ef | head -n1", "USER       PID  PPID    VSZ   RSS STAT COMMAND\n"},
      {"\"$0\" ps -o pid,CMD -p 42", "  PID COMMAND\n   42 [a) b]\n"},
      {"\"$0\" ps -ef",
       "USER       PID  PPID    VSZ   RSS STAT COMMAND\n"
       "root        42     1   4000   400 Ss   [a) b]\n"},
  };
  for (const auto& row : rows) {
    r = overFakeProc([&] { return test::shellRun(dir(), row.script); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (RunResult{row.out, "", 0})) << row.script;
  }
  // Seven digits, this time without a newline, widen both PID columns to 7.
  writeFile("fake/sys/kernel/pid_max", "4194304");
  r = overFakeProc([&] { return kez({"ps", "-o", "ppid,pid", "-p", "42"}); });
  EXPECT_EQ(*r, (RunResult{"   PPID     PID\n      1      42\n", "", 0})) << *r;

  // A /proc that cannot be listed (but can be passed through, to
  // /proc/self).
  ASSERT_EQ(rename(path("fake").c_str(), path("fake2").c_str()), 0);
  // Mode 0711 lets others pass through but not list. The command runs as nobody because root would
  // not be stopped by the mode.
  makeDir("fake", 0711);
  r = overFakeProc([&] { return kez({"ps"}, {.asNobody = true}); });
  EXPECT_EQ(*r, (RunResult{"", "ps: open /proc: permission denied\n", 1})) << *r;
}

// Names and command lines any user can set reach a terminal with control
// and invalid bytes as "?", and anything else byte for byte.
CLI_TEST_F(PsTest, ControlBytesOnATerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a tree over /proc";
  makeDir("fake/42");
  writeFile("fake/42/stat",
            "42 (a\x1b[2Jb\t) S 1 42 42 0 -1 0 0 0 0 0 9000 0 0 0 20 0 1 0 0 4096000 100\n");
  // The length is given because zero bytes separate the arguments. The two bytes c3 a9 are valid
  // UTF-8 and must survive, while ff is invalid and 7f is a control byte.
  writeFile("fake/42/cmdline", std::string("x\x1b]0;t\x07\0\xff\xc3\xa9\x7f\0", 14));
  writeFile("fake/uptime", "100.00 0\n");
  const struct {
    bool terminal;
    std::string out;
  } rows[] = {
      {true, "  PID COMMAND COMMAND\n   42 a?[2Jb? x?]0;t? ?\xc3\xa9?\n"},
      {false, "  PID COMMAND COMMAND\n   42 a\x1b[2Jb\t x\x1b]0;t\x07 \xff\xc3\xa9\x7f\n"},
  };
  // The same tree is shown both ways, so the terminal is the one difference between the rows.
  for (const auto& row : rows) {
    std::optional<RunResult> r = overFakeProc([&] {
      return kez({"ps", "-o", "pid,comm,args", "-p", "42"},
                 {.terminal = row.terminal, .terminalColumns = 80});
    });
    if (!r) return;
    EXPECT_EQ(*r, (RunResult{row.out, "", 0})) << row.terminal;
  }
}

// The width of the PID column: that of pid_max, at least 5.
int pidColumnWidth() {
  std::ifstream f("/proc/sys/kernel/pid_max");
  std::string text;
  // If the file cannot be read the text stays empty and the width is 5, the same default that ps
  // uses.
  f >> text;
  return std::max<int>(5, static_cast<int>(text.size()));
}

NAMESPACE_TEST_F(PsTest, ChildCommandLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWPID | CLONE_NEWNS, [&] {
    pid_t child = fork();
    if (child == 0) {
      // A pause no slow machine outlasts: the test ends it.
      execl(test::kezBinary().c_str(), "sleep", "1000", nullptr);
      // Reached only when execl failed; _exit ends the child without running the rest of the test
      // in it.
      _exit(127);
    }
    // Wait until the child runs as sleep.
    std::string want(
        "sleep\0"
        "1000\0",
        11);
    std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
    // Between fork and exec the child still shows the command line of this process, so ps must not
    // run before the text has changed.
    bool ready = test::waitUntil([&] {
      std::ifstream f(cmdline);
      std::stringstream s;
      s << f.rdbuf();
      return s.str() == want;
    });
    RunResult ps = kez({"ps", "-o", "pid,args", "-p", std::to_string(child)});
    // Done before the check of ready, so that the child is ended and reaped on that way out too.
    kill(child, SIGKILL);  // inside this PID namespace
    waitpid(child, nullptr, 0);
    if (!ready) return 99;
    // pid_max may be another in this namespace.
    int width = pidColumnWidth();
    std::string expected = strf("%*s COMMAND\n%*d sleep 1000\n", width, "PID", width, child);
    // Standard output stays empty on a match and otherwise carries the expected text, while
    // standard error carries what ps printed. The checks after the namespace has ended read the
    // result from these two.
    printf("%s", ps.out == expected ? "" : expected.c_str());
    fputs(ps.out.c_str(), stderr);
    fputs(ps.err.c_str(), stderr);
    return ps.status;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 0) << *r;
  EXPECT_EQ(r->out, "") << "expected:\n" << r->out << "got:\n" << r->err;
}

CLI_TEST_F(PsTest, RealProc) {
  int width = pidColumnWidth();
  // The largest value a PID can hold in a signed 32-bit type, which no running process has, so
  // only the heading appears.
  RunResult r = run("ps", {"-p", "2147483647"});
  EXPECT_EQ(r, (RunResult{strf("%*s STAT COMMAND\n", width, "PID"), "", 0})) << r;
  // ps sees itself, and under x too.
  r = kez({"ps", "x", "-o", "comm"});
  // The newlines on both sides require a whole line with that name, not a part of another one.
  EXPECT_NE(r.out.find("\nkez\n"), std::string::npos) << r;
}

CLI_TEST_F(PsTest, WriteError) {
  RunResult r = test::runToFull(dir(), {"ps"});
  EXPECT_EQ(r.status, 1) << r;
  // Searching backwards from position 0 can match only at the start, so this checks the prefix
  // without fixing the reason that follows.
  EXPECT_EQ(r.err.rfind("ps: write error: ", 0), 0u) << r;
  // The first newline is also the last byte: the failure is reported once, although ps had many
  // lines to write.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r;
}

}  // namespace
}  // namespace kez
