#include "frame/terminal_take.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <linux/major.h>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "frame/raw_child.h"
#include "frame/unique_fd.h"

namespace kez {

namespace {

KEZ_RAW TerminalTakeFailure failed(TerminalTakeStep step, int err) { return {step, err}; }

KEZ_RAW bool sameNode(const struct stat& a, const struct stat& b) {
  return S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// The major number, spelt out: the library's form may not be called here.
KEZ_RAW constexpr unsigned long majorOf(dev_t dev) {
  return ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffUL);
}

KEZ_RAW constexpr bool isPseudoTerminalNumber(dev_t dev) {
  return majorOf(dev) >= UNIX98_PTY_SLAVE_MAJOR &&
         majorOf(dev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

KEZ_RAW long monotonicNanoseconds() {
  timespec now{};
  syscall(SYS_clock_gettime, static_cast<long>(CLOCK_MONOTONIC), &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

}  // namespace

KEZ_RAW void restartTerminalOutput(int fd) {
  // A request's stop (TCOOFF) ends on TCOON only; a typed stop (^S) only
  // when the terminal stops honouring ^S, so that is switched off and on
  // again, after the TCOON (a terminal stopped both ways starts on neither
  // alone).
  syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCXONC), static_cast<long>(TCOON));
  // Read twice rather than copied: nothing here may call the library.
  struct termios mode, without;
  if (syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCGETS), &mode) == 0 &&
      (mode.c_iflag & IXON) &&
      syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCGETS), &without) == 0) {
    without.c_iflag &= ~static_cast<tcflag_t>(IXON);
    if (syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCSETS), &without) == 0)
      syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCSETS), &mode);
  }
}

KEZ_RAW dev_t terminalDevice(int fd) {
  unsigned number = 0;
  if (syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TIOCGDEV), &number) < 0) return 0;
  return static_cast<dev_t>(number);
}

KEZ_RAW TerminalIdentity terminalIdentity(int fd) {
  TerminalIdentity identity;
  identity.device = terminalDevice(fd);
  if (!isPseudoTerminalNumber(identity.device)) return identity;
  // Only a node of the pseudo-terminal file system opens its terminal (or
  // a node bound from there, which keeps that file system); /dev/tty is
  // every terminal's and tells none.
  struct stat st;
  if (syscall(SYS_fstat, static_cast<long>(fd), &st) == 0 && S_ISCHR(st.st_mode) &&
      st.st_rdev == identity.device)
    identity.fileSystem = st.st_dev;
  return identity;
}

bool sameTerminal(const TerminalIdentity& a, const TerminalIdentity& b) {
  return a.device != 0 && a.device == b.device &&
         (a.fileSystem == b.fileSystem || a.fileSystem == 0 || b.fileSystem == 0);
}

bool isPseudoTerminal(const TerminalIdentity& terminal) {
  return isPseudoTerminalNumber(terminal.device);
}

KEZ_RAW bool awaitTerminalOutputShown(int fd, const timespec& until) {
  constexpr long kLookNs = 20 * 1000000L;
  const dev_t device = terminalDevice(fd);
  if (device == 0) return false;
  const bool pseudo = isPseudoTerminalNumber(device);
  const long end = until.tv_sec * 1000000000L + until.tv_nsec;
  for (;;) {
    if (pseudo) {
      // The one thing this side learns: the other side is closed, and
      // nothing will be read any more.
      pollfd p{fd, POLLOUT, 0};
      if (syscall(SYS_poll, &p, 1L, 0L) > 0 && (p.revents & POLLHUP)) return false;
    } else {
      int queued = 0;
      if (syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TIOCOUTQ), &queued) < 0)
        return false;
      if (queued == 0) return true;
    }
    const long now = monotonicNanoseconds();
    if (now >= end) return false;
    const long next = now + kLookNs < end ? now + kLookNs : end;
    const timespec at{next / 1000000000L, next % 1000000000L};
    syscall(SYS_clock_nanosleep, static_cast<long>(CLOCK_MONOTONIC),
            static_cast<long>(TIMER_ABSTIME), &at, nullptr);
  }
}

namespace {

// Output flows again, and nothing that waited, in either direction, is
// kept. A failure here leaves a terminal that is still taken, only
// quieter: it is not the take's.
KEZ_RAW void restartOutput(int fd) {
  restartTerminalOutput(fd);
  syscall(SYS_ioctl, static_cast<long>(fd), static_cast<long>(TCFLSH),
          static_cast<long>(TCIOFLUSH));
}

}  // namespace

namespace {

// The kernel's record of getdents64.
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The directory entries of an open directory, one getdents64 buffer at a
// time: each name is handed to visit, which says whether to go on.
template <class Visit>
KEZ_RAW bool eachEntry(long dir, Visit visit) {
  alignas(8) char buf[2048];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, static_cast<long>(sizeof buf));
    if (n <= 0) return true;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const KernelDirent*>(buf + at);
      at += e->reclen;
      if (e->name[0] == '.') continue;
      if (!visit(e->name)) return false;
    }
  }
}

// path + "/" + name into out (of size kPathBytes); false when it does not fit.
constexpr int kPathBytes = 96;
KEZ_RAW bool joinRaw(char* out, const char* path, const char* name) {
  int i = 0;
  for (const char* p = path; *p != '\0'; ++p) {
    if (i >= kPathBytes - 2) return false;
    out[i++] = *p;
  }
  out[i++] = '/';
  for (const char* p = name; *p != '\0'; ++p) {
    if (i >= kPathBytes - 1) return false;
    out[i++] = *p;
  }
  out[i] = '\0';
  return true;
}

KEZ_RAW long numberOf(const char* name) {
  long v = 0;
  if (*name == '\0') return -1;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || v > 100000000L) return -1;
    v = v * 10 + (*name - '0');
  }
  return v;
}

// Whether the process at /proc/PID runs with owner as one of its user IDs
// (real, effective, saved or file-system): unknown counts as yes.
KEZ_RAW bool runsAs(const char* process, uid_t owner) {
  char path[kPathBytes];
  if (!joinRaw(path, process, "status")) return true;
  const long fd = syscall(SYS_open, path, static_cast<long>(O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;  // gone meanwhile
  char text[4096];
  long got = 0, n;
  while (got < static_cast<long>(sizeof text) - 1 &&
         (n = syscall(SYS_read, fd, text + got, static_cast<long>(sizeof text - 1 - got))) > 0)
    got += n;
  syscall(SYS_close, fd);
  text[got] = '\0';
  for (long at = 0; at < got; ++at) {
    if ((at != 0 && text[at - 1] != '\n') || text[at] != 'U' || text[at + 1] != 'i' ||
        text[at + 2] != 'd' || text[at + 3] != ':')
      continue;
    long i = at + 4;
    for (int field = 0; field < 4; ++field) {
      while (text[i] == '\t' || text[i] == ' ') ++i;
      unsigned long v = 0;
      if (text[i] < '0' || text[i] > '9') return true;
      while (text[i] >= '0' && text[i] <= '9')
        v = v * 10 + static_cast<unsigned long>(text[i++] - '0');
      if (v == owner) return true;
    }
    return false;
  }
  return true;
}

// The descriptors of the terminal the caller's parent holds (its own,
// which its children inherit until they close or replace them).
struct ParentDescriptors {
  long pid = 0;
  int count = 0;
  int fds[16];
};

// Whether a task's descriptor table (its fd directory) holds the terminal
// in a description other than one the parent holds.
KEZ_RAW bool holdsTerminal(const char* fdDir, dev_t device, long pid,
                           const ParentDescriptors& parent) {
  const long dir = syscall(SYS_open, fdDir, static_cast<long>(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;  // gone meanwhile
  bool held = false;
  eachEntry(dir, [&](const char* name) KEZ_RAW {
    char path[kPathBytes];
    struct stat st;
    if (!joinRaw(path, fdDir, name) || syscall(SYS_stat, path, &st) != 0 || !S_ISCHR(st.st_mode) ||
        st.st_rdev != device)
      return true;
    const long fd = numberOf(name);
    for (int i = 0; i < parent.count; ++i) {
      if (pid != 0 && syscall(SYS_kcmp, pid, parent.pid, 0L /* KCMP_FILE */, fd,
                              static_cast<long>(parent.fds[i])) == 0)
        return true;
    }
    held = true;
    return false;
  });
  syscall(SYS_close, dir);
  return held;
}

}  // namespace

KEZ_RAW bool terminalUsedElsewhere(const TerminalIdentity& terminal, uid_t owner) {
  const long self = syscall(SYS_getpid), parent = syscall(SYS_getppid);
  const long proc =
      syscall(SYS_open, "/proc", static_cast<long>(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc < 0) return true;
  // The parent's own descriptors of the terminal (init's of its console):
  // its other children share them between their start and their exec.
  ParentDescriptors mine;
  mine.pid = parent;
  char parentDir[kPathBytes], parentFds[kPathBytes], number[24];
  {
    int at = sizeof number - 1;
    number[at] = '\0';
    for (long v = parent; at > 0 && (v != 0 || at == static_cast<int>(sizeof number) - 1); v /= 10)
      number[--at] = static_cast<char>('0' + v % 10);
    if (joinRaw(parentDir, "/proc", number + at) && joinRaw(parentFds, parentDir, "fd")) {
      const long dir =
          syscall(SYS_open, parentFds, static_cast<long>(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir >= 0) {
        eachEntry(dir, [&](const char* name) KEZ_RAW {
          char path[kPathBytes];
          struct stat st;
          if (joinRaw(path, parentFds, name) && syscall(SYS_stat, path, &st) == 0 &&
              S_ISCHR(st.st_mode) && st.st_rdev == terminal.device)
            mine.fds[mine.count++] = static_cast<int>(numberOf(name));
          return mine.count < 16;
        });
        syscall(SYS_close, dir);
      }
    }
  }
  bool used = false;
  bool any = false;
  eachEntry(proc, [&](const char* name) KEZ_RAW {
    const long pid = numberOf(name);
    if (pid <= 0) return true;
    any = true;
    if (pid == self || pid == parent) return true;
    char process[kPathBytes], tasks[kPathBytes];
    if (!joinRaw(process, "/proc", name) || !joinRaw(tasks, process, "task")) {
      used = true;
      return false;
    }
    if (owner != 0 && runsAs(process, owner)) {
      used = true;
      return false;
    }
    // A thread may keep a descriptor table of its own.
    const long dir =
        syscall(SYS_open, tasks, static_cast<long>(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) return true;  // gone meanwhile
    eachEntry(dir, [&](const char* task) KEZ_RAW {
      char taskDir[kPathBytes], fdDir[kPathBytes];
      if (!joinRaw(taskDir, tasks, task) || !joinRaw(fdDir, taskDir, "fd") ||
          holdsTerminal(fdDir, terminal.device, numberOf(task), mine))
        used = true;
      return !used;
    });
    syscall(SYS_close, dir);
    return !used;
  });
  syscall(SYS_close, proc);
  // No process at all: /proc is no process table.
  return used || !any;
}

KEZ_RAW TerminalTakeFailure takeTerminal(const TerminalTake& take) {
  struct stat was;
  if (syscall(SYS_fstat, static_cast<long>(take.fd), &was) < 0)
    return failed(TerminalTakeStep::kInspect, errno);
  if (!S_ISCHR(was.st_mode)) return failed(TerminalTakeStep::kInspect, ENOTTY);
  // The terminal's own number: a node every process shares (/dev/console)
  // has another.
  const TerminalIdentity identity = terminalIdentity(take.fd);
  if (!identity) return failed(TerminalTakeStep::kInspect, errno);
  // Which standard descriptors are this terminal, asked before the hang-up
  // makes them answer nothing.
  bool standard[3] = {false, false, false};
  if (take.reopen) {
    for (int fd = 0; fd < 3; ++fd) standard[fd] = sameTerminal(terminalIdentity(fd), identity);
  }
  if (syscall(SYS_fchown, static_cast<long>(take.fd), 0L, 0L) < 0)
    return failed(TerminalTakeStep::kOwner, errno);
  if (syscall(SYS_fchmod, static_cast<long>(take.fd), 0600L) < 0)
    return failed(TerminalTakeStep::kMode, errno);
  const bool show = take.showUntil.tv_sec != 0 || take.showUntil.tv_nsec != 0;
  // The node is root's now, so no one opens the terminal again; whether
  // anyone but the caller still can use it is asked once, here. The former
  // owner counts as a user whatever he holds: a descriptor may wait for him
  // where no table shows it (in a message on a socket).
  const bool showFirst = show && !terminalUsedElsewhere(identity, was.st_uid);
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
  // The kernel lets queued output drain before it changes the discipline:
  // output is restarted first, where the discipline in place answers that,
  // and the discipline is changed only when it is not the usual one.
  int discipline = N_TTY;
  if (syscall(SYS_ioctl, static_cast<long>(take.fd), static_cast<long>(TIOCGETD), &discipline) < 0)
    return failed(TerminalTakeStep::kDiscipline, errno);
  if (discipline != N_TTY) {
    restartOutput(take.fd);
    discipline = N_TTY;
    if (syscall(SYS_ioctl, static_cast<long>(take.fd), static_cast<long>(TIOCSETD), &discipline) <
        0)
      return failed(TerminalTakeStep::kDiscipline, errno);
  }
  // The hang-up discards what the terminal has not sent yet: where no one
  // else can use the terminal, that may show first.
  if (showFirst) {
    restartTerminalOutput(take.fd);
    awaitTerminalOutputShown(take.fd, take.showUntil);
  }
  // Typed input is nobody's now; output stays (what the hang-up keeps of
  // it), and stays stopped until the hang-up, so that a write of a former
  // user held by the stop fails rather than shows.
  syscall(SYS_ioctl, static_cast<long>(take.fd), static_cast<long>(TCFLSH),
          static_cast<long>(TCIFLUSH));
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
  // Not waiting for a carrier; blocking again once open, as the standard
  // descriptors it becomes must be.
  const long fresh = take.reopen || !showFirst
                         ? syscall(SYS_open, take.path,
                                   static_cast<long>(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
                         : -1;
  TerminalTakeFailure result{};
  struct stat now;
  if (fresh < 0) {
    if (take.reopen) return failed(TerminalTakeStep::kOpen, errno);
    return {};
  } else if (syscall(SYS_fstat, fresh, &now) < 0 || !sameNode(was, now)) {
    result = failed(TerminalTakeStep::kChanged, 0);
  } else {
    // Nothing of a former user can use the terminal any more: its output
    // flows again, and may show what waits before the next session.
    restartTerminalOutput(fresh);
    if (show && !showFirst) awaitTerminalOutputShown(fresh, take.showUntil);
    if (!take.reopen) {
      syscall(SYS_close, fresh);
      return {};
    }
    if (const long flags = syscall(SYS_fcntl, fresh, static_cast<long>(F_GETFL));
        flags < 0 ||
        syscall(SYS_fcntl, fresh, static_cast<long>(F_SETFL), flags & ~long{O_NONBLOCK}) < 0) {
      result = failed(TerminalTakeStep::kOpen, errno);
    } else if (syscall(SYS_ioctl, fresh, static_cast<long>(TIOCSCTTY), 0L) < 0) {
      result = failed(TerminalTakeStep::kControl, errno);
    } else {
      for (long fd = 0; fd < 3 && result.step == TerminalTakeStep::kDone; ++fd) {
        if (standard[fd] && syscall(SYS_dup2, fresh, fd) < 0)
          result = failed(TerminalTakeStep::kStandard, errno);
      }
    }
  }
  // A standard descriptor that was this terminal is open, so the fresh one
  // is never one of those.
  syscall(SYS_close, fresh);
  // A give-back whose node changed meanwhile gave back what it took.
  if (!take.reopen) return {};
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
    case TerminalTakeStep::kDiscipline: return Error::sys(e, "set line discipline of", path);
    case TerminalTakeStep::kChanged: {
      std::string m = "terminal ";
      return Error::text(m.append(path).append(" changed"));
    }
    case TerminalTakeStep::kStandard: return Error::sys(e, "set standard descriptors to", path);
  }
  return Error::sys(e, "take terminal", path);
}

namespace {

// The numbers of the nodes every process shares: /dev/tty, /dev/console and
// /dev/ptmx.
bool isSharedTerminalNumber(dev_t dev) { return major(dev) == 5 && minor(dev) <= 2; }

// Whether the node at path opens the terminal of session sid.
bool opensSessionTerminal(const std::string& path, pid_t sid) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  pid_t holder = 0;
  return fd.valid() && ioctl(fd.get(), TIOCGSID, &holder) == 0 && holder == sid;
}

// The character nodes in dir with device number dev, in name order; held
// asked of the pseudo-terminal ones only when fdHeld.
void collectNodes(const char* dir, dev_t dev, bool fdHeld, pid_t sid,
                  std::vector<TerminalNode>* out) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  std::vector<TerminalNode> found;
  while (dirent* e = readdir(d)) {
    std::string name = std::string(dir) + "/" + e->d_name;
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev) continue;
    found.push_back({std::move(name), st.st_rdev, false});
  }
  closedir(d);
  std::sort(found.begin(), found.end(),
            [](const TerminalNode& a, const TerminalNode& b) { return a.path < b.path; });
  for (TerminalNode& n : found) {
    n.held = fdHeld && isPseudoTerminalNumber(dev) && opensSessionTerminal(n.path, sid);
    out->push_back(std::move(n));
  }
}

// The name of the node fd was opened through (st is fd's): the name the
// kernel keeps for it, when it still leads there, else the first node of
// the same file under /dev/pts or /dev. The file system alone is asked,
// never the terminal.
std::optional<std::string> openedNodeName(int fd, const struct stat& st) {
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), link, sizeof link - 1);
  struct stat there {};
  if (n > 0 && link[0] == '/') {
    link[n] = '\0';
    if (lstat(link, &there) == 0 && sameNode(st, there)) return std::string(link, n);
  }
  for (const char* dir : {"/dev/pts", "/dev"}) {
    std::vector<TerminalNode> nodes;
    collectNodes(dir, st.st_rdev, false, 0, &nodes);
    for (const TerminalNode& node : nodes) {
      if (lstat(node.path.c_str(), &there) == 0 && sameNode(st, there)) return node.path;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> chooseTerminalNode(dev_t device, const std::vector<TerminalNode>& nodes) {
  if (!isSharedTerminalNumber(device)) {
    for (const TerminalNode& n : nodes) {
      if (n.rdev == device && (n.held || !isPseudoTerminalNumber(device))) return n.path;
    }
  }
  return Error::text("cannot find the device node of this terminal");
}

Result<std::string> terminalNodeName(int fd) {
  const dev_t dev = terminalDevice(fd);
  if (dev == 0) return Error::fromErrno("find terminal device");
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::fromErrno("stat terminal");
  if (S_ISCHR(st.st_mode) && st.st_rdev == dev && !isSharedTerminalNumber(dev)) {
    if (std::optional<std::string> name = openedNodeName(fd, st)) return *name;
    return Error::text("cannot find the device node of this terminal");
  }
  // Opened through a node every process shares: the terminal's own node is
  // looked for by its number.
  const pid_t sid = getsid(0);
  pid_t holder = 0;
  const bool held = ioctl(fd, TIOCGSID, &holder) == 0 && holder == sid;
  std::vector<TerminalNode> nodes;
  for (const char* dir : {"/dev/pts", "/dev"}) collectNodes(dir, dev, held, sid, &nodes);
  return chooseTerminalNode(dev, nodes);
}

}  // namespace kez
