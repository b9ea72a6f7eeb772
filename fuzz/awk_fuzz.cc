// Fuzz target for the awk expression and statement engine: tokenizing,
// translation, evaluation, field splitting and substitution on hostile
// programs and records must never crash, hang or read out of bounds.
//
// Input: FS up to the first NUL byte, the record up to the second, then the
// program text, which runs once as an expression and once as an action.
// Evaluating the same text twice in fresh contexts gives the same result
// (translation is a pure function of the text).
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/awk_fuzz && ./build-fuzz/awk_fuzz \
//     -max_total_time=300 build-fuzz/corpus/awk_fuzz fuzz/corpus/awk_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/awk.h"

namespace {

std::string runOnce(std::string_view fs, std::string_view record, std::string_view text) {
  static int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kez::Writer out(devnull, 0);
  kez::AwkContext ctx(out);
  (void)ctx.assign({"FS", 0}, kez::awkString(fs));
  std::string result;
  if (kez::Error e = ctx.setRecord(record)) return "record: " + e.str();
  auto v = ctx.eval(text);
  result = v.err ? "error: " + v.err.str() : "value: " + v.value.text();
  kez::Error e = ctx.runAction(text);
  result += e ? "\nerror: " + e.str() : "\nran";
  result += "\n" + ctx.record();
  return result;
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
  if (runOnce(fs, record, text) != runOnce(fs, record, text)) abort();
  return 0;
}
