// Memory handling for large buffers.
#pragma once

#include <cstddef>

namespace kez {

// Asks the kernel to back a large, freshly allocated buffer with memory in one
// go instead of one page fault per page (much cheaper for buffers of many
// MiB). Best effort; small buffers are left alone.
void prefaultForWrite(void* p, size_t n);

}  // namespace kez
