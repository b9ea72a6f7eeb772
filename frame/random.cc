/*
 * Fills a buffer through repeated getrandom calls, each continuing where the last one stopped.
 */
#include "frame/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kez {

Error randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    // With no flags this may block until the kernel's source is initialised.
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace kez
