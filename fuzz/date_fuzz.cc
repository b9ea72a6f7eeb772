// Fuzz target for date's format engine (the text after "+"): a hostile
// format and any instant, however far out, must never crash, hang or read
// out of bounds. Text without directives comes back as it is, "%%" is one
// "%", "%s" is the seconds in decimal, and "%N" nine digits of an instant's
// nanoseconds.
//
// Input: one byte of flags (bit 0: UTC, else the local zone of a fixed TZ
// with summer time), eight bytes of seconds and four of nanoseconds (taken
// modulo 10^9), then the format.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/date_fuzz && ./build-fuzz/date_fuzz \
//     -max_total_time=300 build-fuzz/corpus/date_fuzz fuzz/corpus/date_fuzz
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fileutils/date.h"
#include "fuzz/fuzz_fixture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  bool utc = data[0] & 1;
  int64_t secs;
  uint32_t nanos;
  memcpy(&secs, data + 1, 8);
  memcpy(&nanos, data + 9, 4);
  std::string_view format(reinterpret_cast<const char*>(data + 13), size - 13);
  if (format.size() > 1024) return 0;
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(secs);
  t.tv_nsec = static_cast<long>(nanos % 1000000000u);

  kez::Result<std::string> r = kez::formatDate(t, utc, format);
  if (!r.ok()) {
    KEZ_FUZZ_CHECK(!r.err.str().empty());
    return 0;
  }
  // Every directive writes at most a few dozen bytes.
  KEZ_FUZZ_CHECK(r.value.size() <= 64 * format.size());
  if (format.find('%') == std::string_view::npos) KEZ_FUZZ_CHECK(r.value == format);

  kez::Result<std::string> fixed = kez::formatDate(t, utc, "%%|%s|%N");
  KEZ_FUZZ_CHECK(fixed.ok());
  std::string nanoText = std::to_string(t.tv_nsec);
  KEZ_FUZZ_CHECK(fixed.value == "%|" + std::to_string(secs) + "|" +
                                    std::string(9 - nanoText.size(), '0') + nanoText);
  return 0;
}
