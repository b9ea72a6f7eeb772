// Fuzz target for sed's script parser, and for running a parsed script's
// addresses and substitutions over a text.
//
// Input: one byte of flags (bit 0: extended syntax), the script up to the
// first NUL byte, then a text whose lines the commands see.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/sed_parse_fuzz && ./build-fuzz/sed_parse_fuzz \
//     -max_total_time=300 build-fuzz/corpus/sed_parse_fuzz fuzz/corpus/sed_parse_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/sed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool extended = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string_view script = rest.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  if (script.size() > 1024 || text.size() > 4096) return 0;

  kez::Result<std::vector<kez::SedCommand>> p = kez::parseSedScript(script, extended);
  if (!p.ok()) {
    if (p.err.str().empty()) abort();
    return 0;
  }
  bool needLast = kez::sedNeedsLastAddress(p.value);
  std::string scratch;
  int64_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++number;
    bool last = needLast && pos >= text.size();
    for (kez::SedCommand& c : p.value) {
      if (!c.selected(line, number, last)) continue;
      if (c.kind == 's') {
        size_t before = line.size();
        kez::sedSubstitute(c, line, scratch);
        // Every substitution is bounded by the template size per position.
        size_t perMatch = c.replacement.size() * (before + 1) + 1;
        if (line.size() > before + perMatch * (before + 1)) abort();
      }
    }
  }
  return 0;
}
