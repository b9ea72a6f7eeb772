// Hardware (link-layer) addresses and their text forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "netconfig/netlink.h"

namespace kez {

// 6, 8 or 20 bytes written as two-digit hexadecimal groups joined by ":" or
// by "-", or as four-digit groups joined by "."; either case.
std::optional<Bytes> parseHardwareAddress(std::string_view text);

// Lower-case two-digit groups joined by ":" ("" for no bytes).
std::string formatHardwareAddress(ByteView hw);

}  // namespace kez
