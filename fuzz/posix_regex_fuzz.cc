// Fuzz target for the POSIX translation and compile step, and for the
// properties grep's block search rests on: the multi-line, never-newline form
// of an expression matches inside a line exactly when the expression matches
// that line alone, and a line that matches holds one of the expression's
// required strings (ASCII case folded; whole ones where the line holds no
// KELVIN SIGN or LATIN SMALL LETTER LONG S), which FoldedNeedles finds.
//
// Input: one byte of flags (bit 0: ERE, bit 1: ignore case), the pattern up
// to the first NUL byte, then a text whose lines are matched.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/posix_regex_fuzz && ./build-fuzz/posix_regex_fuzz \
//     -max_total_time=300 build-fuzz/corpus/posix_regex_fuzz fuzz/corpus/posix_regex_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/byte_scan.h"
#include "text/posix_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nul = rest.find('\0');
  std::string_view pattern = rest.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  if (pattern.size() > 512 || text.size() > 4096) return 0;

  int syntax = (flags & 1) ? kez::kSyntaxERE : kez::kSyntaxBRE;
  bool icase = (flags & 2) != 0;
  auto t = kez::translatePOSIXRegexp(pattern, syntax);
  if (t.err) return 0;
  // Escapes add at most one byte per pattern byte.
  if (t.value.size() > 2 * pattern.size()) abort();
  auto re = kez::compilePOSIXERE(t.value, icase);
  if (re.err) {
    if (re.value != nullptr) abort();
    return 0;
  }
  RE2::Options bo;
  bo.set_never_nl(true);
  bo.set_log_errors(false);
  RE2 block("(?m:" + kez::perlFormOfPOSIXERE(t.value, icase) + ")", bo);
  if (!block.ok()) return 0;

  // The strings for any text, and those for text without KELVIN SIGN and
  // LATIN SMALL LETTER LONG S.
  std::vector<std::string> required[2] = {kez::requiredAlternatives(t.value, icase, 3, 8),
                                          kez::requiredAlternatives(t.value, icase, 3, 8, true)};
  std::unique_ptr<kez::FoldedNeedles> finder[2];
  for (int k = 0; k < 2; ++k)
    if (!required[k].empty()) finder[k] = std::make_unique<kez::FoldedNeedles>(required[k]);
  auto holdsRequired = [&](int k, std::string_view line) {
    for (size_t at = 0; at < line.size(); ++at)
      for (const std::string& s : required[k]) {
        size_t j = 0;
        for (; j < s.size() && at + j < line.size(); ++j) {
          auto c = static_cast<unsigned char>(line[at + j]);
          if ((c >= 'A' && c <= 'Z' ? c + 0x20 : c) != static_cast<unsigned char>(s[j])) break;
        }
        if (j == s.size()) return true;
      }
    return false;
  };

  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.find('\r') == std::string_view::npos) {
      bool alone = re.value->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                   RE2::UNANCHORED, nullptr, 0);
      bool inBlock = block.Match(whole, pos, end, RE2::UNANCHORED, nullptr, 0);
      if (alone != inBlock) abort();
    }
    bool plain = line.find("\xe2\x84\xaa") == std::string_view::npos &&
                 line.find("\xc5\xbf") == std::string_view::npos;
    for (int k = 0; k < 2; ++k) {
      if (finder[k] == nullptr || (k == 1 && !plain)) continue;
      bool holds = holdsRequired(k, line);
      if (holds != (finder[k]->find(line.data(), line.size()) != nullptr)) abort();
      if (!holds && re.value->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                    RE2::UNANCHORED, nullptr, 0))
        abort();
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
