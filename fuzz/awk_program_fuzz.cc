// Fuzz target for awk's whole-program path, which awk_fuzz does not take:
// cutting a program into BEGIN, END and pattern rules, translating each
// rule, and running them as the applet does (BEGIN, then every record
// against every pattern, then END, honouring next and exit). A hostile
// program or input must never crash, hang or read out of bounds. Besides,
// awk's canonical number text reads back to the same number, whatever
// eight bytes of the input make as a double.
//
// Input: FS up to the first NUL byte, the program up to the second, then the
// records, one a line.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/awk_program_fuzz && ./build-fuzz/awk_program_fuzz \
//     -max_total_time=300 build-fuzz/corpus/awk_program_fuzz fuzz/corpus/awk_program_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "text/awk.h"

namespace {

void checkNumberText(std::string_view bytes) {
  if (bytes.size() < 8) return;
  double d;
  memcpy(&d, bytes.data(), 8);
  std::string text = kez::awkNumberText(d);
  double back = 0;
  kez::AwkParse p = kez::parseAwkFloat(text, &back);
  if (std::isnan(d)) return;  // "NaN" is no number awk reads
  if (std::isinf(d)) {
    KEZ_FUZZ_CHECK(p != kez::AwkParse::kOk || std::isinf(back));
    return;
  }
  KEZ_FUZZ_CHECK(p == kez::AwkParse::kOk);
  KEZ_FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
}

// Runs the rules as cmdAwk does; false when a rule failed.
bool run(kez::AwkContext& ctx, const std::vector<kez::AwkRule>& rules, std::string_view records) {
  struct Compiled {
    const kez::AwkExpr* pattern = nullptr;
    const kez::AwkStmt* action = nullptr;
  };
  std::vector<const kez::AwkStmt*> begin, end;
  std::vector<Compiled> each;
  for (const kez::AwkRule& r : rules) {
    const kez::AwkStmt* action = &ctx.compiledAction(r.action);
    if (r.kind == "BEGIN") {
      begin.push_back(action);
    } else if (r.kind == "END") {
      end.push_back(action);
    } else {
      KEZ_FUZZ_CHECK(r.kind == "record");
      Compiled c;
      c.action = action;
      if (!kez::trimAwkSpace(r.pattern).empty()) c.pattern = &ctx.compiledExpression(r.pattern);
      each.push_back(c);
    }
  }
  for (const kez::AwkStmt* a : begin) {
    if (!ctx.execStatement(*a)) return false;
    ctx.nextRequested = false;
    if (ctx.exitRequested) break;
  }
  size_t pos = 0;
  while (!ctx.exitRequested && pos < records.size()) {
    size_t nl = records.find('\n', pos);
    if (nl == std::string_view::npos) nl = records.size();
    std::string_view line = records.substr(pos, nl - pos);
    pos = nl + 1;
    ++ctx.recordNumber;
    ++ctx.fileRecordNumber;
    if (ctx.setRecord(line)) return false;
    ctx.nextRequested = false;
    for (const Compiled& c : each) {
      if (c.pattern != nullptr) {
        kez::AwkValue v;
        if (!ctx.exec(*c.pattern, &v)) return false;
        if (!kez::truth(v)) continue;
      }
      if (!ctx.execStatement(*c.action)) return false;
      if (ctx.nextRequested || ctx.exitRequested) break;
    }
  }
  ctx.nextRequested = false;
  ctx.exitRequested = false;
  for (const kez::AwkStmt* a : end) {
    if (!ctx.execStatement(*a)) return false;
    ctx.nextRequested = false;
    if (ctx.exitRequested) break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kez::fuzz::Cursor in(data, size);
  std::string_view fs = in.part();
  std::string_view program = in.part();
  std::string_view records = in.rest();
  if (fs.size() > 64 || program.size() > 4096 || records.size() > 4096) return 0;
  checkNumberText(program);

  (void)kez::tokenizeAwk(program);
  kez::Result<std::vector<kez::AwkRule>> rules = kez::parseAwkProgram(program);
  if (!rules.ok()) {
    KEZ_FUZZ_CHECK(!rules.err.str().empty());
    return 0;
  }
  for (const kez::AwkRule& r : rules.value)
    KEZ_FUZZ_CHECK(r.kind == "BEGIN" || r.kind == "END" || r.kind == "record");

  kez::Writer out(devnull, 4096);
  kez::AwkContext ctx(out);
  if (!fs.empty()) (void)ctx.assign({"FS", 0}, kez::awkString(fs));
  (void)run(ctx, rules.value, records);
  (void)out.flush();
  return 0;
}
