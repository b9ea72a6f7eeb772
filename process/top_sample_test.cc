/*
 * Checks the sampler from its parsers up to whole samples. The plain tests hand text or structs
 * straight to a parser or a calculation and compare the numbers. The fixture tests build a small
 * proc tree on disk, point a TopSources at it and call the readers or a TopMonitor. Tests of CPU
 * shares rewrite the stat files and move a fake clock between samples, because a share depends on
 * both the ticks gained and the time passed. The order of those steps therefore matters: each
 * sample is compared with the last one that succeeded.
 */
#include "process/top_sample.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/fake_proc.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

// A stat line with the given state and user/system ticks; every other field
// after the name is its own number.
std::string statLine(int64_t pid, std::string_view name, std::string_view state, uint64_t utime,
                     uint64_t stime = 0) {
  std::string s = std::to_string(pid);
  s.append(" (").append(name).append(") ").append(state);
  // The PID, name and state are fields 1 to 3, so the numbering goes on from 4. Fields 14 and 15
  // are the user and system ticks, and 24 is the resident set size.
  for (int n = 4; n <= 24; ++n) {
    s.append(" ");
    if (n == 14)
      s.append(std::to_string(utime));
    else if (n == 15)
      s.append(std::to_string(stime));
    else
      s.append(std::to_string(n));
  }
  s.push_back('\n');
  return s;
}

// Builds one 384-byte utmp record with the type at offset 0, the id at 40 and the user at 44. Each
// replace swaps equal lengths, so the record keeps its size; an id over 4 bytes would run into the
// user field.
std::string utmpRecord(int16_t type, std::string_view id, std::string_view user) {
  std::string r(384, '\0');
  std::memcpy(r.data(), &type, 2);
  r.replace(40, id.size(), id);
  r.replace(44, user.size(), user);
  return r;
}

// Gives each test a quiet proc tree, a utmp path with no file behind it yet, and a clock that
// stands still until the test moves it.
class TopSampleTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("proc");
    test::writeQuietProc(path("proc"));
    sources_.procRoot = path("proc");
    sources_.utmpPaths = {path("utmp")};
    // The lambda holds this and reads now_ at each call, so a monitor with its own copy of
    // sources_ still sees later changes to now_. Both clocks get the same value.
    sources_.clock = [this] { return TopInstant{now_, now_}; };
  }
  // Calling this again for the same PID rewrites its stat file, which is how a test lets a process
  // gain ticks between two samples.
  void process(int64_t pid, std::string_view name, std::string_view state, uint64_t utime,
               std::string_view status = {}) {
    std::string d = "proc/" + std::to_string(pid);
    makeDir(d);
    writeFile(d + "/stat", statLine(pid, name, state, utime));
    writeFile(d + "/statm", "10 5 2 0 0 0 0\n");
    if (!status.empty()) writeFile(d + "/status", status);
  }
  std::vector<int64_t> pids(const TopReport& r) {
    std::vector<int64_t> out;
    for (const TopRow& row : r.rows) out.push_back(row.process.pid);
    return out;
  }

  TopSources sources_;
  int64_t now_ = 5'000'000'000;
};

TEST(TopCPUTest, ParsesStatText) {
  struct Row {
    std::string text, err;
    uint64_t idle, iowait, steal;
    size_t cores;
  };
  // Idle, iowait and steal are the 4th, 5th and 8th counters. Counters left out stay 0, those
  // after the eighth are ignored, and a later "cpu" line replaces an earlier one. A line such as
  // cpufreq adds no core.
  const Row rows[] = {
      {"intr 1 2\n", "invalid /proc/stat CPU data", 0, 0, 0, 0},
      {"cpu 1 2 x 4\n", "invalid /proc/stat CPU counter", 0, 0, 0, 0},
      {"cpu 1 2 3 4\n", "", 4, 0, 0, 0},
      {"cpu 1 2 3 4 5 6 7 8 9 10\ncpu0 1\ncpu1 2\ncpufreq 7\n", "", 4, 5, 8, 2},
      {"cpu\ncpu 1 1 1 9", "", 9, 0, 0, 0},
      {"cpu 1 1 1 1\ncpu 2 2 2 2\n", "", 2, 0, 0, 0},
      {"cpu -1\n", "invalid /proc/stat CPU counter", 0, 0, 0, 0},
      {"cpu 1\ncpu+3 1\ncpux 1\n", "", 0, 0, 0, 1},
  };
  for (const Row& r : rows) {
    Result<TopCPUStats> s = parseTopCPUStats(r.text);
    EXPECT_EQ(s.err.str(), r.err) << r.text;
    if (!s.ok()) continue;
    EXPECT_EQ(s.value.all.idle, r.idle) << r.text;
    EXPECT_EQ(s.value.all.iowait, r.iowait) << r.text;
    EXPECT_EQ(s.value.all.steal, r.steal) << r.text;
    EXPECT_EQ(s.value.cores.size(), r.cores) << r.text;
  }
}

TEST(TopCPUTest, Percentages) {
  // The counters of a add up to 100, so without a previous reading its shares equal its counters.
  // From a to b, user gains 10, system 10 and idle 80, again 100 in all.
  TopCPUTime a{10, 0, 30, 60, 0, 0, 0, 0};
  TopCPUTime b{20, 0, 40, 140, 0, 0, 0, 0};
  TopCPUUsage first = topCPUPercentages(a, false, {});
  EXPECT_DOUBLE_EQ(first.user, 10);
  EXPECT_DOUBLE_EQ(first.idle, 60);
  TopCPUUsage delta = topCPUPercentages(b, true, a);
  EXPECT_DOUBLE_EQ(delta.user, 10);
  EXPECT_DOUBLE_EQ(delta.idle, 80);
  // Counters whose sum passes 2^64 still share out to 100.
  TopCPUUsage huge = topCPUPercentages({1ull << 63, 0, 0, 1ull << 63, 0, 0, 0, 0}, false, {});
  // Twice 2^63 is 2^64, which wraps to 0 in 64 bits. A total taken that way would look like no
  // change and give 0 instead of 50.
  EXPECT_DOUBLE_EQ(huge.user, 50);
  EXPECT_DOUBLE_EQ(huge.idle, 50);
  TopCPUUsage same = topCPUPercentages(a, true, a);
  TopCPUTime back = b;
  // Idle falls from 60 to 1 while user and system still rise. One counter going backwards must
  // zero all eight shares, not just its own.
  back.idle = 1;
  TopCPUUsage backwards = topCPUPercentages(back, true, a);
  for (const TopCPUUsage& u : {same, backwards, topCPUPercentages({}, false, {})}) {
    for (double v : {u.user, u.nice, u.system, u.idle, u.iowait, u.irq, u.softirq, u.steal})
      EXPECT_EQ(v, 0.0);
  }
}

TEST(TopMemoryTest, FromMeminfo) {
  const uint64_t kMax = UINT64_MAX;
  struct Row {
    MemoryCounters in;
    uint64_t used, buffCache, swapUsed;
  };
  // Without MemAvailable, used is the total less free and buffCache: 1000 - 200 - 200 = 600. With
  // it, used is 1000 - 300 = 700. Differences that would go below zero stop at 0, and a buffCache
  // sum past 64 bits stops at the maximum.
  const Row rows[] = {
      {{{"MemTotal", 1000}, {"MemFree", 200}, {"Buffers", 100}, {"Cached", 100}}, 600, 200, 0},
      {{{"MemTotal", 1000}, {"MemAvailable", 300}}, 700, 0, 0},
      {{{"MemTotal", 100}, {"MemAvailable", 300}, {"MemFree", 50}, {"Cached", 60}}, 0, 60, 0},
      {{{"Buffers", kMax}, {"Cached", 5}, {"SReclaimable", kMax}}, 0, kMax, 0},
      {{{"SwapTotal", 100}, {"SwapFree", 40}}, 0, 0, 60},
      {{{"SwapTotal", 100}, {"SwapFree", 140}}, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    TopMemory m = topMemoryFromMeminfo(rows[i].in);
    EXPECT_EQ(m.used, rows[i].used) << "row " << i;
    EXPECT_EQ(m.buffCache, rows[i].buffCache) << "row " << i;
    EXPECT_EQ(m.swapUsed, rows[i].swapUsed) << "row " << i;
  }
}

CLI_TEST_F(TopSampleTest, CountsUtmpEntries) {
  // In utmp, type 7 marks a user process and 8 a dead one. Three records have type 7 and a user
  // name, yet the expected count is 2, so those two conditions alone are not enough. The last 100
  // bytes are too short for a record.
  std::string utmp = utmpRecord(7, "ts/1", "alice") + utmpRecord(8, "ts/2", "bob") +
                     utmpRecord(7, "2", "alice") + utmpRecord(7, "", "carol") +
                     utmpRecord(7, "3", "") + std::string(100, '\x07');
  writeFile("utmp", utmp);
  // A path that can't be read is passed over for the next one.
  EXPECT_EQ(topUserCount({path("missing"), path("utmp")}), 2);
  EXPECT_EQ(topUserCount({path("missing")}), 0);
}

CLI_TEST_F(TopSampleTest, SnapshotReadsEveryFile) {
  process(1, "init", "S", 5, "Uid:\t0\t0\t0\t0\n");
  writeFile("utmp", utmpRecord(7, "1", "root"));
  Result<TopSnapshot> s = readTopSnapshot(topDefaults(), sources_);
  ASSERT_TRUE(s.ok()) << s.err.str();
  EXPECT_EQ(s.value.uptime, 100.5);
  EXPECT_EQ(s.value.load[2], "0.30");
  EXPECT_EQ(s.value.users, 1);
  EXPECT_EQ(s.value.mem.used, 400u * 1024);
  EXPECT_EQ(s.value.cpu.cores.size(), 1u);
  EXPECT_EQ(s.value.at.wallNs, now_);
  ASSERT_EQ(s.value.processes.size(), 1u);

  // The decorations fail quietly; the essentials do not.
  std::remove(path("proc/loadavg").c_str());
  writeFile("proc/loadavg", "0.5\n");
  std::remove(path("proc/meminfo").c_str());
  s = readTopSnapshot(topDefaults(), sources_);
  ASSERT_TRUE(s.ok()) << s.err.str();
  EXPECT_EQ(s.value.load[0], "0.5");
  EXPECT_EQ(s.value.load[1], "?");
  EXPECT_EQ(s.value.mem.total, 0u);
  TopMonitor m(topDefaults(), sources_);
  Result<TopReport> r = m.sample();
  ASSERT_TRUE(r.ok());
  // The total is 0 without meminfo, so the share must come out as 0 rather than as a division by
  // zero.
  EXPECT_EQ(r.value.rows.at(0).memory, 0.0);

  for (std::string_view bad : {"", "x 1", "-1 2"}) {
    writeFile("proc/uptime", bad);
    EXPECT_EQ(readTopSnapshot(topDefaults(), sources_).err.str(), "invalid /proc/uptime") << bad;
  }
  std::remove(path("proc/uptime").c_str());
  EXPECT_NE(readTopSnapshot(topDefaults(), sources_).err.str().find("uptime"), std::string::npos);
}

CLI_TEST_F(TopSampleTest, CPUSharesFromTicks) {
  process(10, "busy", "S", 1000);
  process(11, "more", "S", 1000);
  process(12, "idle", "S", 7);
  process(13, "run", "R", 7);
  TopOptions o = topDefaults();
  // On the first sample every share is 0, so hiding idle rows at that point would empty most of
  // the list.
  o.hideIdle = true;
  TopMonitor m(o, sources_);
  Result<TopReport> r = m.sample();
  ASSERT_TRUE(r.ok()) << r.err.str();
  // The first sample keeps every row, all at 0, in PID order.
  EXPECT_EQ(pids(r.value), (std::vector<int64_t>{10, 11, 12, 13}));
  EXPECT_DOUBLE_EQ(r.value.usage.idle, 80);

  // PID 10 gains 150 ticks and PID 11 gains 450 in 1.5 seconds. At 100 ticks a second that is 1.5
  // and 4.5 seconds of CPU time, or 100 and 300 percent.
  process(10, "busy", "S", 1150);
  process(11, "more", "S", 1450);
  now_ += 1'500'000'000;
  r = m.sample();
  ASSERT_TRUE(r.ok()) << r.err.str();
  // PID 12 gained nothing and is hidden; 13 gained nothing either but stays because its state is
  // R.
  ASSERT_EQ(pids(r.value), (std::vector<int64_t>{11, 10, 13}));
  EXPECT_DOUBLE_EQ(r.value.rows[0].cpu, 300.0);
  EXPECT_DOUBLE_EQ(r.value.rows[1].cpu, 100.0);
  EXPECT_EQ(r.value.rows[2].cpu, 0.0);
  EXPECT_EQ(r.value.usage.idle, 0.0);  // the counters did not move

  // A failed sample keeps the last good reading to compare with.
  std::rename(path("proc/stat").c_str(), path("stat.saved").c_str());
  EXPECT_FALSE(m.sample().ok());
  std::rename(path("stat.saved").c_str(), path("proc/stat").c_str());
  // Compared with the 1150 ticks of the last good sample, this is 100 ticks in one second. Had the
  // failure dropped that sample, the next would act as a first one and show four rows.
  process(10, "busy", "S", 1250);
  now_ += 1'000'000'000;
  r = m.sample();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.rows.size(), 2u);
  EXPECT_DOUBLE_EQ(r.value.rows[0].cpu, 100.0);

  m.resetCPUHistory();
  r = m.sample();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.rows.size(), 4u);
}

CLI_TEST_F(TopSampleTest, ThreadsAndUserFilter) {
  process(10, "main", "S", 1, "Uid:\t1000\t1000\t1000\t1000\n");
  // This directory gets no stat file, yet PID 10 is expected in the list, so its row doesn't
  // depend on its own task entry.
  makeDir("proc/10/task/10");
  makeDir("proc/10/task/11");
  makeDir("proc/10/task/junk");
  makeDir("proc/10/task/12");  // no stat: left out
  // The name holds a closing parenthesis itself, so the parser has to end it at the last one in
  // the line.
  writeFile("proc/10/task/11/stat", statLine(11, "worker) x", "R", 40));
  process(20, "solo", "S", 1);
  TopOptions o = topDefaults();
  o.threads = true;
  Result<std::vector<ProcessInfo>> ps = readTopProcesses(o, path("proc"));
  ASSERT_TRUE(ps.ok()) << ps.err.str();
  ASSERT_EQ(ps.value.size(), 3u);
  EXPECT_EQ(ps.value[0].comm, "main");
  EXPECT_EQ(ps.value[1].pid, 11);
  EXPECT_EQ(ps.value[1].comm, "worker) x");
  EXPECT_EQ(ps.value[1].state, "R");
  EXPECT_EQ(ps.value[1].utime, 40u);
  EXPECT_EQ(ps.value[1].uid, 1000u);
  EXPECT_EQ(ps.value[2].pid, 20);

  // The filter keeps two of the three rows. Thread 11 can match only through the uid copied from
  // its process, since it has no status file.
  o.user = std::make_shared<const TopUserFilter>(TopUserFilter{1000, false, false});
  ps = readTopProcesses(o, path("proc"));
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps.value.size(), 2u);

  ProcessInfo base;
  struct Row {
    std::string text, err;
  };
  const Row rows[] = {
      {"11 worker) R", "invalid task stat data"},
      {"11 ) w (x R", "invalid task stat data"},
      {"11 (w) R 1 2", "short task stat data"},
  };
  for (const Row& r : rows) {
    ProcessInfo p;
    EXPECT_EQ(applyTopThreadStat(r.text, &p).str(), r.err) << r.text;
  }
}

TEST(TopSortTest, OrdersRowsStably) {
  auto row = [](int64_t pid, std::string user, double cpu) {
    TopRow r;
    r.process.pid = pid;
    r.process.user = std::move(user);
    r.cpu = cpu;
    return r;
  };
  std::vector<TopRow> rows = {row(3, "alice", 1), row(1, "zed", NAN), row(2, "bob", 1),
                              row(4, "alice", 5)};
  TopOptions o = topDefaults();
  // Sorts rows in place and returns the PIDs. It captures by reference, so changes to o count at
  // the next call, which starts from the order the last one left.
  auto order = [&] {
    sortTopRows(rows, o);
    std::vector<int64_t> out;
    for (const TopRow& r : rows) out.push_back(r.process.pid);
    return out;
  };
  o.sortField = TopSortKey::kUser;
  EXPECT_EQ(order(), (std::vector<int64_t>{1, 2, 3, 4}));
  o.sortDescending = false;
  // Turning the direction round moves the users but not the tie: alice's PIDs stay 3 before 4.
  EXPECT_EQ(order(), (std::vector<int64_t>{3, 4, 2, 1}));
  o.sortField = TopSortKey::kCPU;
  // PID 3 stands before 2 with an equal share, so only the tie rule can put 2 first.
  rows = {row(3, "a", 1), row(2, "b", 1), row(4, "c", 5), row(1, "d", 0)};
  EXPECT_EQ(order(), (std::vector<int64_t>{1, 2, 3, 4}));
  o.sortDescending = true;
  EXPECT_EQ(order(), (std::vector<int64_t>{4, 2, 3, 1}));
  EXPECT_EQ(compareTopRows(TopSortKey::kCPU, row(1, "", NAN), row(2, "", 3)), 0);
}

}  // namespace
}  // namespace kez
