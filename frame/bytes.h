// Raw bytes: packets, addresses, digests, secrets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kez {

// Owned bytes, and a borrowed run of them.
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

}  // namespace kez
