// Fuzz target for statLinks, the guard's allocation-free reader of the parent
// and group in a /proc/PID/stat text: a hostile or damaged text (a process
// name holds any bytes) must never crash or read out of bounds, the numbers
// it gives are never negative, and on a text that the process model's stat
// reader takes too, with blanks alone between its fields and its last ")"
// the one before its fields, both give the same parent and group.
//
// Input: the stat text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/stat_links_fuzz && ./build-fuzz/stat_links_fuzz \
//     -max_total_time=300 build-fuzz/corpus/stat_links_fuzz fuzz/corpus/stat_links_fuzz
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "frame/terminal_guard.h"
#include "fuzz/fuzz_fixture.h"
#include "process/proc_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // A copy of its own size, so that a read past the end is caught.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  pid_t ppid = -1, pg = -1;
  if (!kez::statLinks(text.get(), size, &ppid, &pg)) return 0;
  KEZ_FUZZ_CHECK(ppid >= 0 && pg >= 0);

  std::string_view s(text.get(), size);
  const size_t close = s.rfind(')');
  std::string_view fields = s.substr(close + 1);
  if (fields.find_first_of("\t\n\v\f\r") != std::string_view::npos) return 0;
  if (fields.find("  ") != std::string_view::npos) return 0;
  kez::ProcessInfo p;
  if (kez::parseProcStat(s, 4096, &p)) return 0;
  KEZ_FUZZ_CHECK(p.ppid == ppid && p.pgrp == pg);
  return 0;
}
