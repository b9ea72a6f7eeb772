// Fuzz target for the applets whose whole input is their words, run in
// process through their handlers: test and [ (the expression grammar),
// expr (its evaluator), echo (options and escapes) and printf (the format
// loop over all arguments). No command line may make them crash, hang or
// read out of bounds, and:
//   - test answers 0, 1 or 2, and [ with the same words and a closing "]"
//     answers the same;
//   - expr answers 0, 1 or 2, and 1 exactly when it prints a null value
//     ("" or "0");
//   - echo without escapes prints its words joined by blanks, and with -e
//     never prints more than that;
//   - printf answers 0 or 1.
// File tests of test only look at paths (stat, access); nothing is written
// outside standard output, which goes to an in-memory file.
//
// Input: the words, separated by NUL bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/applet_words_fuzz && ./build-fuzz/applet_words_fuzz
//   \
//     -close_fd_mask=2 -max_total_time=300 build-fuzz/corpus/applet_words_fuzz
//     fuzz/corpus/applet_words_fuzz
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "text/text_applets.h"

namespace {

std::string joined(const kez::Args& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile out;
  // Standard output goes to the in-memory file; done here rather than at
  // start-up, after libFuzzer has set up its own descriptors.
  static bool redirected = ::dup2(out.fd(), 1) == 1;
  KEZ_FUZZ_CHECK(redirected);
  kez::fuzz::Cursor in(data, size);
  kez::Args words;
  size_t total = 0;
  while (!in.empty() && words.size() < 64) {
    words.emplace_back(in.part());
    total += words.back().size();
  }
  if (total > 2048) return 0;

  out.reset();
  int t = kez::cmdTest(words);
  KEZ_FUZZ_CHECK(t == 0 || t == 1 || t == 2);
  kez::Args bracket = words;
  bracket.push_back("]");
  KEZ_FUZZ_CHECK(kez::cmdBracket(bracket) == t);
  KEZ_FUZZ_CHECK(out.take().empty());

  int e = kez::cmdExpr(words);
  std::string value = out.take();
  KEZ_FUZZ_CHECK(e == 0 || e == 1 || e == 2);
  if (e != 2) {
    KEZ_FUZZ_CHECK(!value.empty() && value.back() == '\n');
    value.pop_back();
    KEZ_FUZZ_CHECK((e == 1) == (value.empty() || value == "0"));
  } else {
    KEZ_FUZZ_CHECK(value.empty());
  }

  kez::Args echo = words;
  echo.insert(echo.begin(), "x");
  KEZ_FUZZ_CHECK(kez::cmdEcho(echo) == 0);
  KEZ_FUZZ_CHECK(out.take() == joined(echo) + "\n");
  echo[0] = "-e";
  KEZ_FUZZ_CHECK(kez::cmdEcho(echo) == 0);
  KEZ_FUZZ_CHECK(out.take().size() <= joined(echo).size() + 1);

  if (!words.empty()) {
    int p = kez::cmdPrintf(words);
    KEZ_FUZZ_CHECK(p == 0 || p == 1);
    out.reset();
  }
  return 0;
}
