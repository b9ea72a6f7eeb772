#include "frame/terminal_take.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "frame/raw_child.h"
#include "frame/unique_fd.h"

namespace kez {

namespace {

KEZ_RAW TerminalTakeFailure failed(TerminalTakeStep step, int err) { return {step, err}; }

KEZ_RAW bool sameNode(const struct stat& a, const struct stat& b) {
  return S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

}  // namespace

KEZ_RAW TerminalTakeFailure takeTerminal(const TerminalTake& take) {
  struct stat was;
  if (syscall(SYS_fstat, static_cast<long>(take.fd), &was) < 0)
    return failed(TerminalTakeStep::kInspect, errno);
  if (!S_ISCHR(was.st_mode)) return failed(TerminalTakeStep::kInspect, ENOTTY);
  // Which standard descriptors are this terminal, asked before the hang-up
  // makes them answer nothing.
  bool standard[3] = {false, false, false};
  if (take.reopen) {
    for (long fd = 0; fd < 3; ++fd) {
      unsigned dev = 0;
      standard[fd] = syscall(SYS_ioctl, fd, static_cast<long>(TIOCGDEV), &dev) == 0 &&
                     static_cast<dev_t>(dev) == was.st_rdev;
    }
  }
  if (syscall(SYS_fchown, static_cast<long>(take.fd), 0L, 0L) < 0)
    return failed(TerminalTakeStep::kOwner, errno);
  if (syscall(SYS_fchmod, static_cast<long>(take.fd), 0600L) < 0)
    return failed(TerminalTakeStep::kMode, errno);
  const long self = syscall(SYS_getpid);
  if (syscall(SYS_getsid, 0L) != self && syscall(SYS_setsid) < 0)
    return failed(TerminalTakeStep::kSession, errno);
  // The terminal may be this session's already; otherwise it is taken from
  // whichever session holds it (argument 1, which root may use).
  pid_t holder = 0;
  const bool ours =
      syscall(SYS_ioctl, static_cast<long>(take.fd), static_cast<long>(TIOCGSID), &holder) == 0 &&
      holder == self;
  if (!ours && syscall(SYS_ioctl, static_cast<long>(take.fd), static_cast<long>(TIOCSCTTY), 1L) < 0)
    return failed(TerminalTakeStep::kControl, errno);
  // The hang-up signals this session's leader, this process: SIGHUP is
  // ignored meanwhile, and ignoring it once more discards one that waits
  // behind a blocking mask (as in a child between clone and exec).
  KernelSigaction ignore{SIG_IGN, 0, nullptr, 0}, previous{};
  kernelSigaction(SIGHUP, &ignore, &previous);
  const long hung = syscall(SYS_vhangup);
  const int hangUpError = errno;
  kernelSigaction(SIGHUP, &ignore, nullptr);
  kernelSigaction(SIGHUP, &previous, nullptr);
  if (hung < 0) return failed(TerminalTakeStep::kHangUp, hangUpError);
  if (!take.reopen) return {};
  const long fresh = syscall(SYS_open, take.path, static_cast<long>(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fresh < 0) return failed(TerminalTakeStep::kOpen, errno);
  TerminalTakeFailure result{};
  struct stat now;
  if (syscall(SYS_fstat, fresh, &now) < 0 || !sameNode(was, now)) {
    result = failed(TerminalTakeStep::kChanged, 0);
  } else if (syscall(SYS_ioctl, fresh, static_cast<long>(TIOCSCTTY), 0L) < 0) {
    result = failed(TerminalTakeStep::kControl, errno);
  } else {
    for (long fd = 0; fd < 3 && result.step == TerminalTakeStep::kDone; ++fd) {
      if (standard[fd] && syscall(SYS_dup2, fresh, fd) < 0)
        result = failed(TerminalTakeStep::kStandard, errno);
    }
  }
  // A standard descriptor that was this terminal is open, so the fresh one
  // is never one of those.
  syscall(SYS_close, fresh);
  return result;
}

Error terminalTakeError(const TerminalTakeFailure& failure, std::string_view path) {
  const int e = failure.err;
  switch (failure.step) {
    case TerminalTakeStep::kDone: return {};
    case TerminalTakeStep::kInspect: return Error::sys(e, "stat terminal", path);
    case TerminalTakeStep::kOwner: return Error::sys(e, "set terminal owner", path);
    case TerminalTakeStep::kMode: return Error::sys(e, "set terminal mode", path);
    case TerminalTakeStep::kSession: return Error::sys(e, "start session for", path);
    case TerminalTakeStep::kControl: return Error::sys(e, "set controlling terminal", path);
    case TerminalTakeStep::kHangUp: return Error::sys(e, "hang up terminal", path);
    case TerminalTakeStep::kOpen: return Error::sys(e, "open", path);
    case TerminalTakeStep::kChanged: {
      std::string m = "terminal ";
      return Error::text(m.append(path).append(" changed"));
    }
    case TerminalTakeStep::kStandard: return Error::sys(e, "set standard descriptors to", path);
  }
  return Error::sys(e, "take terminal", path);
}

namespace {

// The node in dir with device number dev that is the terminal of session
// sid; "" when there is none.
std::string sessionTerminalIn(const char* dir, dev_t dev, pid_t sid) {
  DIR* d = opendir(dir);
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    std::string name = std::string(dir) + "/" + e->d_name;
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev) continue;
    // Device numbers repeat across pseudo-terminal file systems: only the
    // node that opens this session's own terminal will do.
    UniqueFd fd(open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    pid_t holder = 0;
    if (fd.valid() && ioctl(fd.get(), TIOCGSID, &holder) == 0 && holder == sid) {
      found = std::move(name);
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

Result<std::string> terminalNodeName(int fd) {
  unsigned dev = 0;
  if (ioctl(fd, TIOCGDEV, &dev) != 0) return Error::fromErrno("find terminal device");
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::fromErrno("stat terminal");
  if (S_ISCHR(st.st_mode) && st.st_rdev == static_cast<dev_t>(dev)) {
    char name[PATH_MAX];
    if (int e = ttyname_r(fd, name, sizeof name))
      return Error::wrap("find terminal name", Error::sys(e));
    return std::string(name);
  }
  // Opened through a node every process shares: the terminal behind it
  // is found only as the caller's controlling terminal.
  const pid_t sid = getsid(0);
  pid_t holder = 0;
  if (ioctl(fd, TIOCGSID, &holder) == 0 && holder == sid) {
    for (const char* dir : {"/dev/pts", "/dev"}) {
      std::string name = sessionTerminalIn(dir, static_cast<dev_t>(dev), sid);
      if (!name.empty()) return name;
    }
  }
  return Error::text("cannot find the device node of this terminal");
}

}  // namespace kez
