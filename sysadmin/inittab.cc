#include "sysadmin/inittab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <deque>

#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/terminal_take.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "process/program_start.h"
#include "process/signal_names.h"

namespace kez {

const std::array<std::string_view, 10> initActions = {
    "sysinit",  "wait",       "once",      "respawn",   "askfirst",
    "shutdown", "ctrlaltdel", "powerfail", "powerwait", "powerokwait"};

bool isInitAction(std::string_view word) {
  return std::find(initActions.begin(), initActions.end(), word) != initActions.end();
}

Result<std::vector<InittabEntry>> parseInittab(Reader& in) {
  std::vector<InittabEntry> entries;
  std::string errors;
  auto addError = [&](const std::string& message) {
    if (!errors.empty()) errors += '\n';
    errors += message;
  };
  LineScanner scanner = newLineScanner(in);
  std::string_view raw;
  for (int number = 1; scanner.next(&raw); ++number) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[4];
    size_t count = 0;
    while (count < 3) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      fields[count++] = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    if (count < 3) {
      addError(strf("line %d: expected id:runlevels:action:process", number));
      continue;
    }
    fields[3] = line;
    InittabEntry entry{std::string(trimSpace(fields[0])), std::string(trimSpace(fields[1])),
                       std::string(trimSpace(fields[2])), std::string(trimSpace(fields[3])),
                       number};
    if (!isInitAction(entry.action)) {
      addError(strf("line %d: unsupported action %s", number, quote(entry.action).c_str()));
    } else if (entry.command.empty()) {
      addError(strf("line %d: empty process", number));
    } else {
      entries.push_back(std::move(entry));
    }
  }
  if (scanner.err()) addError(scanner.err().str());
  if (errors.empty()) return entries;
  return {std::move(entries), Error::text(errors)};
}

Result<std::vector<InittabEntry>> readInittab(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path);
  Input in(fd, path, true);
  Result<std::vector<InittabEntry>> r = parseInittab(in);
  (void)in.close();
  return r;
}

std::string initTerminalPath(const InittabEntry& entry) {
  if (entry.id.empty()) return "";
  return entry.id.front() == '/' ? entry.id : joinPath("/dev", entry.id);
}

namespace {

constexpr const char* kConsole = "/dev/console";

// init's console: one record per process, as the descriptors are.
struct InitConsole {
  bool standard[3] = {false, false, false};  // which of 0 to 2 are the console
  dev_t device = 0;                          // its terminal's number; 0: none found
};
InitConsole console;

// Where init's message lines go when standard error is a terminal: a
// description of that terminal of init's own, which does not block, and
// the lines that found its output stopped.
struct MessageLine {
  int fd = -1;       // -1: standard error itself (no terminal)
  std::string path;  // the node it is opened by again after a hang-up
  dev_t device = 0;  // the terminal it must be
  std::deque<std::string> waiting;
  bool headBegun = false;  // part of the first waiting line is out already
};
MessageLine messages;

bool takesConsole(const InittabEntry& entry) {
  return entry.id.empty() && !entry.emergency && console.standard[0] &&
         (entry.action == "respawn" || entry.action == "askfirst");
}

void clearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The message line's description, opened (again) by its node: the number
// it had stays, so that nothing else takes it meanwhile.
void openMessageLine() {
  if (messages.path.empty()) return;
  int fd = messages.path == kConsole
               ? openInitConsole(true)
               : open(messages.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (terminalDevice(fd) != messages.device) {
    close(fd);
  } else if (messages.fd < 0) {
    messages.fd = fd;
  } else {
    (void)dup3(fd, messages.fd, O_CLOEXEC);
    close(fd);
  }
}

// Standard error's terminal, when it is one, becomes the message line.
void adoptMessageLine() {
  const dev_t device = terminalDevice(STDERR_FILENO);
  if (device == 0) return;
  if (console.standard[STDERR_FILENO]) {
    messages.path = kConsole;
  } else {
    Result<std::string> node = terminalNodeName(STDERR_FILENO);
    if (!node.ok()) return;
    messages.path = node.value;
  }
  messages.device = device;
  openMessageLine();
}

}  // namespace

int openInitConsole(bool forMessages) {
  int fd = open(kConsole, O_RDWR | O_NOCTTY | O_NONBLOCK | (forMessages ? O_CLOEXEC : 0));
  if (fd < 0) return -1;
  if (forMessages) return fd;
  clearNonBlocking(fd);
  return fd;
}

void adoptInitConsole() {
  UniqueFd fd(openInitConsole(true));
  const dev_t device = fd.valid() ? terminalDevice(fd.get()) : 0;
  if (device != 0) {
    console.device = device;
    for (int i = 0; i < 3; ++i) console.standard[i] = terminalDevice(i) == device;
  }
  adoptMessageLine();
}

void reopenInitConsole() {
  if (console.standard[0] || console.standard[1] || console.standard[2]) {
    int fd = openInitConsole();
    if (fd >= 0) {
      for (int i = 0; i < 3; ++i) {
        if (console.standard[i] && fd != i) dup2(fd, i);
      }
      if (fd > 2) close(fd);
    }
  }
  openMessageLine();
}

Result<EntryTerminal> openEntryTerminal(const InittabEntry& entry) {
  EntryTerminal terminal;
  if (!entry.id.empty()) {
    terminal.path = initTerminalPath(entry);
  } else if (takesConsole(entry)) {
    // Asked at each start rather than once at boot: the boot entries may be
    // what fills /dev.
    UniqueFd fd(openInitConsole(true));
    Result<std::string> node =
        fd.valid() ? terminalNodeName(fd.get()) : Result<std::string>(Error::fromErrno());
    if (!node.ok()) return Error::wrap(std::string("open terminal ") + kConsole, node.err);
    terminal.path = std::move(node.value);
  } else {
    return terminal;
  }
  terminal.fd.reset(open(terminal.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  unsigned number = 0;
  if (!terminal.fd.valid() || ioctl(terminal.fd.get(), TIOCGDEV, &number) != 0) {
    Error cause = Error::fromErrno();
    return Error::wrap("open terminal " + terminal.path, cause);
  }
  clearNonBlocking(terminal.fd.get());
  terminal.device = static_cast<dev_t>(number);
  return terminal;
}

Error releaseInitTerminal(const std::string& path, dev_t device) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno("pipe");
  // Asked before the child starts: it may use nothing but system calls.
  int held[4] = {-1, -1, -1, -1};
  if (device != 0 && device == console.device) {
    for (int i = 0; i < 3; ++i) held[i] = console.standard[i] ? i : -1;
    held[3] = messages.device == device ? messages.fd : -1;
  }
  // init's own signal handlers must never run in the child: every signal
  // stays blocked there, and the child's SIGHUP is discarded by the take.
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) {
    TerminalTakeFailure failure{};
    // Not waiting for a carrier: init waits for this child.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    unsigned number = 0;
    if (fd < 0) {
      failure = {TerminalTakeStep::kOpen, errno};
    } else if (ioctl(fd, TIOCGDEV, &number) != 0 || number != device) {
      failure = {TerminalTakeStep::kChanged, 0};
      close(fd);
      fd = -1;
    }
    // The console's node gone, or another terminal under its name: the
    // console is taken through a descriptor of it that init holds (one
    // that no hang-up reached since it was opened).
    for (int i = 0; fd < 0 && i < 4; ++i) {
      if (held[i] >= 0 && ioctl(held[i], TIOCGDEV, &number) == 0 && number == device) fd = held[i];
    }
    if (fd >= 0) failure = takeTerminal({.fd = fd, .path = path.c_str()});
    (void)!write(report[1], &failure, sizeof failure);
    _exit(0);
  }
  const int forkError = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Error::sys(forkError, "fork");
  }
  TerminalTakeFailure failure{};
  ssize_t n;
  while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  (void)waitProgram(pid);
  reopenInitConsole();
  if (n != static_cast<ssize_t>(sizeof failure)) return Error::sys(EIO, "give back terminal", path);
  return terminalTakeError(failure, path);
}

Result<pid_t> startInitEntry(const InittabEntry& entry, EntryTerminal terminal) {
  std::string command = entry.command;
  if (command.starts_with("-/")) command.erase(0, 1);
  if (entry.action == "askfirst") {
    command.insert(0, "echo 'Please press Enter to activate this console.'; read _; ");
  }
  std::vector<std::string> argv{"/bin/sh", "-c", command};
  ProgramRequest request{"/bin/sh", &argv};
  const bool takes = !terminal.path.empty();
  if (takes) {
    // On the console, init's output that went elsewhere stays there.
    const bool onConsole = entry.id.empty();
    const int fd = terminal.fd.get();
    request.stdinFd = fd;
    request.stdoutFd = onConsole && !console.standard[1] ? STDOUT_FILENO : fd;
    request.stderrFd = onConsole && !console.standard[2] ? STDERR_FILENO : fd;
    request.sessionTerminal = std::move(terminal.path);
  } else {
    request.newProcessGroup = true;
    // The foreground group can be asked for only of the controlling
    // terminal, so a query that succeeds tells that it is one.
    request.foreground = entry.emergency && tcgetpgrp(STDIN_FILENO) >= 0;
  }
  bool notFound = false;
  Result<pid_t> pid = startProgram(request, &notFound);
  if (takes) {
    terminal.fd.reset();
    // The take hung up every earlier descriptor of the terminal, init's
    // own too when it is the console.
    reopenInitConsole();
  }
  return pid;
}

Result<pid_t> startInitEntry(const InittabEntry& entry) {
  Result<EntryTerminal> terminal = openEntryTerminal(entry);
  if (!terminal.ok()) return terminal.err;
  return startInitEntry(entry, std::move(terminal.value));
}

std::string initEndText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return strf("exit status %d", WEXITSTATUS(waitStatus));
  int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : WSTOPSIG(waitStatus);
  return "signal " + signalName(sig);
}

Result<int> waitInitEntry(pid_t pid, InitEntryWait how) {
  // Its end wakes the wait at once where the kernel hands out a descriptor
  // for it; elsewhere a look every pass of the loop's period finds it.
  UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return Error::fromErrno("wait");
    if (how == InitEntryWait::kOutputFlowing) keepInitOutputFlowing();
    flushInitMessages();
    pollfd fds[2] = {{ended.get(), POLLIN, 0}, {initMessageLineWaiting(), POLLOUT, 0}};
    int timeout = -1;
    if (how == InitEntryWait::kOutputFlowing) {
      timeout = kFlowLookMs;
    } else if (!ended.valid()) {
      timeout = kEntryLookMs;
    }
    (void)poll(fds, 2, timeout);
  }
}

void runInitEntryAndWait(const InittabEntry& entry, InitEntryWait how) {
  Result<pid_t> pid = startInitEntry(entry);
  if (!pid.ok()) {
    logInit("line %d: %s", entry.line, pid.err.str().c_str());
    return;
  }
  Result<int> status = waitInitEntry(pid.value, how);
  if (!status.ok()) {
    logInit("line %d (%s): %s", entry.line, entry.action.c_str(), status.err.str().c_str());
  } else if (!WIFEXITED(status.value) || WEXITSTATUS(status.value) != 0) {
    logInit("line %d (%s): %s", entry.line, entry.action.c_str(),
            initEndText(status.value).c_str());
  }
}

void runInitActions(const std::vector<InittabEntry>& entries, std::string_view action,
                    InitEntryWait how) {
  for (const InittabEntry& entry : entries) {
    if (entry.action == action) runInitEntryAndWait(entry, how);
  }
}

void logInit(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = "init: ";
  line += vstrf(format, ap);
  va_end(ap);
  line += '\n';
  if (messages.fd >= 0) {
    if (messages.waiting.size() >= kWaitingInitMessages) {
      // The oldest whole line goes; one begun already is finished first.
      messages.waiting.erase(messages.waiting.begin() + (messages.headBegun ? 1 : 0));
    }
    messages.waiting.push_back(std::move(line));
    flushInitMessages();
    return;
  }
  // One write, so that lines of init and of its children never interleave
  // within a line; a failure has nowhere to be reported.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EIO &&
      console.standard[STDERR_FILENO]) {
    reopenInitConsole();
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
}

void flushInitMessages() {
  bool reopened = false;
  while (messages.fd >= 0 && !messages.waiting.empty()) {
    std::string& head = messages.waiting.front();
    // One write a line, as long as the terminal takes it whole.
    const ssize_t n = write(messages.fd, head.data(), head.size());
    if (n > 0 && static_cast<size_t>(n) < head.size()) {
      head.erase(0, static_cast<size_t>(n));
      messages.headBegun = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Output stopped, or no room: the line waits, never init.
    if (n == 0 || (n < 0 && errno == EAGAIN)) return;
    if (n < 0 && errno == EIO && !reopened) {
      reopened = true;
      reopenInitConsole();
      continue;
    }
    // Written whole, or failing for good: the line goes.
    messages.waiting.pop_front();
    messages.headBegun = false;
  }
}

int initMessageLineWaiting() { return messages.waiting.empty() ? -1 : messages.fd; }

void keepInitOutputFlowing() {
  // init's message line and the standard descriptors its entries write
  // to; one that takes nothing now is restarted (one merely full is
  // restarted to no effect).
  for (int fd : {messages.fd, STDOUT_FILENO, STDERR_FILENO}) {
    if (fd < 0 || terminalDevice(fd) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 0) restartTerminalOutput(fd);
  }
}

void drainInitMessages(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    keepInitOutputFlowing();
    flushInitMessages();
    const int fd = initMessageLineWaiting();
    if (fd < 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLOUT, 0};
    (void)poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kFlowLookMs)));
  }
}

void pauseInitForever() {
  for (;;) pause();
}

}  // namespace kez
