// Fuzz target for top's readers of outside input: the CPU lines of
// /proc/stat, a thread's stat file, the utmp records and the command line.
// A hostile or damaged input must never crash, hang or read out of bounds,
// and
//   - a stat text is either refused with one of its two errors or has a
//     "cpu" line, and its percentages lie between 0 and 100 and add up to
//     0 or about 100;
//   - a thread stat text is refused with one of its two errors or gives a
//     name that stands in the text between "(" and ") ";
//   - the utmp count never exceeds the number of whole records;
//   - a command line is refused, or gives a width of 0 to 512 and a delay
//     that is not negative.
//
// Input: the texts of /proc/stat, the thread's stat and the command line
// (words separated by 0x01 bytes), each ended by a NUL byte; the rest is
// the utmp content.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/top_files_fuzz && ./build-fuzz/top_files_fuzz \
//     -max_total_time=300 build-fuzz/corpus/top_files_fuzz fuzz/corpus/top_files_fuzz
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "process/top_options.h"
#include "process/top_sample.h"

namespace {

void checkUsage(const kez::TopCPUUsage& u) {
  double sum = 0;
  for (double v : {u.user, u.nice, u.system, u.idle, u.iowait, u.irq, u.softirq, u.steal}) {
    KEZ_FUZZ_CHECK(v >= 0 && v <= 100 + 1e-9);
    sum += v;
  }
  KEZ_FUZZ_CHECK(sum == 0 || std::fabs(sum - 100) < 1e-6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  kez::fuzz::Cursor in(data, size);
  std::string_view stat = in.part(), thread = in.part(), line = in.part();
  std::string_view utmp = in.rest();

  kez::Result<kez::TopCPUStats> cpu = kez::parseTopCPUStats(stat);
  if (!cpu.ok()) {
    std::string text = cpu.err.str();
    KEZ_FUZZ_CHECK(text == "invalid /proc/stat CPU data" ||
                   text == "invalid /proc/stat CPU counter");
  } else {
    KEZ_FUZZ_CHECK(stat.find("cpu") != std::string_view::npos);
    checkUsage(kez::topCPUPercentages(cpu.value.all, false, {}));
    for (const kez::TopCPUTime& core : cpu.value.cores) {
      checkUsage(kez::topCPUPercentages(core, true, cpu.value.all));
      checkUsage(kez::topCPUPercentages(cpu.value.all, true, core));
    }
  }

  kez::ProcessInfo p;
  kez::Error e = kez::applyTopThreadStat(thread, &p);
  if (e) {
    std::string text = e.str();
    KEZ_FUZZ_CHECK(text == "invalid task stat data" || text == "short task stat data");
  } else {
    KEZ_FUZZ_CHECK(thread.find("(" + p.comm + ") ") != std::string_view::npos);
  }

  KEZ_FUZZ_CHECK(kez::countTopUtmpEntries(utmp) >= 0);
  KEZ_FUZZ_CHECK(static_cast<size_t>(kez::countTopUtmpEntries(utmp)) <= utmp.size() / 384);

  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\x01') {
      args.emplace_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (line.empty()) args.clear();
  // A missing account file: user names are refused, numbers taken.
  kez::Result<kez::TopOptions> o = kez::parseTopOptions(args, 1, "/nonexistent/passwd");
  if (o.ok()) {
    KEZ_FUZZ_CHECK(o.value.width >= 0 && o.value.width <= 512);
    KEZ_FUZZ_CHECK(o.value.delay >= 0);
    KEZ_FUZZ_CHECK(o.value.iterations >= 0);
    KEZ_FUZZ_CHECK(!(o.value.pidsGiven && o.value.user));
  } else {
    KEZ_FUZZ_CHECK(!o.err.str().empty());
  }
  return 0;
}
