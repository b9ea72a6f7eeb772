/*
 * Checks free from the inside out: first the scaling of a single number, then the report built
 * from counters in memory, then option parsing, and last the whole command. The report tests need
 * no files, so they can use counters no real machine would show. The command tests compare
 * messages and exit status, and read the real /proc/meminfo for the one figure they can predict. A
 * made-up meminfo covers the path from file to finished text.
 */
#include <fstream>
#include <sstream>

#include "process/signal_tools.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

constexpr uint64_t kKi = 1024, kGi = kKi * kKi * kKi;

// The rows sit on both sides of each change of format: 1023 to 1024 bytes moves to the next unit,
// and 10 GiB less one byte to 10 GiB drops the decimal. The largest 64-bit value shows that
// scaling stops at Ei.
TEST(ScaleMemory, Units) {
  const std::pair<uint64_t, std::string_view> rows[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0Ki"},
      {kGi + kGi / 2, "1.5Gi"},
      {10 * kGi - 1, "10.0Gi"},
      {10 * kGi, "10Gi"},
      {15 * kGi, "15Gi"},
      {1023 * kKi * kKi, "1023Mi"},
      {8 * kGi + kGi * 6 / 10, "8.6Gi"},
      {UINT64_MAX, "15Ei"},
  };
  for (const auto& [bytes, text] : rows) EXPECT_EQ(scaleMemory(bytes), text) << bytes;
}

// Each row gives the counters, the options and the cells expected after the two labels. In the
// first, used is 16384 - 8000 = 8384 MiB; in the second, which has no MemAvailable, it is 16384 -
// 1000 - 600 = 14784 MiB. In the row with the largest 64-bit value, the buff/cache sum stays at
// that value, and its 20 digits overrun the 12-column cell without being cut.
TEST(FreeReport, ValuesAndUnits) {
  const std::string heading =
      "               total        used        free      shared  buff/cache   available\n";
  const struct {
    MemoryCounters counters;
    FreeOptions options;
    std::string mem, swap;
  } rows[] = {
      // used is total less available ...
      {{{"MemTotal", 16777216 * kKi},
        {"MemFree", 1000 * kKi * kKi},
        {"MemAvailable", 8000 * kKi * kKi},
        {"Buffers", 100 * kKi * kKi},
        {"Cached", 200 * kKi * kKi},
        {"SReclaimable", 300 * kKi * kKi},
        {"Shmem", 5 * kKi * kKi},
        {"SwapTotal", 2048 * kKi * kKi},
        {"SwapFree", 2000 * kKi * kKi}},
       {false, kKi * kKi},
       "       16384        8384        1000           5         600        8000",
       "        2048          48        2000"},
      // ... and without MemAvailable total less free and buff/cache.
      {{{"MemTotal", 16777216 * kKi},
        {"MemFree", 1000 * kKi * kKi},
        {"Buffers", 100 * kKi * kKi},
        {"Cached", 200 * kKi * kKi},
        {"SReclaimable", 300 * kKi * kKi}},
       {false, kKi * kKi},
       "       16384       14784        1000           0         600           0",
       "           0           0           0"},
      // Nothing left to count is 0, in any unit; integer division truncates.
      {{{"MemTotal", 3000}, {"MemFree", 2000}, {"Cached", 1000}, {"MemAvailable", 3000}},
       {false, kKi},
       "           2           0           1           0           0           2",
       "           0           0           0"},
      {{{"MemTotal", 3000}, {"MemFree", 2000}, {"Cached", 1000}},
       {false, 1},
       "        3000           0        2000           0        1000           0",
       "           0           0           0"},
      {{},
       {false, kGi},
       "           0           0           0           0           0           0",
       "           0           0           0"},
      // Counters that cannot be real neither wrap nor go below 0.
      {{{"MemTotal", 100},
        {"Buffers", UINT64_MAX},
        {"Cached", 5},
        {"SwapTotal", 1},
        {"SwapFree", 7}},
       {false, 1},
       "         100           0           0           018446744073709551615           0",
       "           1           0           7"},
      {{{"MemTotal", 16 * kGi}, {"MemAvailable", 8 * kGi + kGi * 6 / 10}, {"SwapFree", 512}},
       {true, kKi},
       "        16Gi       7.4Gi          0B          0B          0B       8.6Gi",
       "          0B          0B        512B"},
  };
  for (const auto& r : rows) {
    // The labels are padded to 8 columns here, so the rows hold only number cells. The Mem cells
    // are printed on failure to tell which row it was.
    EXPECT_EQ(freeReport(r.counters, r.options),
              heading + "Mem:    " + r.mem + "\nSwap:   " + r.swap + "\n")
        << r.mem;
  }
}

// An empty command line gives KiB, and "-h" between two units changes neither. A "--" with nothing
// after it is accepted.
TEST(FreeOptions, LastUnitWins) {
  const std::pair<Args, uint64_t> rows[] = {
      {{}, kKi},           {{"-b"}, 1},
      {{"-m", "-g"}, kGi}, {{"-g", "-h", "-k"}, kKi},
      {{"-m"}, kKi * kKi}, {{"-m", "--"}, kKi * kKi},
  };
  for (const auto& [args, unit] : rows) {
    Result<FreeOptions> o = parseFreeOptions(args);
    // ASSERT rather than EXPECT, because the value means nothing if parsing failed.
    ASSERT_TRUE(o.ok()) << o.err.str();
    EXPECT_EQ(o.value.unit, unit) << testing::PrintToString(args);
  }
  EXPECT_TRUE(parseFreeOptions({"--human"}).value.human);
}

class FreeTest : public CliTest {};

CLI_TEST_F(FreeTest, Cli) {
  // The "-m" after "--" is refused although it is a valid option before it, because there it is an
  // operand. In the row with an empty word and "-x", the first bad word is the one named.
  checkCases({
      {{"free", "-x"}, "", "", "free: invalid option \"-x\"\n", 1},
      {{"free", "-m", "-mk"}, "", "", "free: invalid option \"-mk\"\n", 1},
      {{"free", "-h", "--", "-m"}, "", "", "free: invalid option \"-m\"\n", 1},
      {{"free", "", "-x"}, "", "", "free: invalid option \"\"\n", 1},
      {{"free", ""}, "", "", "free: invalid option \"\"\n", 1},
  });
  // The machine's counters: the byte total is MemTotal as the file says.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  // Relies on MemTotal being the first line of the file; the key keeps its colon, as extraction
  // stops only at white space.
  meminfo >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  RunResult r = kez({"free", "-b"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "               total        used        free      shared  buff/cache   available\n");
  // Skips the heading, so that the next two extractions yield the row's label and its first cell.
  std::istringstream mem(r.out.substr(r.out.find('\n') + 1));
  std::string label;
  uint64_t total = 0;
  mem >> label >> total;
  EXPECT_EQ(label, "Mem:");
  // Only the total is compared, as the other counters may change between the two reads. The file
  // counts in units of 1024 bytes, and "-b" prints bytes.
  EXPECT_EQ(total, kb * 1024) << r;

  r = test::runToFull(dir(), {"free"});
  EXPECT_EQ(r.status, 1) << r;
  // rfind from position 0 tests for a prefix, leaving the system's own wording after it unchecked.
  EXPECT_EQ(r.err.rfind("free: write error: ", 0), 0u) << r;
}

// free over a meminfo of the test's own, read from a directory standing for
// /proc.
CLI_TEST_F(FreeTest, FakeMeminfo) {
  // The directory exists but is still empty, so the failure comes from opening meminfo, and the
  // message names the full path.
  makeDir("fake");
  Result<std::string> r = freeText({}, path("fake"));
  EXPECT_EQ(r.err.str(), "open " + path("fake") + "/meminfo: no such file or directory");

  // MemAvailable is left out to force the other way of computing used: 16384 - 1000 - 4 = 15380
  // MiB. The last line has no counter in it and must not make the read fail.
  writeFile("fake/meminfo",
            "MemTotal:       16777216 kB\nMemFree:         1024000 kB\nBuffers: 1024 kB\n"
            "Cached: 2048 kB\nSReclaimable: 1024 kB\nSwapTotal: 0 kB\nnot a line\n");
  r = freeText({.unit = 1024 * 1024}, path("fake"));
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_EQ(r.value,
            "               total        used        free      shared  buff/cache   available\n"
            "Mem:           16384       15380        1000           0           4           0\n"
            "Swap:              0           0           0\n");
}

}  // namespace
}  // namespace kez
