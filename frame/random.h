// The kernel's cryptographically secure random source.
#pragma once

#include <cstddef>

#include "frame/error.h"

namespace kez {

// Fills buf with n bytes from the kernel's cryptographically secure source
// (getrandom), retrying interrupted and partial calls.
Error randomBytes(void* buf, size_t n);

}  // namespace kez
