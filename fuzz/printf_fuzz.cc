// Fuzz target for the printf engine (the printf applet, awk's printf, the
// shell's builtin): formats and arguments from outside must never crash,
// hang or read out of bounds, and the number readers behind the conversions
// must agree with each other:
//   - numericPrefix(t, kind) is the longest prefix that the whole-text parser
//     of that kind accepts (checked against trying every prefix);
//   - parseFloatText accepts only what floatSyntaxText accepts;
//   - decodeEscapes never grows its text, and its %b form stopped by "\c"
//     gives a prefix of the plain form.
//
// Input: one byte of flags (bit 0: format through writePrintf), the format up
// to the first NUL byte, then the arguments separated by NUL bytes. Each
// argument also goes through the number readers and decodeEscapes.
//
// Build and run (clang with libFuzzer), from the repository root; the engine
// prints its warnings on standard error, which -close_fd_mask=2 silences:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/printf_fuzz && ./build-fuzz/printf_fuzz \
//     -close_fd_mask=2 -max_total_time=300 build-fuzz/corpus/printf_fuzz fuzz/corpus/printf_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/numbers.h"
#include "frame/output.h"
#include "fuzz/fuzz_fixture.h"
#include "text/escapes.h"
#include "text/printf_engine.h"

namespace {

size_t bruteForcePrefix(std::string_view t, kez::NumberKind kind) {
  for (size_t n = t.size(); n > 0; --n) {
    std::string_view p = t.substr(0, n);
    int64_t s;
    uint64_t u;
    double d;
    bool ok = false;
    switch (kind) {
      case kez::NumberKind::kSigned: ok = kez::parseSignedText(p, &s); break;
      case kez::NumberKind::kUnsigned:
        ok = kez::parseSignedText(p, &s) || kez::parseUnsignedText(p, &u);
        break;
      case kez::NumberKind::kFloat: ok = kez::parseFloatText(p, &d); break;
    }
    if (ok) return n;
  }
  return 0;
}

void checkNumberReaders(std::string_view t) {
  for (kez::NumberKind kind :
       {kez::NumberKind::kSigned, kez::NumberKind::kUnsigned, kez::NumberKind::kFloat}) {
    size_t n = kez::numericPrefix(t, kind);
    KEZ_FUZZ_CHECK(n <= t.size());
    if (t.size() <= 64) KEZ_FUZZ_CHECK(n == bruteForcePrefix(t, kind));
  }
  double d;
  if (kez::parseFloatText(t, &d)) KEZ_FUZZ_CHECK(kez::floatSyntaxText(t));
  int64_t s;
  if (kez::parseSignedText(t, &s))
    KEZ_FUZZ_CHECK(kez::numericPrefix(t, kez::NumberKind::kSigned) == t.size());
}

void checkEscapes(std::string_view t) {
  std::string plain = kez::decodeEscapes(t, kez::EscapeDialect::kPrintf);
  KEZ_FUZZ_CHECK(plain.size() <= t.size());
  bool stopped = true;
  std::string forB = kez::decodeEscapes(t, kez::EscapeDialect::kPrintfB, &stopped);
  if (stopped) {
    KEZ_FUZZ_CHECK(plain.compare(0, forB.size(), forB) == 0);
  } else {
    KEZ_FUZZ_CHECK(forB == plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  kez::fuzz::Cursor in(data, size);
  uint8_t flags = in.byte();
  std::string_view format = in.part();
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 16) args.emplace_back(in.part());
  if (format.size() > 512) return 0;
  for (const std::string& a : args)
    if (a.size() > 256) return 0;

  for (const std::string& a : args) {
    checkNumberReaders(a);
    checkEscapes(a);
    kez::CharConstant c = kez::charConstant(a);
    if (c.isConstant) KEZ_FUZZ_CHECK(c.rune <= 0x10FFFF);
  }
  checkEscapes(format);

  if (flags & 1) {
    kez::Writer w(devnull, 0);
    kez::PrintfResult r = kez::writePrintf(w, format, args);
    size_t percents = 0;
    for (char c : format) percents += c == '%';
    KEZ_FUZZ_CHECK(r.conversions <= percents);
  }
  return 0;
}
