/*
 * Checks the text of a top report against hand-built data, so the expected numbers are fixed.
 * row() and fixedReport() make the rows and the snapshot, formatTopDisplay turns them into one
 * text, and lines() cuts that text up for comparison by index. The later tests call the functions
 * for single lines and values directly, with one table row for a case. The fixture pins the time
 * zone to UTC, because the first line of a report shows the wall clock as local time.
 */
#include "process/top_screen.h"

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frame/unicode.h"
#include "tests/cli.h"

namespace kez {
namespace {

// Drops the line ends but keeps empty lines, so the blank line before the column header has its
// own index. A last piece without "\n" still counts: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

TopRow row(int64_t pid, std::string state = "S") {
  TopRow r;
  r.process.pid = pid;
  r.process.user = "root";
  r.process.state = std::move(state);
  r.process.priority = 20;
  r.process.vsz = 176160768;
  r.process.rss = 12582912;
  r.process.shared = 8388608;
  r.process.comm = "init";
  r.process.args = "/sbin/init splash";
  r.memory = 0.6;
  r.ticks = 6123;
  return r;
}

TopReport fixedReport() {
  TopReport r;
  TopSnapshot& s = r.snapshot;
  s.at.wallNs = 3723'000'000'000;  // 01:02:03 UTC
  // 86400 + 3600 + 61.7 seconds: one day, one hour and one minute, with the rest dropped, gives "1
  // day,  1:01".
  s.uptime = 90061.7;
  s.load[0] = "0.10";
  s.load[1] = "0.20";
  s.load[2] = "0.30";
  s.users = 1;
  s.cpu.cores.resize(2);
  s.mem = {2147483648, 1073741824, 536870912, 536870912, 0, 0, 0, 1610612736};
  // The fields stand in another order than the printed line: the second value, 0.1, comes out as
  // "ni" after the third, 2.3, which is "sy".
  r.usage = {1.5, 0.1, 2.3, 95.9, 0.2, 0, 0, 0};
  r.coreUsage = {TopCPUUsage{}, TopCPUUsage{100, 0, 0, 0, 0, 0, 0, 0}};
  // One row per state, with PIDs 1 to 9. Only the exact "R" counts as running; "S", the empty
  // state, "RR" and "I" make the 4 sleepers, "T" and "t" the 2 stopped, so the counts add up to 9.
  for (const char* st : {"R", "S", "D", "T", "t", "Z", "", "RR", "I"})
    r.rows.push_back(row(static_cast<int64_t>(r.rows.size() + 1), st));
  return r;
}

class TopScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TopScreenTest, FixedReport) {
  TopReport r = fixedReport();
  std::vector<std::string> got = lines(formatTopDisplay(512, 0, "", r, topDefaults()));
  std::vector<std::string> want = {
      "top - 01:02:03 up 1 day,  1:01,  1 user,  load average: 0.10, 0.20, 0.30",
      "Tasks: 9 total, 1 running, 4 sleep, 1 d-sleep, 2 stopped, 1 zombie",
      "%Cpu(s):  1.5 us,  2.3 sy,  0.1 ni, 95.9 id,  0.2 wa,  0.0 hi,  0.0 si,  0.0 st ",
      "MiB Mem :   2048.0 total,   1024.0 free,    512.0 used,    512.0 buff/cache",
      "MiB Swap:      0.0 total,      0.0 free,      0.0 used.   1536.0 avail Mem",
      "",
      "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND",
      "      1 root      20   0  172032  12288   8192 R   0.0   0.6   1:01.23 init",
  };
  // Seven lines come before the rows: title, tasks, CPU, memory, swap, the empty line and the
  // header. Height 0 sets no limit, so the nine rows follow in full, and only the first of them is
  // compared below.
  ASSERT_EQ(got.size(), 7 + r.rows.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);

  // Per-CPU lines, other units, threads, two users and a short uptime.
  TopOptions o = topDefaults();
  o.perCPU = true;
  o.threads = true;
  o.summaryUnit = kTopKiB;
  r.snapshot.users = 2;
  r.snapshot.uptime = 3600;
  got = lines(formatTopDisplay(0, 0, "a message", r, o));
  EXPECT_EQ(got[0], "top - 01:02:03 up  1:00,  2 users,  load average: 0.10, 0.20, 0.30");
  EXPECT_EQ(got[1], "Threads: 9 total, 1 running, 4 sleep, 1 d-sleep, 2 stopped, 1 zombie");
  EXPECT_EQ(got[2],
            "%Cpu0(s):  0.0 us,  0.0 sy,  0.0 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st ");
  EXPECT_EQ(got[3],
            "%Cpu1(s): 100.0 us,  0.0 sy,  0.0 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st ");
  EXPECT_EQ(got[4], "KiB Mem :  2097152 total,  1048576 free,   524288 used,   524288 buff/cache");
  EXPECT_EQ(got.back(), "a message");
  // Without cores in the snapshot -1 falls back to the one summary line.
  r.snapshot.cpu.cores.clear();
  // coreUsage still has its two entries here, so it is the snapshot's core list that decides
  // between the two forms.
  got = lines(formatTopDisplay(0, 0, "", r, o));
  EXPECT_TRUE(got[2].starts_with("%Cpu(s):")) << got[2];
  EXPECT_TRUE(got[3].starts_with("KiB Mem")) << got[3];
}

// At height 24 the seven fixed lines leave 17 rows, a message takes one more, and four CPU lines
// instead of one take three more. At height 3 the eleven fixed lines are still written, with no
// process row. Height 0 shows all 40.
TEST_F(TopScreenTest, RowsFitTheHeight) {
  struct Row {
    int64_t height;
    size_t cores;
    bool perCPU;
    std::string message;
    size_t rows;
  };
  const Row rows[] = {
      {24, 4, false, "", 17}, {24, 4, false, "m", 16}, {24, 4, true, "", 14},
      {7, 4, false, "", 0},   {3, 4, true, "m", 0},    {0, 4, true, "m", 40},
  };
  for (const Row& c : rows) {
    TopReport r = fixedReport();
    r.snapshot.cpu.cores.resize(c.cores);
    r.coreUsage.resize(c.cores);
    r.rows.clear();
    for (int64_t pid = 1; pid <= 40; ++pid) r.rows.push_back(row(pid));
    TopOptions o = topDefaults();
    o.perCPU = c.perCPU;
    std::vector<std::string> got = lines(formatTopDisplay(0, c.height, c.message, r, o));
    // The 6 are the title, tasks, memory, swap, empty and header lines.
    size_t fixed = (c.perCPU ? c.cores : 1) + 6 + (c.message.empty() ? 0 : 1);
    EXPECT_EQ(got.size(), fixed + c.rows) << c.height << " " << c.perCPU << " " << c.message;
    if (c.height > 0 && c.rows > 0) {
      EXPECT_EQ(got.size(), static_cast<size_t>(c.height)) << c.height;
    }
    // The task line counts every row, shown or not.
    EXPECT_TRUE(got[1].starts_with("Tasks: 40 total")) << got[1];
  }
}

TEST_F(TopScreenTest, ProcessLines) {
  struct Row {
    std::string what;
    TopRow row;
    bool commandLines;
    TopMemoryUnit unit;
    std::string want;
  };
  // Takes a generic lambda so that a table entry can state just the fields in which it differs
  // from row(1).
  auto with = [](auto change) {
    TopRow r = row(1);
    change(r);
    return r;
  };
  // USER is cut to 8 code points, not bytes: "jürgenmü" takes ten bytes. A number wider than its
  // column is never cut; the nine-digit PID moves the rest of its line two places to the right.
  const Row rows[] = {
      {"plain", row(1), false, kTopKiB,
       "      1 root      20   0  172032  12288   8192 S   0.0   0.6   1:01.23 init"},
      {"command line", row(1), true, kTopKiB,
       "      1 root      20   0  172032  12288   8192 S   0.0   0.6   1:01.23 /sbin/init splash"},
      {"MiB", row(1), false, kTopMiB,
       "      1 root      20   0  168.0m  12.0m   8.0m S   0.0   0.6   1:01.23 init"},
      {"long user, rt, empty state", with([](TopRow& r) {
         r.process.user = "abcdefghijkl";
         r.process.priority = -100;
         r.process.nice = -20;
         r.process.state = "";
         r.cpu = 200;
         // 3600 seconds: TIME+ has no hours and keeps counting minutes, so this shows as 60:00.00.
         r.ticks = 360000;
       }),
       false, kTopKiB,
       "      1 abcdefgh  rt -20  172032  12288   8192 ? 200.0   0.6  60:00.00 init"},
      {"multibyte user", with([](TopRow& r) { r.process.user = "jürgenmüller"; }), false, kTopKiB,
       "      1 jürgenmü  20   0  172032  12288   8192 S   0.0   0.6   1:01.23 init"},
      {"controls in the name", with([](TopRow& r) { r.process.comm = "a\tb\x1b[2J\x7f\xffz"; }),
       false, kTopKiB,
       "      1 root      20   0  172032  12288   8192 S   0.0   0.6   1:01.23 "
       "a?b?[2J?\xef\xbf\xbdz"},
      {"wide values push right", with([](TopRow& r) { r.process.pid = 123456789; }), false, kTopKiB,
       "123456789 root      20   0  172032  12288   8192 S   0.0   0.6   1:01.23 init"},
  };
  for (const Row& c : rows) {
    TopOptions o = topDefaults();
    o.commandLines = c.commandLines;
    o.taskUnit = c.unit;
    EXPECT_EQ(topProcessLine(c.row, o), c.want) << c.what;
  }
}

TEST_F(TopScreenTest, Values) {
  struct Row {
    std::string got, want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Memory in KiB is rounded down, so 1023 bytes give "0". An uptime of 1e300 would not fit an
  // int64_t and must read the same as 9.2e18, which is just below 2^63. The clip case with
  // "\xff\xfe" counts each invalid byte as one code point and leaves it unchanged; its literal is
  // split because "ab" would otherwise be read as more hex digits of "\xfe".
  const Row rows[] = {
      {topCPUTimeString(360000), "60:00.00"},
      {topCPUTimeString(6123), "1:01.23"},
      {topCPUTimeString(0), "0:00.00"},
      {topCPUTimeString(99), "0:00.99"},
      {topFormatUptime(90061), "1 day,  1:01"},
      {topFormatUptime(3600), "1:00"},
      {topFormatUptime(200000), "2 days,  7:33"},
      {topFormatUptime(59.99), "0:00"},
      {topFormatUptime(-1), "?"},
      {topFormatUptime(nan), "?"},
      {topFormatUptime(inf), "?"},
      {topFormatUptime(1e300), topFormatUptime(9.2e18)},
      {topPriority(-100), "rt"},
      {topPriority(-1), "rt"},
      {topPriority(0), "0"},
      {topPriority(39), "39"},
      {topSummaryMemory(1536 * 1024 + 1023, kTopKiB), "1536"},
      {topSummaryMemory(1572864, kTopMiB), "1.5"},
      {topSummaryMemory(1023, kTopKiB), "0"},
      {topTaskMemory(1572864, kTopMiB), "1.5m"},
      {topTaskMemory(3ull << 40, kTopTiB), "3.0t"},
      {topTaskMemory(2048, kTopKiB), "2"},
      {topSafeText("a\tb"), "a?b"},
      {topSafeText("\x1b[31m"), "?[31m"},
      {topSafeText("\x7f\x01\x1f "), "??? "},
      {topSafeText("\xff\xc3"), "\xef\xbf\xbd\xef\xbf\xbd"},
      {topSafeText("über ☃"), "über ☃"},
      {topClipLine("héllo wörld", 4), "héll"},
      {topClipLine("abc", 3), "abc"},
      {topClipLine("abc", 0), "abc"},
      {topClipLine("abc", -5), "abc"},
      {topClipLine("\xff\xfe"
                   "ab",
                   3),
       "\xff\xfe"
       "a"},
      {topTerminalScreen("a\nb\n", 3), "\x1b[H\x1b[2Ja\r\nb\r\n"},
      {topTerminalScreen("a\nb\n", 2), "\x1b[H\x1b[2Ja\r\nb"},
      {topTerminalScreen("a\nb\nc\n", 2), "\x1b[H\x1b[2Ja\r\nb\r\nc"},
      {topTerminalScreen("a\nb\n", 0), "\x1b[H\x1b[2Ja\r\nb\r\n"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

TEST_F(TopScreenTest, ClipsEveryLine) {
  TopReport r = fixedReport();
  // Two bytes per letter, so a cut by bytes would differ from a cut by code points. COMMAND starts
  // at column 72, which puts the cut for width 75 inside this name, after four letters.
  r.rows[0].process.comm = "ααααααααααααααααααααααααααααααααααααααααααααααααα";
  TopOptions o = topDefaults();
  o.perCPU = true;
  std::string message(60, 'm');
  for (int64_t width : {1, 40, 75}) {
    for (const std::string& line : lines(formatTopDisplay(width, 0, message, r, o)))
      EXPECT_LE(runeCount(line), static_cast<size_t>(width)) << line;
  }
}

TEST_F(TopScreenTest, OutputWidth) {
  struct Row {
    int64_t width;
    bool widthGiven;
    const char* columns;  // nullptr: unset
    int64_t terminal;
    int64_t want;
  };
  // COLUMNS counts only with widthGiven set and no number: the same "50" gives 50 in the third
  // entry and the terminal's 100 in the fourth. "513", "0", "+5", "5x" and the empty text are not
  // accepted and fall back to the terminal.
  const Row rows[] = {
      {40, false, "50", 100, 40},   {40, true, "50", 100, 40},   {0, true, "50", 100, 50},
      {0, false, "50", 100, 100},   {0, true, "512", 0, 512},    {0, true, "513", 100, 100},
      {0, true, "0", 100, 100},     {0, true, "+5", 100, 100},   {0, true, "5x", 100, 100},
      {0, true, "", 100, 100},      {0, true, nullptr, 0, 512},  {0, false, nullptr, 1000, 512},
      {0, false, nullptr, -1, 512}, {0, false, nullptr, 80, 80},
  };
  for (const Row& c : rows) {
    if (c.columns != nullptr)
      setenv("COLUMNS", c.columns, 1);
    else
      unsetenv("COLUMNS");
    TopOptions o = topDefaults();
    o.width = c.width;
    o.widthGiven = c.widthGiven;
    EXPECT_EQ(topOutputWidth(c.terminal, o), c.want)
        << c.width << " " << c.widthGiven << " " << (c.columns ? c.columns : "unset") << " "
        << c.terminal;
  }
  // The environment belongs to the whole process, so the last value must not reach tests that run
  // later.
  unsetenv("COLUMNS");
}

}  // namespace
}  // namespace kez
