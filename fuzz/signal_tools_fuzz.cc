// Fuzz target for what kill, free, pgrep, pkill and pidof make of their
// outside input (argument words, a meminfo text, process records with a
// pattern), and for the option and duration readers of watch and timeout.
// Nothing may crash, hang or read out of bounds, and
//   - kill's options keep a signal from 0 to 127 and leave a tail of the
//     words as operands; pgrep's either give the last word as the pattern
//     or status 2;
//   - free's report is the heading and two lines whatever the counters,
//     with human sizes each cell within its column;
//   - scaleMemory ends in its unit;
//   - an exact selection is also a selection anywhere, and pidof counts a
//     process under its own name;
//   - watch's options give an interval of at least 0.1 seconds whose text
//     reads back to about the same count (or, at the very top of the
//     range, just beyond it), and a command; a duration of
//     timeout is never negative.
//
// Input: one byte of flags, the argument words (separated by 0x01 bytes),
// the meminfo text, the pattern, the name and the command line of a
// process, each ended by a NUL byte; the last 8 bytes of the input read as
// a byte count.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/signal_tools_fuzz && \
//     ./build-fuzz/signal_tools_fuzz -max_total_time=300 build-fuzz/corpus/signal_tools_fuzz \
//     fuzz/corpus/signal_tools_fuzz
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fixture.h"
#include "process/clock_runners.h"
#include "process/proc_model.h"
#include "process/signal_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view words = in.part(), meminfo = in.part(), pattern = in.part();
  std::string_view comm = in.part(), cmdline = in.part();

  kez::Args args;
  for (size_t start = 0; start <= words.size() && !words.empty();) {
    size_t end = std::min(words.find('\x01', start), words.size());
    args.emplace_back(words.substr(start, end - start));
    start = end + 1;
  }
  kez::Result<kez::KillOptions> kill = kez::parseKillOptions(args);
  if (kill.ok()) {
    KEZ_FUZZ_CHECK(kill.value.sig >= 0 && kill.value.sig <= 127);
    KEZ_FUZZ_CHECK(kill.value.operands.size() <= args.size());
    KEZ_FUZZ_CHECK(
        std::equal(kill.value.operands.rbegin(), kill.value.operands.rend(), args.rbegin()));
  }
  kez::Result<kez::MatchOptions> match = kez::parseMatchOptions(args, flags & 1);
  if (match.ok()) {
    KEZ_FUZZ_CHECK(!args.empty() && match.value.pattern == args.back());
    KEZ_FUZZ_CHECK(match.value.sig >= 0 && match.value.sig <= 127);
  }
  kez::Result<kez::FreeOptions> freeOptions = kez::parseFreeOptions(args);
  if (!freeOptions.ok()) freeOptions.value.human = flags & 2;

  kez::fuzz::PieceReader reader(meminfo, {});
  kez::Result<kez::MemoryCounters> counters = kez::parseMeminfo(reader);
  KEZ_FUZZ_CHECK(counters.ok());
  std::string report = kez::freeReport(counters.value, freeOptions.value);
  KEZ_FUZZ_CHECK(
      report.starts_with("               total        used        free      shared  buff/cache   "
                         "available\nMem:    "));
  KEZ_FUZZ_CHECK(std::count(report.begin(), report.end(), '\n') == 3 && report.back() == '\n');
  KEZ_FUZZ_CHECK(report.find("\nSwap:   ") != std::string::npos);
  if (freeOptions.value.human) KEZ_FUZZ_CHECK(report.size() == 81 + 81 + 45);

  uint64_t bytes = 0;
  if (size >= 8) memcpy(&bytes, data + size - 8, 8);
  std::string scaled = kez::scaleMemory(bytes);
  KEZ_FUZZ_CHECK(scaled.size() <= 7 && scaled.find_first_of("BKMGTPE") != std::string::npos);

  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re.ok()) {
    for (std::string_view text : {comm, cmdline}) {
      if (kez::patternSelects(re, text, true)) KEZ_FUZZ_CHECK(kez::patternSelects(re, text, false));
    }
  }
  kez::Result<kez::WatchOptions> watch = kez::parseWatchOptions(args);
  if (watch.ok()) {
    KEZ_FUZZ_CHECK(watch.value.interval >= 100'000'000 && !watch.value.command.empty());
    std::string shown = kez::formatWatchInterval(watch.value.interval);
    KEZ_FUZZ_CHECK(shown.size() > 1 && shown.back() == 's');
    shown.pop_back();
    kez::Result<int64_t> back = kez::parseWatchInterval(shown);
    // Near the top of the range the decimal may read back just beyond it.
    KEZ_FUZZ_CHECK(back.ok() || watch.value.interval > 9'200'000'000'000'000'000);
    if (back.ok()) {
      double gap = static_cast<double>(back.value) - static_cast<double>(watch.value.interval);
      KEZ_FUZZ_CHECK(std::abs(gap) <= 1 + static_cast<double>(watch.value.interval) * 1e-15);
    }
  }
  for (const std::string& word : args) {
    kez::Result<int64_t> d = kez::commandDuration(word);
    if (d.ok()) KEZ_FUZZ_CHECK(d.value >= 0);
  }

  kez::ProcessInfo p;
  p.comm = comm;
  p.args = kez::commandLine(cmdline, comm);
  KEZ_FUZZ_CHECK(kez::pidofMatches(p, comm));
  (void)kez::pidofMatches(p, pattern);
  return 0;
}
