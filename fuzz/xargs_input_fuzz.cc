// Fuzz target for xargs' input items: the splitter that skips plain runs and
// quoted parts in one step and takes its input in blocks.
//
// Input: the text xargs reads. Properties checked besides memory safety: the
// items are those of a plain byte-by-byte reading, and the text fails only
// there; the items written back with every byte escaped by a backslash (an
// empty item as '') split to exactly themselves; and in each way of cutting
// (words, -I lines, -0 pieces), the text fed in blocks whose sizes the
// text's own bytes choose gives the items of the whole.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/xargs_input_fuzz && ./build-fuzz/xargs_input_fuzz \
//     -max_total_time=300 build-fuzz/corpus/xargs_input_fuzz fuzz/corpus/xargs_input_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "process/command_runners.h"
#include "tests/xargs_reference.h"

namespace {

// The text fed in blocks of 0 to 7 bytes, sizes taken from its bytes in turn.
void checkBlocks(std::string_view text, kez::XargsSplitter::Mode mode) {
  std::vector<std::string> want, got;
  bool ok = true;
  if (mode == kez::XargsSplitter::Mode::kWords) {
    ok = kez::test::plainXargsSplit(text, &want);
  } else {
    const bool lines = mode == kez::XargsSplitter::Mode::kLines;
    kez::test::plainXargsPieces(text, lines ? '\n' : '\0', lines, &want);
  }
  kez::XargsSplitter splitter(mode);
  const kez::XargsSplitter::Sink keep = [&](std::string_view item) { got.emplace_back(item); };
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    // Empty blocks too, but past the text's own bytes every block moves on.
    size_t n = static_cast<unsigned char>(text[k % text.size()]) % 8;
    if (k >= text.size()) n = std::max<size_t>(n, 1);
    n = std::min(text.size() - at, n);
    splitter.feed(text.substr(at, n), keep);
    at += n;
  }
  kez::Error err = splitter.finish(keep);
  KEZ_FUZZ_CHECK(ok == !err);
  if (ok) KEZ_FUZZ_CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (kez::XargsSplitter::Mode mode :
       {kez::XargsSplitter::Mode::kWords, kez::XargsSplitter::Mode::kLines,
        kez::XargsSplitter::Mode::kNull})
    checkBlocks(text, mode);
  kez::Result<std::vector<std::string>> got = kez::splitXargsInput(text);
  std::vector<std::string> want;
  bool ok = kez::test::plainXargsSplit(text, &want);
  KEZ_FUZZ_CHECK(got.ok() == ok);
  if (!ok) {
    std::string e = got.err.str();
    KEZ_FUZZ_CHECK(e.starts_with("unterminated ") &&
                   e.ends_with(" quote in input; use -0 for data that contains them"));
    return 0;
  }
  KEZ_FUZZ_CHECK(got.value == want);

  std::string escaped;
  for (const std::string& item : got.value) {
    if (!escaped.empty()) escaped.push_back(item.size() % 2 ? '\n' : ' ');
    if (item.empty()) escaped += "''";
    for (char c : item) {
      escaped.push_back('\\');
      escaped.push_back(c);
    }
  }
  kez::Result<std::vector<std::string>> again = kez::splitXargsInput(escaped);
  KEZ_FUZZ_CHECK(again.ok() && again.value == got.value);
  return 0;
}
