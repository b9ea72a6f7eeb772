// Fuzz target for grep's search paths: each input is searched twice by the
// whole applet in-process, once on the path GrepMatcher chooses and once
// forced onto the plain path (the expression on each line alone). Both must
// write the same bytes, report the same errors and end with the same
// status, and neither may crash, hang or read out of bounds.
//
// Input: one byte of options (bit 0: -i, 1: -w, 2: -x, 3: -v, 4: -c, 5: -n,
// 6: -F, 7: -E), one byte of layout (bits 0-1: one to four patterns; bit 2:
// the text repeated past the reader's 64 KiB block, a line of 'b' put in
// front of each copy so that the copies fall across blocks unevenly; bit 3:
// the final newline dropped; bit 4: -m 2; bits 5-7: the length of that line
// of 'b', in steps of 997 bytes), the patterns each ended by a NUL byte, then
// the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/grep_paths_fuzz && \
//     ./build-fuzz/grep_paths_fuzz -max_total_time=300 \
//     build-fuzz/corpus/grep_paths_fuzz fuzz/corpus/grep_paths_fuzz

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "tests/in_process.h"
#include "text/grep_match.h"

namespace {

// grep ARGS FILE with FILE the in-memory file in, its standard error caught
// too.
kez::test::InProcessOutcome grepOnce(const std::vector<std::string>& args, kez::fuzz::MemFile& in,
                                     bool plain) {
  static kez::test::InProcessCatcher catcher;
  std::vector<std::string> argv = args;
  argv.push_back("/proc/self/fd/" + std::to_string(in.fd()));
  kez::forceGrepPlainPath(plain);
  kez::test::InProcessOutcome o = catcher.run([&](int out) { return kez::grepTo(argv, out); });
  kez::forceGrepPlainPath(false);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t options = in.byte(), layout = in.byte();
  std::vector<std::string> args;  // the arguments after the applet name
  static constexpr const char* kFlags[] = {"-i", "-w", "-x", "-v", "-c", "-n", "-F", "-E"};
  for (int b = 0; b < 8; ++b)
    if (options & (1 << b)) args.push_back(kFlags[b]);
  if (layout & 16) args.insert(args.end(), {"-m", "2"});
  for (int k = 0; k <= (layout & 3); ++k) {
    std::string_view p = in.part();
    if (p.size() > 64) return 0;
    args.push_back("-e");
    args.emplace_back(p);
  }
  std::string_view rest = in.rest();
  if (rest.size() > 4096) return 0;
  std::string text(rest);
  if (layout & 4) {
    std::string copy = std::string(997 * (layout >> 5) + 1, 'b') + "\n" + text + "\n";
    text.clear();
    while (text.size() < 70000) text += copy;
  }
  if ((layout & 8) && !text.empty() && text.back() == '\n') text.pop_back();

  static kez::fuzz::MemFile file;
  file.fill(text);
  kez::test::InProcessOutcome fast = grepOnce(args, file, false);
  kez::test::InProcessOutcome plain = grepOnce(args, file, true);
  KEZ_FUZZ_CHECK(fast.status == plain.status);
  KEZ_FUZZ_CHECK(fast.err == plain.err);
  KEZ_FUZZ_CHECK(fast.out == plain.out);
  return 0;
}
