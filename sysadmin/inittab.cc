#include "sysadmin/inittab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>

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

// Which of init's standard descriptors are its console: one record per
// process, as the descriptors are.
bool consoleDescriptors[3] = {false, false, false};

bool takesConsole(const InittabEntry& entry) {
  return entry.id.empty() && !entry.emergency && consoleDescriptors[0] &&
         (entry.action == "respawn" || entry.action == "askfirst");
}

}  // namespace

void adoptInitConsole() {
  UniqueFd console(open(kConsole, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  unsigned number = 0;
  if (!console.valid() || ioctl(console.get(), TIOCGDEV, &number) != 0) return;
  for (int fd = 0; fd < 3; ++fd) {
    unsigned dev = 0;
    consoleDescriptors[fd] = ioctl(fd, TIOCGDEV, &dev) == 0 && dev == number;
  }
}

void reopenInitConsole() {
  if (!consoleDescriptors[0] && !consoleDescriptors[1] && !consoleDescriptors[2]) return;
  // Never a controlling terminal: a hang-up would then signal init. Not
  // waiting for a carrier either (process 1 must never block here); the
  // descriptors block again once they are init's.
  int fd = open(kConsole, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  for (int i = 0; i < 3; ++i) {
    if (consoleDescriptors[i] && fd != i) dup2(fd, i);
  }
  if (fd > 2) close(fd);
}

Result<std::string> initEntryTerminal(const InittabEntry& entry) {
  if (!entry.id.empty()) return initTerminalPath(entry);
  if (!takesConsole(entry)) return std::string();
  // Asked at each start and give-back rather than once at boot: the boot
  // entries may be what fills /dev.
  UniqueFd console(open(kConsole, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  Result<std::string> node =
      console.valid() ? terminalNodeName(console.get()) : Result<std::string>(Error::fromErrno());
  if (!node.ok()) return Error::wrap(std::string("open terminal ") + kConsole, node.err);
  return node;
}

Error releaseInitTerminal(const std::string& path) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno("pipe");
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
    if (fd < 0) {
      failure = {TerminalTakeStep::kOpen, errno};
    } else {
      failure = takeTerminal({.fd = fd, .path = path.c_str()});
    }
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

Result<pid_t> startInitEntry(const InittabEntry& entry) {
  std::string command = entry.command;
  if (command.starts_with("-/")) command.erase(0, 1);
  if (entry.action == "askfirst") {
    command.insert(0, "echo 'Please press Enter to activate this console.'; read _; ");
  }
  std::vector<std::string> argv{"/bin/sh", "-c", command};
  ProgramRequest request{"/bin/sh", &argv};
  Result<std::string> path = initEntryTerminal(entry);
  if (!path.ok()) return path.err;
  int terminal = -1;
  if (!path.value.empty()) {
    terminal = open(path.value.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      Error cause = Error::fromErrno();
      return Error::wrap("open terminal " + path.value, cause);
    }
    // On the console, init's output that went elsewhere stays there.
    const bool console = entry.id.empty();
    request.stdinFd = terminal;
    request.stdoutFd = console && !consoleDescriptors[1] ? STDOUT_FILENO : terminal;
    request.stderrFd = console && !consoleDescriptors[2] ? STDERR_FILENO : terminal;
    request.sessionTerminal = std::move(path.value);
  } else {
    request.newProcessGroup = true;
    // The foreground group can be asked for only of the controlling
    // terminal, so a query that succeeds tells that it is one.
    request.foreground = entry.emergency && tcgetpgrp(STDIN_FILENO) >= 0;
  }
  bool notFound = false;
  Result<pid_t> pid = startProgram(request, &notFound);
  if (terminal >= 0) {
    close(terminal);
    // The take hung up every earlier descriptor of the terminal, init's
    // own too when it is the console.
    reopenInitConsole();
  }
  return pid;
}

std::string initEndText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return strf("exit status %d", WEXITSTATUS(waitStatus));
  int sig = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : WSTOPSIG(waitStatus);
  return "signal " + signalName(sig);
}

void runInitEntryAndWait(const InittabEntry& entry) {
  Result<pid_t> pid = startInitEntry(entry);
  if (!pid.ok()) {
    logInit("line %d: %s", entry.line, pid.err.str().c_str());
    return;
  }
  Result<int> status = waitProgram(pid.value);
  if (!status.ok()) {
    logInit("line %d (%s): %s", entry.line, entry.action.c_str(), status.err.str().c_str());
  } else if (!WIFEXITED(status.value) || WEXITSTATUS(status.value) != 0) {
    logInit("line %d (%s): %s", entry.line, entry.action.c_str(),
            initEndText(status.value).c_str());
  }
}

void runInitActions(const std::vector<InittabEntry>& entries, std::string_view action) {
  for (const InittabEntry& entry : entries) {
    if (entry.action == action) runInitEntryAndWait(entry);
  }
}

void logInit(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = "init: ";
  line += vstrf(format, ap);
  va_end(ap);
  line += '\n';
  // One write, so that lines of init and of its children never interleave
  // within a line; a failure has nowhere to be reported.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EIO &&
      consoleDescriptors[STDERR_FILENO]) {
    reopenInitConsole();
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
}

void pauseInitForever() {
  for (;;) pause();
}

}  // namespace kez
