#include "sysadmin/inittab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/terminal_take.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "process/program_start.h"
#include "process/signal_names.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_events.h"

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

// A boot or action entry on init's own descriptors, when they are the
// console: what it writes is the system's own account (not a service's).
bool writesOnConsole(const InittabEntry& entry) {
  return entry.id.empty() && entry.action != "respawn" && entry.action != "askfirst" &&
         (initConsoleOn(STDOUT_FILENO) || initConsoleOn(STDERR_FILENO));
}

bool takesConsole(const InittabEntry& entry) {
  return entry.id.empty() && !entry.emergency && initConsoleOn(STDIN_FILENO) &&
         (entry.action == "respawn" || entry.action == "askfirst");
}

}  // namespace

Result<EntryTerminal> openEntryTerminal(const InittabEntry& entry) {
  EntryTerminal terminal;
  if (!entry.id.empty()) {
    terminal.path = initTerminalPath(entry);
  } else if (takesConsole(entry)) {
    // Asked at each start rather than once at boot: the boot entries may be
    // what fills /dev.
    UniqueFd fd(openInitConsoleForMessages());
    Result<std::string> node =
        fd.valid() ? terminalNodeName(fd.get()) : Result<std::string>(Error::fromErrno());
    if (!node.ok()) return Error::wrap("open terminal /dev/console", node.err);
    terminal.path = std::move(node.value);
  } else {
    return terminal;
  }
  terminal.fd.reset(openInitTerminal(terminal.path));
  if (terminal.fd.valid()) terminal.identity = terminalIdentity(terminal.fd.get());
  if (!terminal.identity) {
    Error cause = Error::fromErrno();
    return Error::wrap("open terminal " + terminal.path, cause);
  }
  return terminal;
}

Result<TerminalRelease> startInitTerminalRelease(const std::string& path,
                                                 const TerminalIdentity& terminal,
                                                 const timespec& sessionShowUntil) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::fromErrno("pipe");
  // Asked before the child starts: it may use nothing but system calls.
  const std::array<int, 4> held = initConsoleDescriptors(terminal);
  const timespec showUntil = laterMoment(initConsoleShowUntil(terminal), sessionShowUntil);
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
    } else if (!sameTerminal(terminalIdentity(fd), terminal)) {
      failure = {TerminalTakeStep::kChanged, 0};
      close(fd);
      fd = -1;
    }
    // The console's node gone, or another terminal under its name: the
    // console is taken through a descriptor of it that init holds (one
    // that no hang-up reached since it was opened).
    for (int i = 0; fd < 0 && i < 4; ++i) {
      if (held[i] >= 0 && sameTerminal(terminalIdentity(held[i]), terminal)) fd = held[i];
    }
    if (fd >= 0) failure = takeTerminal({.fd = fd, .path = path.c_str(), .showUntil = showUntil});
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
  TerminalRelease release;
  release.pid = pid;
  release.report.reset(report[0]);
  return release;
}

Error finishInitTerminalRelease(TerminalRelease& release, const std::string& path,
                                const TerminalIdentity& terminal, int waitStatus) {
  TerminalTakeFailure failure{};
  ssize_t n = -1;
  if (release.report.valid()) {
    while ((n = read(release.report.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
  }
  release.report.reset();
  // Ended by a signal before its hang-up, it discarded nothing; one that
  // got further hung init's descriptors of the console up all the same.
  const bool told = n == static_cast<ssize_t>(sizeof failure);
  if (told) noteInitTerminalTaken(terminal);
  reopenInitConsole();
  if (told) return terminalTakeError(failure, path);
  if (WIFSIGNALED(waitStatus)) return {};
  return Error::sys(EIO, "give back terminal", path);
}

void initTerminalTakenBy(const TerminalIdentity& terminal, const timespec& taken) {
  noteInitTerminalTaken(terminal, taken);
  // The take hung up every earlier descriptor of the terminal, init's own
  // too when it is the console.
  if (isInitConsole(terminal)) reopenInitConsole();
}

Result<pid_t> startInitEntry(const InittabEntry& entry, EntryTerminal terminal) {
  return startInitEntry(entry, std::move(terminal), nullptr);
}

Result<pid_t> startInitEntry(const InittabEntry& entry, EntryTerminal terminal,
                             UnwaitedTake* unwaited) {
  std::string command = entry.command;
  if (command.starts_with("-/")) command.erase(0, 1);
  if (entry.action == "askfirst") {
    command.insert(0, "echo 'Please press Enter to activate this console.'; read _; ");
  }
  std::vector<std::string> argv{"/bin/sh", "-c", command};
  ProgramRequest request{"/bin/sh", &argv};
  int report = -1;
  const bool takes = !terminal.path.empty();
  if (takes) {
    // On the console, init's output that went elsewhere stays there.
    const bool onConsole = entry.id.empty();
    const int fd = terminal.fd.get();
    request.stdinFd = fd;
    request.stdoutFd = onConsole && !initConsoleOn(STDOUT_FILENO) ? STDOUT_FILENO : fd;
    request.stderrFd = onConsole && !initConsoleOn(STDERR_FILENO) ? STDERR_FILENO : fd;
    request.sessionTerminal = std::move(terminal.path);
    request.takeShowsUntil = initConsoleShowUntil(terminal.identity);
    if (unwaited != nullptr) {
      request.takeShowsUntil = laterMoment(request.takeShowsUntil, unwaited->showUntil);
      request.startReport = &report;
    }
  } else {
    request.newProcessGroup = true;
    // The foreground group can be asked for only of the controlling
    // terminal, so a query that succeeds tells that it is one.
    request.foreground = entry.emergency && tcgetpgrp(STDIN_FILENO) >= 0;
    if (writesOnConsole(entry)) noteInitConsoleOutput();
  }
  bool notFound = false;
  Result<pid_t> pid = startProgram(request, &notFound);
  if (report >= 0) {
    // The child tells when its take is done.
    unwaited->report.reset(report);
    return pid;
  }
  if (takes) {
    noteInitTerminalTaken(terminal.identity);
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

Result<int> waitInitEntry(pid_t pid, InitEntryWait how, const timespec* until) {
  // Its end wakes the wait at once where the kernel hands out a descriptor
  // for it; elsewhere a look every pass of the loop's period finds it.
  UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // A shutdown asked for meanwhile waits in the queue until the entry
  // ends, so from its arrival on the entry is waited for as the
  // shutdown's own are. Those signals are held between the look at the
  // queue and the wait, which lets them in, so that one arriving in
  // between still wakes it.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  for (int sig : kInitShutdownSignals) sigaddset(&shutdownSignals, sig);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return Error::fromErrno("wait");
    sigset_t unheld;
    sigprocmask(SIG_BLOCK, &shutdownSignals, &unheld);
    const bool flowing = how == InitEntryWait::kOutputFlowing || initShutdownWaiting();
    if (flowing) keepInitOutputFlowing();
    flushInitMessages();
    pollfd fds[2] = {{ended.get(), POLLIN, 0}, {initMessageLineWaiting(), POLLOUT, 0}};
    int timeout = -1;
    if (flowing) {
      timeout = kFlowLookMs;
    } else if (!ended.valid()) {
      timeout = kEntryLookMs;
    }
    if (until != nullptr) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          steadyMoment(*until) - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        sigprocmask(SIG_SETMASK, &unheld, nullptr);
        return Error::sys(ETIMEDOUT, "wait");
      }
      if (timeout < 0 || left.count() < timeout) timeout = static_cast<int>(left.count());
    }
    const timespec span{timeout / 1000, timeout % 1000 * 1000000L};
    (void)ppoll(fds, 2, timeout < 0 ? nullptr : &span, &unheld);
    sigprocmask(SIG_SETMASK, &unheld, nullptr);
  }
}

void runInitEntryAndWait(const InittabEntry& entry, InitEntryWait how) {
  Result<pid_t> pid = startInitEntry(entry);
  if (!pid.ok()) {
    logInit("line %d: %s", entry.line, pid.err.str().c_str());
    return;
  }
  reportInitEntryEnd(entry, waitInitEntry(pid.value, how));
}

void reportInitEntryEnd(const InittabEntry& entry, const Result<int>& status) {
  if (writesOnConsole(entry)) noteInitConsoleOutput();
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

void pauseInitForever() {
  for (;;) pause();
}

}  // namespace kez
