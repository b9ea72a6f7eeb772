// Durations of sleep, also taken by timeout.
#pragma once

#include <string_view>

#include "frame/error.h"

namespace kez {

// A non-negative number of seconds with an optional unit letter at the end:
// s (seconds, the default), m, h or d. The number is a decimal or hexadecimal
// floating-point number with optional sign and exponent, without blanks.
// Negative, infinite, NaN and unparsable values, and values too large for a
// double, fail with "invalid duration". The product with the unit is not
// checked: callers test the range they can handle.
Result<double> parseSleepDuration(std::string_view text);

}  // namespace kez
