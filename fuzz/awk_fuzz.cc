// Fuzz target for the awk expression and statement engine: tokenizing,
// translation, evaluation, field splitting and substitution on hostile
// programs and records must never crash, hang or read out of bounds.
//
// Input: FS up to the first NUL byte, the record up to the second, then the
// program text, which runs once as an expression and once as an action.
// Evaluating the same text twice in fresh contexts gives the same result
// (translation is a pure function of the text), and so does a run forced
// onto the general way (forceAwkPlainPath) against one that takes the short
// roads. The number parser's short road gives what the full parser gives
// for the record and each of its pieces.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/awk_fuzz && ./build-fuzz/awk_fuzz \
//     -max_total_time=300 build-fuzz/corpus/awk_fuzz fuzz/corpus/awk_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "text/awk.h"

namespace {

std::string runOnce(std::string_view fs, std::string_view record, std::string_view text,
                    bool plain) {
  static int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kez::Writer out(devnull, 0);
  kez::forceAwkPlainPath(plain);
  kez::AwkContext ctx(out);
  kez::forceAwkPlainPath(false);
  (void)ctx.assign({"FS", 0}, kez::awkString(fs));
  std::string result;
  if (kez::Error e = ctx.setRecord(record)) return "record: " + e.str();
  auto v = ctx.eval(text);
  result = v.err ? "error: " + v.err.str() : "value: " + v.value.text();
  kez::Error e = ctx.runAction(text);
  result += e ? "\nerror: " + e.str() : "\nran";
  result += "\n" + ctx.record();
  // A second pass of the action sees what the first left in the variables.
  e = ctx.runAction(text);
  result += e ? "\nerror: " + e.str() : "\nran";
  for (const char* name : {"s", "x", "n", "FS"}) result += "\n" + ctx.get(name).text();
  return result;
}

void sameParse(std::string_view t) {
  double a = 0, b = 0;
  kez::AwkParse ra = kez::parseAwkFloat(t, &a), rb = kez::parseAwkFloatPlain(t, &b);
  if (ra != rb) abort();
  if (ra == kez::AwkParse::kInvalid || (std::isnan(a) && std::isnan(b))) return;
  if (std::memcmp(&a, &b, sizeof a) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string_view fs = in.substr(0, a), record = in.substr(a + 1, b - a - 1),
                   text = in.substr(b + 1);
  if (fs.size() > 64 || record.size() > 4096 || text.size() > 4096) return 0;
  std::string fast = runOnce(fs, record, text, false);
  if (fast != runOnce(fs, record, text, false)) abort();
  if (fast != runOnce(fs, record, text, true)) abort();
  sameParse(record);
  for (size_t i = 0; i < record.size();) {
    size_t j = record.find(' ', i);
    if (j == std::string_view::npos) j = record.size();
    sameParse(record.substr(i, j - i));
    i = j + 1;
  }
  return 0;
}
