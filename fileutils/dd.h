// dd's size parser, shared with the loop-device applet.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/error.h"

namespace kez {

// A non-negative count: pieces joined by "x" or "*" are multiplied, each piece
// an integer (decimal, "0X" hex, "0o"/"0" octal, "0b" binary, optional sign,
// underscores between digits) with one optional unit suffix (GiB, MiB, KiB,
// GB, MB, kB, G, M, K, k, b, w, c). Since the text is cut at "x" first,
// "0x10" is the product 0 * 10. Anything else, a negative piece or a result
// beyond the signed 64-bit range is the error "invalid number".
Result<int64_t> parseDDNumber(std::string_view text);

}  // namespace kez
