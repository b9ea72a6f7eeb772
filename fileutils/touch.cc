// touch: creating empty files and setting their times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "frame/applet.h"
#include "frame/output.h"
#include "frame/unicode.h"

namespace kez {

extern const char kTouchHelp[] =
    "Usage: touch [OPTION]... FILE...\nCreate missing FILEs and update timestamps.\n\nOptions:\n"
    "  -c        do not create files\n"
    "  -a        change only access time\n"
    "  -m        change only modification time\n"
    "  --help    show this help";

int cmdTouch(Args args) {
  bool accessOnly = false, modificationOnly = false, noCreate = false, optionsDone = false;
  std::vector<std::string> operands;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "--no-create") {
      noCreate = true;
    } else {
      for (size_t i = 1; i < a.size();) {
        size_t len = 1;
        switch (a[i]) {
          case 'a': accessOnly = true; break;
          case 'c': noCreate = true; break;
          case 'm': modificationOnly = true; break;
          default:
            decodeRune(a, i, &len);
            fatalf("touch", "invalid option -- '%s'", a.substr(i, len).c_str());
            return 1;
        }
        i += len;
      }
    }
  }
  if (operands.empty()) {
    fatalf("touch", "missing file operand");
    return 1;
  }

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int status = 0;
  for (const std::string& op : operands) {
    struct stat st;
    bool exists = ::stat(op.c_str(), &st) == 0;
    bool missing = !exists && errno == ENOENT;
    struct timespec times[2] = {now, now};
    if (missing) {
      if (noCreate) continue;
      int fd;
      do {
        fd = ::open(op.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        fatalf("touch", "cannot touch '%s': %s", op.c_str(), Error::fromErrno("open", op).str().c_str());
        status = 1;
        continue;
      }
      if (::close(fd) != 0 && errno != EINTR) {
        fatalf("touch", "cannot close '%s': %s", op.c_str(), Error::fromErrno("close", op).str().c_str());
        status = 1;
      }
    } else if (exists && accessOnly != modificationOnly) {
      // The time not asked for is left as it is.
      times[accessOnly ? 1 : 0].tv_nsec = UTIME_OMIT;
    }
    if (::utimensat(AT_FDCWD, op.c_str(), times, 0) != 0) {
      fatalf("touch", "setting times of '%s': %s", op.c_str(), Error::fromErrno("chtimes", op).str().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
