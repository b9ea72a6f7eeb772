// sort and uniq share the case folding of their keys.
#pragma once

#include <string>
#include <string_view>

namespace kez {

// The numeric value of a line for sort -n: after leading blanks and tabs,
// the longest prefix of an optional "-", digits and at most one "."; 0 when
// that is empty, no number ("-", ".", "-.") or out of the double range.
double leadingNumber(std::string_view text);

// Appends s in lower case (simple Unicode mapping) to out; a byte that is
// not part of valid UTF-8 becomes U+FFFD.
void appendFolded(std::string_view s, std::string& out);

}  // namespace kez
