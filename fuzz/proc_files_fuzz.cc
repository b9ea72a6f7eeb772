// Fuzz target for the readers of the process files under /proc (stat, statm,
// status, cmdline and meminfo) and the ps cells drawn from them: a hostile
// or damaged file must never crash, hang or read out of bounds, and
//   - a stat text is either refused with one of its two errors or gives a
//     name that stands in the text between "(" and ") ";
//   - the command line never holds a NUL byte nor white space at its ends,
//     and is "[" + name + "]" exactly when the file holds nothing else;
//   - meminfo gives the same counters whatever the sizes of the pieces it
//     is read in, each a multiple of 1024 under a key without white space;
//   - every ps line of the record ends in its one newline, and a PID list
//     or signal name made of the same text is either refused or in range.
//
// Input: one byte of piece size for meminfo (0: all at once), then the
// texts of stat, statm, status, cmdline and meminfo, each ended by a NUL
// byte (cmdline's own NULs are written as 0x01 bytes).
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/proc_files_fuzz && ./build-fuzz/proc_files_fuzz \
//     -max_total_time=300 build-fuzz/corpus/proc_files_fuzz fuzz/corpus/proc_files_fuzz
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/output.h"
#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "process/proc_model.h"
#include "process/ps.h"
#include "process/signal_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  size_t piece = in.byte();
  std::string_view stat = in.part(), statm = in.part(), status = in.part();
  std::string cmdline(in.part());
  std::string_view meminfo = in.part();
  if (size > 65536) return 0;
  std::replace(cmdline.begin(), cmdline.end(), '\x01', '\0');

  kez::ProcessInfo p;
  p.pid = 42;
  kez::Error e = kez::parseProcStat(stat, 4096, &p);
  if (e) {
    std::string text = e.str();
    KEZ_FUZZ_CHECK(text == "invalid stat data" || text == "short stat data");
  } else {
    KEZ_FUZZ_CHECK(stat.find("(" + p.comm + ") ") != std::string_view::npos);
  }
  kez::applyProcStatm(statm, 4096, &p);
  kez::applyProcStatus(status, &p);
  p.user = std::to_string(p.uid);
  p.args = kez::commandLine(cmdline, p.comm);
  KEZ_FUZZ_CHECK(p.args.find('\0') == std::string::npos);
  std::string blanked = cmdline;
  std::replace(blanked.begin(), blanked.end(), '\0', ' ');
  if (kez::trimSpace(blanked).empty()) {
    KEZ_FUZZ_CHECK(p.args == "[" + p.comm + "]");
  } else {
    KEZ_FUZZ_CHECK(kez::trimSpace(p.args) == p.args);
    KEZ_FUZZ_CHECK(blanked.find(p.args) != std::string::npos);
  }

  kez::fuzz::PieceReader whole(meminfo, {});
  kez::fuzz::PieceReader cut(meminfo, piece == 0 ? std::vector<size_t>{} : std::vector{piece});
  kez::Result<kez::MemoryCounters> a = kez::parseMeminfo(whole);
  kez::Result<kez::MemoryCounters> b = kez::parseMeminfo(cut);
  KEZ_FUZZ_CHECK(a.ok() && b.ok() && a.value == b.value);
  std::vector<std::string_view> fields;
  for (const auto& [key, value] : a.value) {
    KEZ_FUZZ_CHECK(value % 1024 == 0);
    kez::splitFields(key, &fields);
    KEZ_FUZZ_CHECK(key.empty() ? fields.empty() : fields.size() == 1 && fields[0] == key);
  }

  // Every cell of the record, with a runtime from the same numbers.
  kez::PsRuntime rt;
  rt.uptime = static_cast<double>(p.utime) / 7;
  rt.memTotal = p.vsz;
  rt.boot = {static_cast<time_t>(p.priority), 0};
  rt.now = {static_cast<time_t>(p.nice), 0};
  rt.pidWidth = static_cast<int>(p.threads & 15);
  std::vector<std::string_view> keys;
  for (const kez::PsColumnKey& c : kez::psColumns) keys.push_back(c.key);
  kez::fuzz::MemFile out;
  kez::Writer w(out.fd(), 0);
  KEZ_FUZZ_CHECK(kez::writePS(w, {p, p}, keys, rt).ok());
  std::string lines = out.take();
  KEZ_FUZZ_CHECK(!lines.empty() && lines.back() == '\n');
  size_t newlines = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  size_t inText = static_cast<size_t>(std::count(p.args.begin(), p.args.end(), '\n') +
                                      std::count(p.comm.begin(), p.comm.end(), '\n'));
  KEZ_FUZZ_CHECK(newlines == 3 + 2 * inText);

  kez::PidSet pids;
  if (kez::parsePIDList(status, &pids).ok()) KEZ_FUZZ_CHECK(!pids.empty());
  for (int64_t pid : pids) KEZ_FUZZ_CHECK(pid >= 1);
  kez::Result<int> sig = kez::parseSignal(statm);
  if (sig.ok()) {
    KEZ_FUZZ_CHECK(sig.value >= 0 && sig.value <= 127);
  } else {
    KEZ_FUZZ_CHECK(sig.err.str().rfind("unknown signal \"", 0) == 0);
  }
  return 0;
}
