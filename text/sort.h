// sort's numeric key, apart from the applet so that its tests can reach it.
#pragma once

#include <string>
#include <string_view>

namespace kez {

// The numeric value of a line for sort -n: after leading blanks and tabs,
// the longest prefix of an optional "-", digits and at most one "."; 0 when
// that is empty, no number ("-", ".", "-.") or out of the double range.
double leadingNumber(std::string_view text);

}  // namespace kez
