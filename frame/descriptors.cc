#include "frame/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kez {

int moveAboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

int pipeAboveStandard(int fds[2], int flags) {
  if (::pipe2(fds, flags) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    fds[i] = aboveStandard(fds[i]);
    if (fds[i] < 0) {
      int saved = errno;
      if (fds[1 - i] >= 0) ::close(fds[1 - i]);
      errno = saved;
      return -1;
    }
  }
  return 0;
}

}  // namespace kez
