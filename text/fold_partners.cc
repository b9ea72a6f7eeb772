/*
 * Folds text to lower-case letters for searches that bypass the regex engine, and detects the
 * multi-byte characters for which folding ASCII alone would miss matches.
 */
#include "text/fold_partners.h"

namespace kez {

bool holdsFoldPartner(std::string_view s) {
  for (const FoldPartner& f : kFoldPartners)
    if (s.find(f.partner) != std::string_view::npos) return true;
  return false;
}

// A partner shrinks to one byte, so offsets drift: bytes 61 C5 BF 62 give "asb" with at = {0, 1,
// 3, 4}.
void foldForMatching(std::string_view s, std::string& out, std::vector<size_t>* at) {
  out.clear();
  if (at != nullptr) at->clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    size_t len = 1;
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      for (const FoldPartner& f : kFoldPartners) {
        // compare stops at the end of s, so a truncated partner is unequal and its bytes are
        // copied unchanged.
        if (s.compare(i, f.partner.size(), f.partner) == 0) {
          c = f.letter;
          len = f.partner.size();
          break;
        }
      }
    }
    out.push_back(c);
    if (at != nullptr) at->push_back(i);
    i += len;
  }
  if (at != nullptr) at->push_back(s.size());
}

FoldPartnerFinder::FoldPartnerFinder(const std::vector<std::string>& folded) {
  for (const FoldPartner& f : kFoldPartners) {
    for (const std::string& s : folded) {
      if (s.find(f.letter) != std::string::npos) {
        partners_.emplace_back(std::string(f.partner));
        break;
      }
    }
  }
}

bool FoldPartnerFinder::in(const char* p, size_t n) const {
  for (const LiteralFinder& f : partners_)
    if (f.find(p, n) != nullptr) return true;
  return false;
}

}  // namespace kez
