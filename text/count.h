// Counts with size multipliers, as options such as -m, -n and -c take them.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/error.h"

namespace kez {

// A non-negative count: surrounding white space is ignored, a last byte of
// k/K (1024), m/M (1024^2), g/G (1024^3) or b (512) multiplies, and the rest
// is a base-10 integer with an optional sign. Negative values and products
// above the signed 64-bit range are errors; callers print their own message.
Result<int64_t> parseCount(std::string_view text);

}  // namespace kez
