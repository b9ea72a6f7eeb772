#include "frame/terminal.h"

#include <sys/ioctl.h>
#include <cerrno>

namespace kez {

Result<int> unixWinsize(int fd) {
  Result<int> r;
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    r.err = Error::sys(errno);
    return r;
  }
  r.value = ws.ws_col;
  return r;
}

}  // namespace kez
