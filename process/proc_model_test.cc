/*
 * Checks how the texts under a proc directory become process records and memory counters, and how
 * device numbers, process ID lists and signal names are read. The fixture writes a small proc tree
 * of its own and hands its root to the readers, so the expected values come from the files a test
 * wrote and not from the machine's processes. Parsers are also called directly where a test needs
 * a malformed text, a failing reader or no files. User names still come from the machine's
 * accounts, and the device node test needs root.
 */
#include "process/proc_model.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frame/quote.h"
#include "process/signal_names.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

// A stat line of process PID named NAME: every field after the name is its
// own number (stat 3 is the state S), so that a test can see which field
// went where.
std::string statLine(int pid, std::string_view name, int fields = 22) {
  std::string s = std::to_string(pid);
  s.append(" (").append(name).append(") S");
  // With the default 22 the numbers run from 4 to 24, so together with S there are 22 fields after
  // the name. With 21 they stop at 23 and stat 24, the resident page count, is missing.
  for (int n = 4; n < fields + 3; ++n) s.append(" ").append(std::to_string(n));
  s.push_back('\n');
  return s;
}

// An empty text means that the file is not created, so a test leaves out statm, status or cmdline
// by passing nothing. The stat file is written even when its text is empty.
class ProcModelTest : public CliTest {
 protected:
  // A process directory under proc/.
  void process(int pid, std::string_view stat, std::string_view statm = {},
               std::string_view status = {}, std::string_view cmdline = {}) {
    std::string d = "proc/" + std::to_string(pid);
    makeDir(d);
    writeFile(d + "/stat", stat);
    if (!statm.empty()) writeFile(d + "/statm", statm);
    if (!status.empty()) writeFile(d + "/status", status);
    if (!cmdline.empty()) writeFile(d + "/cmdline", cmdline);
  }
  std::string root() { return path("proc"); }
  void SetUp() override {
    CliTest::SetUp();
    makeDir("proc");
  }
};

CLI_TEST_F(ProcModelTest, ReadsEveryFieldFromItsFile) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The second and third statm numbers are page counts. The command line needs its explicit length
  // of 9 because it holds zero bytes, and its literal is split because "\010" would be read as one
  // octal escape.
  process(7, statLine(7, "x"), "100 3 2 0 0 0 0\n",
          "Name:\tx\nUid:\t4000011\t4000012\t4000013\t4000014\nVmLck:\t       4 kB\n",
          std::string("sleep\0"
                      "10\0",
                      9));
  Result<ProcessInfo> r = readProcess(7, root());
  ASSERT_TRUE(r.ok()) << r.err.str();
  const ProcessInfo& p = r.value;
  EXPECT_EQ(p.pid, 7);
  EXPECT_EQ(p.comm, "x");
  EXPECT_EQ(p.state, "S");
  EXPECT_EQ(p.ppid, 4);
  EXPECT_EQ(p.pgrp, 5);
  EXPECT_EQ(p.session, 6);
  EXPECT_EQ(p.tty, 7);
  EXPECT_EQ(p.tpgid, 8);
  EXPECT_EQ(p.utime, 14u);
  EXPECT_EQ(p.stime, 15u);
  EXPECT_EQ(p.cutime, 16u);
  EXPECT_EQ(p.cstime, 17u);
  EXPECT_EQ(p.priority, 18);
  EXPECT_EQ(p.nice, 19);
  EXPECT_EQ(p.threads, 20);
  EXPECT_EQ(p.startTicks, 22u);
  EXPECT_EQ(p.vsz, 23u);
  EXPECT_EQ(p.rss, 3 * page);  // statm wins over stat 24
  EXPECT_EQ(p.shared, 2 * page);
  // The four Uid numbers are the real, effective, saved and file system IDs in that order. The
  // plain uid is the second, and the user name follows from it.
  EXPECT_EQ(p.realUID, 4000011u);
  EXPECT_EQ(p.uid, 4000012u);
  EXPECT_EQ(p.savedUID, 4000013u);
  EXPECT_EQ(p.fsUID, 4000014u);
  EXPECT_EQ(p.user, "4000012");  // no account has it
  EXPECT_TRUE(p.locked);
  EXPECT_EQ(p.args, "sleep 10");
}

CLI_TEST_F(ProcModelTest, OptionalFilesAndUnparsableFields) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // No statm, status or cmdline: rss from stat 24, ids 0 (root's name),
  // the name in brackets. The name holds ") " itself.
  process(3, "3 (a) b) R 1 x 1 0 -1 0 0 0 0 0 -5 9 0 0 20 -3 1 0 77 4096000 100\n");
  Result<ProcessInfo> r = readProcess(3, root());
  ASSERT_TRUE(r.ok()) << r.err.str();
  // The name runs to the last ") " of the line. Stopping at the first would give the name "a" and
  // shift every later field.
  EXPECT_EQ(r.value.comm, "a) b");
  EXPECT_EQ(r.value.pgrp, 0);    // "x"
  EXPECT_EQ(r.value.utime, 0u);  // "-5" is no unsigned number
  EXPECT_EQ(r.value.stime, 9u);
  EXPECT_EQ(r.value.nice, -3);
  EXPECT_EQ(r.value.rss, 100 * page);
  EXPECT_EQ(r.value.uid, 0u);
  EXPECT_EQ(r.value.user, "root");
  EXPECT_FALSE(r.value.locked);
  EXPECT_EQ(r.value.args, "[a) b]");

  // A statm without a usable second field leaves stat's count; later
  // status lines win, fields that do not parse keep what was there.
  process(4, statLine(4, "k"), "1 x 5\n", "Uid: 1 2 3 4\nVmLck: 0 kB\nUid:\t9 y\nVmLck: 3\n",
          std::string(" \0\0 \n", 5));
  r = readProcess(4, root());
  ASSERT_TRUE(r.ok()) << r.err.str();
  // Each file falls back field by field: the "x" in statm leaves 24 pages from stat, while the 5
  // after it still counts as shared.
  EXPECT_EQ(r.value.rss, 24 * page);
  EXPECT_EQ(r.value.shared, 5 * page);
  // The second Uid line replaces the real ID by 9. Its "y" does not parse and the rest is absent,
  // so 2 and 4 stay from the first line.
  EXPECT_EQ(r.value.realUID, 9u);
  EXPECT_EQ(r.value.uid, 2u);
  EXPECT_EQ(r.value.fsUID, 4u);
  EXPECT_TRUE(r.value.locked);
  // The command line holds only spaces, zero bytes and a newline, which counts as no arguments, so
  // the bracketed name is used.
  EXPECT_EQ(r.value.args, "[k]");
}

CLI_TEST_F(ProcModelTest, BadStatTexts) {
  const struct {
    std::string stat, err;
  } rows[] = {
      {statLine(5, "x", 21), "short stat data"},
      {"5 x) S 1 2 3", "invalid stat data"},
      {"5 ) (x S 1 2 3", "invalid stat data"},
      {"5 (x)S 1 2 3", "invalid stat data"},
      {"", "invalid stat data"},
  };
  for (const auto& row : rows) {
    ProcessInfo p;
    EXPECT_EQ(parseProcStat(row.stat, 4096, &p).str(), row.err) << quote(row.stat);
  }
  // The rows above went straight to the parser, so no directory for process 5 exists here and the
  // open itself fails.
  Result<ProcessInfo> r = readProcess(5, root());
  EXPECT_EQ(r.err.str(), "open " + root() + "/5/stat: no such file or directory");
}

CLI_TEST_F(ProcModelTest, TableInPidOrderWithoutUnreadableOnes) {
  // The IDs are created out of order and include 10, so sorting the directory names as text (1,
  // 10, 2, 9) would fail the expectation below.
  for (int pid : {10, 2, 9, 1}) {
    std::string name = "p";
    name += std::to_string(pid);
    process(pid, statLine(pid, name));
  }
  process(6, statLine(6, "short", 21));  // dropped silently
  makeDir("proc/8");                     // ended meanwhile: no files
  makeDir("proc/self");
  makeDir("proc/sys");
  // A lenient number parse would take this for process 1, which must appear once.
  makeDir("proc/+1");
  writeFile("proc/12x", "");
  auto pids = [](const std::vector<ProcessInfo>& list) {
    std::vector<int64_t> out;
    for (const ProcessInfo& p : list) out.push_back(p.pid);
    return out;
  };
  Result<std::vector<ProcessInfo>> all = readProcesses({}, root());
  ASSERT_TRUE(all.ok()) << all.err.str();
  EXPECT_EQ(pids(all.value), (std::vector<int64_t>{1, 2, 9, 10}));
  // A list of IDs restricts the table to those, and 99999, which has no directory, is left out.
  // The empty list above means all processes.
  Result<std::vector<ProcessInfo>> some = readProcesses({1, 99999, 10}, root());
  EXPECT_EQ(pids(some.value), (std::vector<int64_t>{1, 10}));
  EXPECT_EQ(some.value[1].comm, "p10");
  Result<std::vector<ProcessInfo>> none = readProcesses({}, path("missing"));
  EXPECT_EQ(none.err.str(), "open " + path("missing") + ": no such file or directory");
  EXPECT_TRUE(none.value.empty());
}

// The low byte is the minor and the next bits the major. For 1279 that is major 4, minor 255, and
// serial lines start at minor 64, giving ttyS191. For 35075 it is major 137, minor 3, and each
// major after 136 adds 256 terminals, giving pts/259.
TEST(TtyName, DecodedDevices) {
  const struct {
    int64_t device;
    std::string name;
  } rows[] = {
      {0, "?"},
      {1025, "tty1"},
      {1088, "ttyS0"},
      {1281, "console"},
      {34817, "pts/1"},
      {35075, "pts/259"},
      {1024, "tty0"},
      {1279, "ttyS191"},
      {36863, "pts/2047"},
      // Minor bits above the first eight sit at bits 20 and up.
      {(1 << 20) | 34816, "pts/256"},
  };
  for (const auto& r : rows) EXPECT_EQ(ttyName(r.device), r.name) << r.device;
}

CLI_TEST_F(ProcModelTest, TerminalNamesUnderDev) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
  makeDir("dev/pts");
  auto node = [&](std::string_view rel, unsigned major, unsigned minor) {
    ASSERT_EQ(mknod(path(rel).c_str(), S_IFCHR | 0600, makedev(major, minor)), 0) << rel;
  };
  // The first node is made outside the helper because even root may be refused here, which should
  // skip the test and not fail it. It is also made before dev/a, so b can win by name order but
  // not by having been created last.
  if (mknod(path("dev/b").c_str(), S_IFCHR | 0600, makedev(200, 1)) != 0)
    GTEST_SKIP() << "the machine refuses device nodes: " << strerror(errno);
  node("dev/a", 200, 1);      // sorts first: b wins
  node("dev/pts/7", 201, 2);  // pts wins over /dev
  node("dev/ttyX", 201, 2);
  // Both numbers exceed eight bits, so this covers the split layout of large device numbers.
  node("dev/big", 300, 70000);
  // If the link were followed, its name would sort after b and replace it.
  ASSERT_EQ(symlink("b", path("dev/link").c_str()), 0);  // links are not followed
  writeFile("dev/file", "");
  std::map<uint64_t, std::string> want = {
      {makedev(200, 1), "b"}, {makedev(201, 2), "pts/7"}, {makedev(300, 70000), "big"}};
  EXPECT_EQ(readTTYDevices(path("dev")), want);
  EXPECT_TRUE(readTTYDevices(path("missing")).empty());
}

CLI_TEST_F(ProcModelTest, MemoryCounters) {
  writeFile("proc/meminfo",
            "MemTotal:       16314628 kB\nHugePages_Total:       5\nBad: x kB\nAlone:\n"
            "MemTotal: 1 kB\nNoColon 2\n  Lead:\t3 kB\n");
  Result<MemoryCounters> r = readMeminfo(root());
  ASSERT_TRUE(r.ok()) << r.err.str();
  // Values are multiplied by 1024 whether or not a unit follows, so 5 huge pages become 5120. The
  // later MemTotal line replaces the first, and lines without a usable number are dropped.
  MemoryCounters want = {
      {"MemTotal", 1024}, {"HugePages_Total", 5120}, {"NoColon", 2048}, {"Lead", 3072}};
  EXPECT_EQ(r.value, want);
  r = readMeminfo(root() + "/none");
  EXPECT_EQ(r.err.str(), "open " + root() + "/none/meminfo: no such file or directory");

  // A read error, and a line beyond the reader's limit, end the reading
  // with the counters read before.
  test::PieceReader failing("MemTotal: 16314628 kB\nMemFree: 1", 7, EIO);
  r = parseMeminfo(failing);
  EXPECT_EQ(r.err.code(), EIO);
  // The unfinished "MemFree: 1" is not counted, since the error came before its line ended and the
  // number may be cut short.
  EXPECT_EQ(r.value, (MemoryCounters{{"MemTotal", 16706179072u}}));
  test::PieceReader longLine("A: 1\n" + std::string(kShortLineLimit, 'x') + "\nB: 2\n", 4096);
  r = parseMeminfo(longLine);
  EXPECT_EQ(r.err.str(), "line too long");
  // B is missing although its line is well formed: reading stops at the long line and does not
  // skip over it.
  EXPECT_EQ(r.value, (MemoryCounters{{"A", 1024}}));
}

TEST(PidList, PiecesAndFailures) {
  PidSet pids;
  EXPECT_TRUE(parsePIDList("1,2", &pids).ok());
  // A second call adds to the same set, so the repeated 2 merges, and a leading plus sign is
  // accepted.
  EXPECT_TRUE(parsePIDList("+3,2", &pids).ok());
  EXPECT_EQ(pids, (PidSet{1, 2, 3}));
  for (std::string_view bad : {"0", "1,", "", " 1", "x", "1,,2", "-4", "99999999999999999999"}) {
    PidSet s;
    EXPECT_EQ(parsePIDList(bad, &s).str(), "invalid pid") << quote(bad);
  }
  PidSet partial;
  EXPECT_FALSE(parsePIDList("5,x,6", &partial).ok());
  // Pieces before the bad one stay in the set even though the call fails, and 6 is never reached.
  EXPECT_EQ(partial, PidSet{5});
}

TEST(Signals, NamesAndNumbers) {
  const struct {
    std::string_view text;
    int number;  // -1: the error below
    std::string err;
  } rows[] = {
      {"term", 15, ""},
      {"sigterm", 15, ""},
      {"SIGTERM", 15, ""},
      {"15", 15, ""},
      {"+9", 9, ""},
      {"0", 0, ""},
      {"127", 127, ""},
      {"SIG7", 7, ""},
      {"Kill", 9, ""},
      {"128", -1, "unknown signal \"128\""},
      {"-9", -1, "unknown signal \"-9\""},
      {"sigbus", -1, "unknown signal \"BUS\""},
      {"SIG", -1, "unknown signal \"\""},
      {"sig term", -1, "unknown signal \" TERM\""},
      {"\xc3\xa9", -1, "unknown signal \"\xc3\x89\""},
  };
  // The prefix SIG is dropped and letters are raised before the look-up, and the error quotes that
  // result: "sigbus" is reported as "BUS". Raising letters reaches beyond ASCII, as the last row
  // shows.
  for (const auto& r : rows) {
    Result<int> got = parseSignal(r.text);
    if (r.number >= 0) {
      EXPECT_TRUE(got.ok()) << r.text << ": " << got.err.str();
      EXPECT_EQ(got.value, r.number) << r.text;
    } else {
      EXPECT_EQ(got.err.str(), r.err) << r.text;
    }
  }
  EXPECT_EQ(signalName(15), "TERM");
  // A number without a name in the table is given back as digits.
  EXPECT_EQ(signalName(7), "7");
  EXPECT_EQ(signalName(0), "0");
  // Every name goes there and back.
  for (const SignalNumber& s : signalNumbers) {
    // This holds only while the table has a single name for each number, so an alias added to it
    // would fail here.
    EXPECT_EQ(signalName(s.number), s.name);
    EXPECT_EQ(parseSignal(s.name).value, s.number);
  }
}

}  // namespace
}  // namespace kez
