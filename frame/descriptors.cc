#include "frame/descriptors.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kez {

namespace {

// A stand-in at whatever number is free (close-on-exec), or -1 with errno.
// Its file is an event descriptor's: the kernel opens such a file again by
// name for nobody. The handle is path-only, which no read or write gets
// through.
int makeStandIn() {
  int event = ::eventfd(0, EFD_CLOEXEC);
  if (event < 0) return -1;
  // Without a clone flag, open_tree is a path-only open of what the
  // descriptor holds; where the system refuses the call (an old kernel, a
  // container's filter), the same open through /proc.
  int handle = static_cast<int>(
      ::syscall(SYS_open_tree, event, "", AT_EMPTY_PATH | static_cast<unsigned>(O_CLOEXEC)));
  if (handle < 0) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", event);
    handle = ::open(path, O_PATH | O_CLOEXEC);
  }
  ::close(event);
  // Without either (no /proc this early in a boot): a path-only handle of
  // the root directory, on which reads and writes fail alike. Opened again
  // by name, once /proc is there, it is a directory: no write can open it
  // and no read can read it.
  if (handle < 0) handle = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return handle;
}

}  // namespace

// Hot: part of every start (see kezMain).
[[gnu::hot]] Error holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (closeStandard(fd) != 0) {
      int code = errno;
      return Error::wrap("cannot hold closed standard descriptor " + std::to_string(fd),
                         Error::sys(code));
    }
  }
  return {};
}

bool standardClosed(int fd) {
  if (fd < 0 || fd > 2) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return errno == EBADF;
  return (flags & O_PATH) != 0;
}

int placeOnStandard(int from, int fd) { return ::dup2(from, fd) < 0 ? -1 : 0; }

int closeStandard(int fd) {
  int standIn = makeStandIn();
  if (standIn < 0) return -1;
  if (standIn == fd) return 0;
  int placed = ::dup3(standIn, fd, O_CLOEXEC);
  int saved = errno;
  ::close(standIn);
  errno = saved;
  return placed < 0 ? -1 : 0;
}

}  // namespace kez
