#include "frame/memory.h"

#include <sys/mman.h>
#include <cstdint>

namespace kez {

void prefaultForWrite(void* p, size_t n) {
  constexpr size_t kPage = 4096;
  if (n < (size_t{1} << 20)) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~uintptr_t{kPage - 1};
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{kPage - 1};
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace kez
