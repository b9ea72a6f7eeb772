// Case folding as the engine applies it to expressions of ASCII: an ASCII
// letter matches its other case, and two characters outside ASCII fold with
// ASCII letters, KELVIN SIGN with "k" and LATIN SMALL LETTER LONG S with
// "s". Every search that folds case without the engine (grep's vector
// scans, the pattern sets' automata, the analysis of required strings)
// takes the rule from here, so that a change reaches all of them at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/byte_scan.h"

namespace kez {

struct FoldPartner {
  char letter;               // in lower case
  std::string_view partner;  // its UTF-8 form
};
inline constexpr FoldPartner kFoldPartners[] = {
    {'k', "\xE2\x84\xAA"},  // KELVIN SIGN
    {'s', "\xC5\xBF"},      // LATIN SMALL LETTER LONG S
};

// Whether the ASCII letter c, in lower case, also matches a character
// outside ASCII when case is folded.
constexpr bool foldsBeyondAscii(char c) {
  for (const FoldPartner& f : kFoldPartners)
    if (f.letter == c) return true;
  return false;
}

// Whether s holds one of the partners.
bool holdsFoldPartner(std::string_view s);

// s as folded matching sees it: ASCII letters in lower case, and the
// partners as their letters. With at, at[i] is the offset in
// s of out[i], and at[out.size()] is s.size().
void foldForMatching(std::string_view s, std::string& out, std::vector<size_t>* at = nullptr);

// Tells whether a block holds a character that folds with a letter of some
// strings (ASCII, letters in lower case): where it does not, the strings can
// be searched for by folding ASCII alone.
class FoldPartnerFinder {
 public:
  explicit FoldPartnerFinder(const std::vector<std::string>& folded);

  // Whether some string holds a letter that has a partner.
  bool needed() const { return !partners_.empty(); }
  // Whether [p, p+n) holds the partner of such a letter.
  bool in(const char* p, size_t n) const;

 private:
  std::vector<LiteralFinder> partners_;
};

}  // namespace kez
