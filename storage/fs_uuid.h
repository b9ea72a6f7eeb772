// Filesystem and swap-area UUIDs: random version-4 identifiers.
#pragma once

#include <array>
#include <cstdint>

#include "frame/error.h"

namespace kez {

using Uuid = std::array<uint8_t, 16>;

// Marks 16 random bytes as a version-4 UUID of the RFC 4122 variant: the high
// nibble of byte 6 becomes 4 and the two high bits of byte 8 become 10.
void markUuidVersion4(Uuid* u);

// A fresh version-4 UUID from the kernel's secure random source; a failure
// of the source is "generate UUID: ..." with the source's error inside.
Result<Uuid> randomUuid();

}  // namespace kez
