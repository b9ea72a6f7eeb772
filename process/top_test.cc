/*
 * Tests top from the outside in and from the inside out. TopTest runs the real command and can
 * check only the shape of its reports, since the machine's processes vary. TopFixtureTest feeds
 * runTopBatch and TopMonitor from a small /proc and a stepped clock, which makes exact numbers
 * possible. The key queue and the wait between reports are tested alone, and TopTerminalTest
 * drives the interactive mode with keys on a real screen size. splitLines, reports and kHeader are
 * shared by these parts.
 */
#include "process/top.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/unicode.h"
#include "process/signal_queue.h"
#include "tests/cli.h"
#include "tests/fake_proc.h"
#include "tests/screen.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunOptions;
using test::RunResult;

// Compared with whole lines, and in BatchWidth with its first columns. It is plain ASCII, so bytes
// and columns are the same.
constexpr std::string_view kHeader =
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND";

// getline gives no extra entry for the final "\n" but keeps empty lines, so in a report without
// per-CPU lines the empty line is at index 5 and the header at 6.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The reports of a batch run, split at the empty line before each "top - ".
std::vector<std::string> reports(const std::string& out) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The first "\n" of the match ends the last row and stays with its report; the second is the
  // separator and is skipped. For "top - a\n\ntop - b\n" the match is at 7, the first part is "top
  // - a\n" and the next starts at 9. The empty line before the column header does not split, as no
  // "top - " follows it.
  for (size_t at; (at = out.find("\n\ntop - ", start)) != std::string::npos; start = at + 2)
    parts.push_back(out.substr(start, at + 1 - start));
  // The rest is added even when it is empty, so there is at least one part, also for empty output.
  parts.push_back(out.substr(start));
  return parts;
}

class TopTest : public CliTest {};

CLI_TEST_F(TopTest, CommandLine) {
  std::string names;
  for (std::string_view n : kTopFieldNames) names.append(n).push_back('\n');
  const std::string help = std::string(kTopHelp) + "\n";
  // An invalid -n makes the command fail even beside -V, so the options are checked before any is
  // answered. Where several ask for information just one answer is printed: the help for "-O -V
  // -h", the version for "-O -V".
  checkCases({
      {{"top", "-V", "-n", "0"}, "", "", "top: invalid iteration count \"0\"\n", 1},
      {{"top", "-Ab"}, "", "", "top: -A must be used by itself\n", 1},
      {{"top", "-p", "1", "-u", "root"},
       "",
       "",
       "top: conflicting process selections (-p and -u/-U)\n",
       1},
      {{"top", "-o", "foo"}, "", "", "top: unrecognized field name \"foo\"\n", 1},
      {{"top", "x"}, "", "", "top: unexpected operand \"x\"\n", 1},
      {{"top", "-V"}, "", "top from kez\n", "", 0},
      {{"top", "-O"}, "", names, "", 0},
      {{"top", "-h"}, "", help, "", 0},
      {{"top", "-O", "-V", "-h"}, "", help, "", 0},
      {{"top", "-O", "-V"}, "", "top from kez\n", "", 0},
  });
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 27);
  EXPECT_TRUE(names.starts_with("PID\nPPID\nUID\n"));
  // On a terminal too.
  RunResult r = kez({"top", "-O"}, {.terminal = true, .terminalColumns = 80});
  EXPECT_EQ(r.out, names);
}

// A failed write must end each kind of output with status 1 and a single message, the short texts
// as well as the reports.
CLI_TEST_F(TopTest, WriteErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"top", "-V"}, {"top", "-O"}, {"top", "-h"}, {"top", "-b", "-n", "1"}, {"top"}}) {
    RunResult r = test::runToFull(dir(), args);
    EXPECT_EQ(r.status, 1) << args.back() << r;
    EXPECT_EQ(r.err, "top: write error: write /dev/stdout: no space left on device\n") << r;
  }
}

CLI_TEST_F(TopTest, BatchReports) {
  struct Row {
    std::vector<std::string> args;
    RunOptions opts;
    size_t reports;
  };
  const Row rows[] = {
      {{"top", "-b", "-n", "2", "-d", "0.2"}, {}, 2},
      {{"top", "-b", "-n", "3", "-d", "0"}, {}, 3},
      // Redirected without -b or -n: one report, also when only standard
      // input is no terminal.
      {{"top"}, {}, 1},
      {{"top", "-d", "0"}, {.terminal = true, .terminalColumns = 80}, 1},
  };
  for (const Row& c : rows) {
    RunResult r = kez(c.args, c.opts);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "");
    // The processes are the machine's own, so only the layout is checked: seven fixed lines and at
    // least one process row, which makes eight.
    std::vector<std::string> parts = reports(r.out);
    ASSERT_EQ(parts.size(), c.reports) << r.out;
    for (const std::string& part : parts) {
      std::vector<std::string> lines = splitLines(part);
      ASSERT_GE(lines.size(), 8u) << part;
      EXPECT_TRUE(lines[0].starts_with("top - ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("Tasks: ")) << lines[1];
      EXPECT_EQ(lines[5], "");
      EXPECT_EQ(lines[6], kHeader);
      // The empty line goes between two reports and not after the last one, so a part ends in
      // exactly one "\n".
      EXPECT_TRUE(part.ends_with("\n") && !part.ends_with("\n\n"));
      EXPECT_EQ(part.find('\x1b'), std::string::npos);
    }
  }
}

CLI_TEST_F(TopTest, BatchWidth) {
  struct Row {
    std::vector<std::string> args;
    std::string columns;
    size_t width;
  };
  // Without -w COLUMNS is ignored. With a bare -w, "513" is above the limit of 512 and the width
  // falls back, here to 512.
  const Row rows[] = {
      {{"top", "-b", "-n", "1", "-w", "40"}, "", 40},
      {{"top", "-b", "-n", "1", "-w"}, "50", 50},
      {{"top", "-b", "-n", "1", "-w"}, "513", 512},
      {{"top", "-b", "-n", "1"}, "50", 512},
  };
  for (const Row& c : rows) {
    RunOptions o;
    if (!c.columns.empty()) o.env = {{"COLUMNS", c.columns}};
    RunResult r = kez(c.args, o);
    ASSERT_EQ(r.status, 0) << r;
    std::vector<std::string> lines = splitLines(r.out);
    for (const std::string& line : lines) EXPECT_LE(runeCount(line), c.width) << line;
    ASSERT_GE(lines.size(), 7u);
    // substr stops at the end of the text, so for width 512 this is the whole header.
    EXPECT_EQ(lines[6], kHeader.substr(0, c.width)) << c.columns;
  }
}

CLI_TEST_F(TopTest, BatchEndsOnASignal) {
  // There is no -n, so only the signal ends these runs. One has a pause between its reports and
  // one has none, and both must notice it.
  for (auto [sig, delay] : {std::pair{SIGTERM, "0.2"}, std::pair{SIGINT, "0"}}) {
    std::string out = std::string("out").append(delay);
    pid_t pid = start({"top", "-b", "-d", delay}, {.stdoutFile = path(out)});
    ASSERT_GT(pid, 0);
    // A third part can only exist once two reports are complete, so the signal comes while top is
    // repeating and not while it starts.
    ASSERT_TRUE(test::waitUntil([&] { return reports(readFile(out)).size() >= 3; }));
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(waitExit(pid), 0) << sig;
    std::string text = readFile(out);
    // The text must stop after a whole report, neither inside a line nor after the separator for a
    // report that never came.
    EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << sig;
  }
}

// A /proc of the test's own for reports with known numbers.
class TopFixtureTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("proc");
    test::writeQuietProc(path("proc"));
    process(7, "sleeper", "S", 6123);
    process(9, "runner", "R", 5);
    sources_.procRoot = path("proc");
    // No test here creates this file; the reports then say "0 users".
    sources_.utmpPaths = {path("utmp")};
    int64_t now = 5'000'000'000;
    // Each reading one second after the last.
    sources_.clock = [now]() mutable {
      TopInstant at{now, now};
      now += 1'000'000'000;
      return at;
    };
  }
  // Writes the two files of one process. Calling it again for the same PID with a larger utime is
  // how a test lets the process use CPU time between two readings.
  void process(int64_t pid, std::string_view name, std::string_view state, uint64_t utime) {
    std::string d = std::string("proc/").append(std::to_string(pid));
    makeDir(d);
    std::string stat = std::to_string(pid);
    stat.append(" (").append(name).append(") ").append(state);
    // Fields are numbered from 1 as in proc's stat file, so the PID, the name and the state are 1
    // to 3 and the loop goes on with 4. Only utime (14) and the priority (18) are not zero.
    for (int n = 4; n <= 24; ++n)
      stat.append(" ").append(std::to_string(n == 14 ? utime : n == 18 ? 20 : 0));
    stat.append("\n");
    writeFile(std::string(d).append("/stat"), stat);
    // Counted in pages: total size 10, resident 5, shared 2.
    writeFile(std::string(d).append("/statm"), "10 5 2 0 0 0 0\n");
  }
  RunResult batch(const TopOptions& o) {
    return test::runFunction([&] {
      // The title shows local time, so the zone must be set before the first report is formatted.
      setenv("TZ", "UTC", 1);
      tzset();
      return runTopBatch(o, sources_);
    });
  }

  // Where the monitor reads from: the fake proc directory, the utmp path and the stepped clock.
  // Tests change the files behind it rather than this member.
  TopSources sources_;
};

CLI_TEST_F(TopFixtureTest, BatchReports) {
  TopOptions o = topDefaults();
  o.iterations = 2;
  o.delay = 0;
  RunResult r = batch(o);
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> parts = reports(r.out);
  ASSERT_EQ(parts.size(), 2u) << r.out;
  // The first report has no earlier reading, so its shares come from the counters as they stand.
  // The file does not change before the second, which leaves no difference to share out, and even
  // idle shows 0.0.
  const char* cpu[] = {
      "%Cpu(s): 10.0 us, 10.0 sy,  0.0 ni, 80.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st ",
      "%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st "};
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> lines = splitLines(parts[i]);
    ASSERT_EQ(lines.size(), 9u) << parts[i];
    std::string summary = "top - 00:00:0";
    // One clock reading per report: the first shows second 5, the second shows 6.
    summary.append(std::to_string(5 + i))
        .append(" up  0:01,  0 users,  load average: 0.10, 0.20, 0.30");
    EXPECT_EQ(lines[0], summary);
    EXPECT_EQ(lines[1], "Tasks: 2 total, 1 running, 1 sleep, 0 d-sleep, 0 stopped, 0 zombie");
    EXPECT_EQ(lines[2], cpu[i]);
    EXPECT_EQ(lines[6], kHeader);
    // Both at 0 %CPU: the tie goes to the lower PID.
    EXPECT_TRUE(lines[7].starts_with("      7 ")) << lines[7];
    EXPECT_TRUE(lines[7].ends_with(" S   0.0   2.0   1:01.23 sleeper")) << lines[7];
    EXPECT_TRUE(lines[8].ends_with(" R   0.0   2.0   0:00.05 runner")) << lines[8];
  }

  o.iterations = 1;
  o.width = 12;
  r = batch(o);
  for (const std::string& line : splitLines(r.out)) EXPECT_LE(line.size(), 12u) << line;

  // Without the CPU counters there is no sample, so top must fail with status 1 before it writes
  // any part of a report.
  std::remove(path("proc/stat").c_str());
  r = batch(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("top: ") && r.err.find("stat") != std::string::npos) << r.err;
}

CLI_TEST_F(TopFixtureTest, Keys) {
  struct Row {
    uint8_t key;
    TopKeyAction action;
    std::string message;
  };
  // 3 is the byte of Ctrl-C and 27 is Escape. Keys that quit or are ignored leave the message as
  // it was, while a plain refresh with the space bar clears it. Lower-case 'm' is not the same key
  // as 'M'.
  const Row rows[] = {
      {'q', TopKeyAction::kQuit, "old"},
      {'Q', TopKeyAction::kQuit, "old"},
      {3, TopKeyAction::kQuit, "old"},
      {' ', TopKeyAction::kRefresh, ""},
      {'1', TopKeyAction::kRefresh, "per-CPU summary toggled"},
      {'?', TopKeyAction::kRefresh,
       "q quit  SPACE refresh  c command  i idle  P/M/N/T sort  R reverse  S cumulative  1 CPUs"},
      {'h', TopKeyAction::kRefresh,
       "q quit  SPACE refresh  c command  i idle  P/M/N/T sort  R reverse  S cumulative  1 CPUs"},
      {'M', TopKeyAction::kRefresh, "sorting by memory"},
      {'N', TopKeyAction::kRefresh, "sorting by PID"},
      {'P', TopKeyAction::kRefresh, "sorting by CPU"},
      {'T', TopKeyAction::kRefresh, "sorting by CPU time"},
      {'R', TopKeyAction::kRefresh, "sort direction reversed"},
      {'S', TopKeyAction::kRefresh, "cumulative CPU time toggled"},
      {'c', TopKeyAction::kRefresh, "COMMAND now shows command lines"},
      {'i', TopKeyAction::kRefresh, "idle-task filter toggled"},
      {'x', TopKeyAction::kIgnore, "old"},
      {27, TopKeyAction::kIgnore, "old"},
      {'m', TopKeyAction::kIgnore, "old"},
  };
  for (const Row& c : rows) {
    TopOptions o = topDefaults();
    // Starts from a field that no key selects, in ascending order, so that both effects of a sort
    // key can be seen: the new field and the switch to descending.
    o.sortField = TopSortKey::kUser;
    o.sortDescending = false;
    TopMonitor m(o, sources_);
    std::string message = "old";
    EXPECT_EQ(applyTopKey(c.key, m, &message), c.action) << c.key;
    EXPECT_EQ(message, c.message) << c.key;
    const TopOptions& after = m.options();
    EXPECT_EQ(after.perCPU, c.key == '1') << c.key;
    EXPECT_EQ(after.cumulative, c.key == 'S') << c.key;
    EXPECT_EQ(after.commandLines, c.key == 'c') << c.key;
    EXPECT_EQ(after.hideIdle, c.key == 'i') << c.key;
    TopSortKey field = c.key == 'M'   ? TopSortKey::kMemory
                       : c.key == 'N' ? TopSortKey::kPID
                       : c.key == 'P' ? TopSortKey::kCPU
                       : c.key == 'T' ? TopSortKey::kTime
                                      : TopSortKey::kUser;
    EXPECT_EQ(after.sortField, field) << c.key;
    // M, N, P and T set descending order, and R gets there by reversing the ascending start. For
    // other keys the order must stay ascending.
    EXPECT_EQ(after.sortDescending,
              std::string_view("MNPTR").find(static_cast<char>(c.key)) != std::string_view::npos)
        << c.key;
  }
  // 'c' is a toggle whose message names the state now in force, so the second press must report
  // names again.
  TopMonitor m(topDefaults(), sources_);
  std::string message;
  (void)applyTopKey('c', m, &message);
  (void)applyTopKey('c', m, &message);
  EXPECT_EQ(message, "COMMAND now shows command names");
  EXPECT_FALSE(m.options().commandLines);
}

CLI_TEST_F(TopFixtureTest, CumulativeKeyStartsTheSharesAgain) {
  TopMonitor m(topDefaults(), sources_);
  ASSERT_TRUE(m.sample().ok());
  // From 5 to 105 ticks is one second of CPU time, and the clock moves on one second between
  // readings, so the runner shows 100.0.
  process(9, "runner", "R", 105);
  Result<std::string> r = m.render(0, 0, "");
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_NE(r.value.find(" R 100.0 "), std::string::npos) << r.value;
  std::string message;
  ASSERT_EQ(applyTopKey('S', m, &message), TopKeyAction::kRefresh);
  // After the switch both shares are 0.0 and the tie puts PID 7 first again, although the runner
  // led before. TIME+ is a total and keeps its 105 ticks, 0:01.05. With the message there are ten
  // lines: seven fixed, two processes and one more.
  r = m.render(0, 0, message);
  ASSERT_TRUE(r.ok()) << r.err.str();
  std::vector<std::string> lines = splitLines(r.value);
  ASSERT_EQ(lines.size(), 10u) << r.value;
  EXPECT_TRUE(lines[7].ends_with(" S   0.0   2.0   1:01.23 sleeper")) << lines[7];
  EXPECT_TRUE(lines[8].ends_with(" R   0.0   2.0   0:01.05 runner")) << lines[8];
  EXPECT_EQ(lines[9], "cumulative CPU time toggled");
}

TEST(TopKeyQueueTest, KeepsOrderAndLosesNothing) {
  Result<std::shared_ptr<TopKeyQueue>> q = TopKeyQueue::create();
  ASSERT_TRUE(q.ok()) << q.err.str();
  // The thread captures its own shared_ptr, so the queue lives as long as either side uses it.
  std::shared_ptr<TopKeyQueue> queue = q.value;
  // Far more than the queue holds: the producer waits whenever it is full.
  std::thread producer([queue] {
    // The cast wraps at 256, so the values run from 0 to 255 again and again. The consumer casts
    // in the same way, and a lost or swapped key would show as a mismatch at the next pop.
    for (int i = 0; i < 1000; ++i) queue->push(static_cast<uint8_t>(i));
  });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(queue->pop(), static_cast<uint8_t>(i)) << i;
  producer.join();
}

CLI_TEST(TopWaitTest, SignalsEndTheWait) {
  struct Row {
    int64_t delay;
    bool unlimited, raise, want;
  };
  // A signal that is already waiting ends the wait even when the delay is zero or negative and the
  // run is unlimited. The last entry is one hour in nanoseconds, which passes quickly only if the
  // signal is noticed.
  const Row rows[] = {
      {0, false, false, true},  {0, true, false, true},  {0, true, true, false},
      {-1, false, true, false}, {1, false, false, true}, {3'600'000'000'000, true, true, false},
  };
  for (const Row& c : rows) {
    RunResult r = test::runFunction([&] {
      SignalQueue signals;
      // 2 is neither of the results compared below, so a failed setup cannot pass for an answer of
      // the wait.
      if (signals.catchSignals({SIGINT, SIGTERM})) return 2;
      // Raised only after catchSignals, since SIGTERM's default action would end the process. It
      // is pending before the wait begins.
      if (c.raise) ::raise(SIGTERM);
      return waitTopDelay(c.delay, c.unlimited, signals) ? 0 : 1;
    });
    EXPECT_EQ(r.status, c.want ? 0 : 1) << c.delay << " " << c.raise;
  }
}

// top on a 100 by 24 screen.
class TopTerminalTest : public test::ScreenTest {
 protected:
  void start(const std::string& script) { startScreen(script, 100, 24); }

  // The process rows of a screen: those after the column header up to the
  // first empty row, without a status message.
  static std::vector<std::vector<std::string>> processRows(const std::vector<std::string>& rows,
                                                           std::string_view message) {
    std::vector<std::vector<std::string>> out;
    auto header = std::find(rows.begin(), rows.end(), std::string(kHeader));
    if (header == rows.end()) return out;
    for (auto it = header + 1; it != rows.end() && !it->empty(); ++it) {
      if (!message.empty() && *it == message) break;
      // Split at white space, so the indexes follow the header: 0 is the PID, 8 is %CPU and 9 is
      // %MEM. A command with spaces only adds fields at the end.
      std::vector<std::string> fields;
      std::stringstream in(*it);
      for (std::string f; in >> f;) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }
  // The last row with text on it.
  static std::string lastRow(const std::vector<std::string>& rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (!it->empty()) return *it;
    return "";
  }
};

CLI_TEST_F(TopTerminalTest, ShowsSortsAndQuits) {
  // The two stty listings must match, which shows that top restores the terminal's modes. With -d
  // 1000 no timed refresh comes during the test, so a new screen is the answer to a key.
  start("stty -a > before; " + test::kezCommand() +
        " top -d 1000; echo $? > status; stty -a > after");
  ASSERT_TRUE(showsAt(1, "top - "));
  EXPECT_TRUE(showsAt(2, "Tasks: "));
  EXPECT_TRUE(showsAt(7, std::string(kHeader)));
  keys({"M"});
  std::vector<std::string> last;
  ASSERT_TRUE(shows([](const auto& rows) { return lastRow(rows) == "sorting by memory"; },
                    "the memory message on the last row", &last));
  std::vector<std::vector<std::string>> rows = processRows(last, "sorting by memory");
  ASSERT_FALSE(rows.empty()) << shown(last);
  // Compares the printed values, which have one decimal, so neighbours may be equal.
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_GE(std::stod(rows[i - 1].at(9)), std::stod(rows[i].at(9))) << shown(last);
  keys({"h"});
  ASSERT_TRUE(
      shows([](const auto& rows) { return lastRow(rows).starts_with("q quit  SPACE refresh"); },
            "the key help"));
  keys({"q"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
  EXPECT_EQ(readFile("before"), readFile("after"));
}

CLI_TEST_F(TopTerminalTest, EndsAfterTheIterations) {
  // Key refreshes do not count: once the screen of the last key shows, all
  // keys before it were handled and top still runs.
  start(test::kezCommand() + " top -d 1000 -n 2; echo $? > status2");
  ASSERT_TRUE(showsAt(1, "top - "));
  keys({"Space", "Space", "Space", "1"});
  ASSERT_TRUE(shows([](const auto& rows) { return lastRow(rows) == "per-CPU summary toggled"; },
                    "the per-CPU message"));
  EXPECT_FALSE(exists("status2"));
  keys({"q"});
  EXPECT_EQ(lineIn("status2"), "0\n");

  // The ticks end it, whatever keys come in between.
  start(test::kezCommand() + " top -d 0.3 -n 3; echo $? > status3");
  keys({"Space", "N", "Space"});
  EXPECT_EQ(lineIn("status3"), "0\n");

  start(test::kezCommand() + " top -n 1; echo $? > status1");
  EXPECT_EQ(lineIn("status1"), "0\n");
}

CLI_TEST_F(TopTerminalTest, CumulativeKeyShowsZeroAtOnce) {
  // Something that keeps a CPU busy, so that a rate shows first.
  pid_t busy = CliTest::start({"sh", "-c", "while :; do :; done"});
  ASSERT_GT(busy, 0);
  start(test::kezCommand() + " top -d 1000; echo $? > status");
  ASSERT_TRUE(showsAt(1, "top - "));
  std::vector<std::string> last;
  bool busyShown = test::waitUntil([&] {
    // With -d 1000 a new reading comes only from a key, so the space bar is pressed until one
    // shows a rate. The default order is by CPU, so looking at the first row is enough.
    keys({"Space"});
    last = screen();
    auto rows = processRows(last, "");
    return !rows.empty() && rows[0].size() > 8 && rows[0][8] != "0.0";
  });
  EXPECT_TRUE(busyShown) << shown(last);
  keys({"S"});
  ASSERT_TRUE(shows([](const auto& rows) { return lastRow(rows) == "cumulative CPU time toggled"; },
                    "the cumulative message", &last));
  auto rows = processRows(last, "cumulative CPU time toggled");
  ASSERT_FALSE(rows.empty()) << shown(last);
  // All rows must be at zero, not just the busy one: the first screen after the switch has nothing
  // to compare the new totals with.
  for (const auto& row : rows) EXPECT_EQ(row.at(8), "0.0") << shown(last);
  keys({"q"});
  EXPECT_TRUE(finished());
  // The shell loop never ends by itself, so it is killed and then waited for.
  kill(busy, SIGKILL);
  waitExit(busy);
}

CLI_TEST_F(TopTerminalTest, FastKeysWaitInTheQueue) {
  start(test::kezCommand() + " top -d 1000; echo $? > status");
  ASSERT_TRUE(showsAt(1, "top - "));
  // Sixteen keys at once, faster than the screens they ask for: PID order
  // descending, then fifteen reversals end in ascending order.
  keys({"N", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R", "R"});
  // Sent last as a marker: keys are handled in order, so once its message shows, the sixteen
  // before it have taken effect.
  keys({"1"});
  std::vector<std::string> last;
  ASSERT_TRUE(shows([](const auto& rows) { return lastRow(rows) == "per-CPU summary toggled"; },
                    "the per-CPU message", &last));
  auto rows = processRows(last, "per-CPU summary toggled");
  ASSERT_GE(rows.size(), 2u) << shown(last);
  // Strictly less, as no two rows share a PID. A single lost reversal would leave the order
  // descending.
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_LT(std::stoll(rows[i - 1].at(0)), std::stoll(rows[i].at(0))) << shown(last);
  keys({"C-c"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

}  // namespace
}  // namespace kez
