#include "sysadmin/init_supervise.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frame/clock.h"
#include "frame/time_span.h"
#include "process/program_start.h"
#include "process/signal_names.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_events.h"

namespace kez {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kShortRun{5};

// A span as messages show it: rounded to the nearest multiple of unit.
template <class Unit>
std::string roundedSpan(InitClock::duration span) {
  return spanText(std::chrono::round<Unit>(span));
}

// Before any back-off, the terminal the ended child took goes back to
// root, hung up. No other service child is on it: none starts there while
// one runs.
void giveTerminalBack(const InitService& service) {
  if (service.terminal.empty()) return;
  if (Error err = releaseInitTerminal(service.terminal, service.identity))
    logInit("line %d: %s", service.entry.line, err.str().c_str());
}

// Whether another service holds the terminal of service (its identity
// known): a running child on it, or else an earlier line of the file that
// runs there. Said once until service starts, except of a dropped
// service's child that is still ending.
bool waitsForTerminal(const InitServiceTables& tables, InitService& service) {
  const InitService* holder = nullptr;
  for (const auto& [pid, other] : tables.children) {
    if (other.get() != &service && sameTerminal(other->identity, service.identity)) {
      holder = other.get();
      break;
    }
  }
  for (const auto& [key, other] : tables.services) {
    if (holder != nullptr) break;
    if (other.get() != &service && !other->disabled &&
        sameTerminal(other->identity, service.identity) && other->entry.line < service.entry.line)
      holder = other.get();
  }
  if (holder == nullptr) return false;
  if (!holder->disabled && !service.toldWaiting) {
    logInit("line %d: not started while line %d holds terminal %s", service.entry.line,
            holder->entry.line, service.terminal.c_str());
    service.toldWaiting = true;
  }
  return true;
}

}  // namespace

std::string serviceKey(const InittabEntry& entry) {
  std::string key = entry.id;
  key += '\0';
  key += entry.action;
  key += '\0';
  key += entry.command;
  return key;
}

std::chrono::seconds respawnDelay(int failures) {
  if (failures <= 0) return seconds(0);
  return seconds(1 << (std::min(failures, 6) - 1));
}

void reconcileInitServices(const std::vector<InittabEntry>& entries, InitServiceTables& tables) {
  std::map<std::string, InittabEntry> wanted;
  for (const InittabEntry& entry : entries) {
    if (entry.action == "respawn" || entry.action == "askfirst") {
      wanted.insert_or_assign(serviceKey(entry), entry);
    }
  }
  for (auto it = tables.services.begin(); it != tables.services.end();) {
    auto found = wanted.find(it->first);
    if (found != wanted.end()) {
      it->second->entry = found->second;
      wanted.erase(found);
      ++it;
      continue;
    }
    it->second->disabled = true;
    if (it->second->pid != 0) kill(-it->second->pid, SIGTERM);
    it = tables.services.erase(it);
  }
  for (auto& [key, entry] : wanted) {
    auto service = std::make_shared<InitService>();
    service->entry = entry;
    tables.services.emplace(key, std::move(service));
  }
  startDueInitServices(tables);
}

void startDueInitServices(InitServiceTables& tables) {
  InitTime now = tables.now();
  // In file order: of two entries on one terminal, the first takes it.
  std::vector<std::shared_ptr<InitService>> inOrder;
  for (const auto& [key, service] : tables.services) inOrder.push_back(service);
  std::ranges::stable_sort(inOrder, {}, [](const auto& s) { return s->entry.line; });
  for (const std::shared_ptr<InitService>& service : inOrder) {
    if (service->disabled || service->pid != 0 || now < service->restartAt) continue;
    const InittabEntry& entry = service->entry;
    // A terminal known to be held is not opened again at every pass.
    if (service->identity && waitsForTerminal(tables, *service)) continue;
    Result<EntryTerminal> terminal = openEntryTerminal(entry);
    if (terminal.ok()) {
      service->terminal = terminal.value.path;
      service->identity = terminal.value.identity;
      if (service->identity && waitsForTerminal(tables, *service)) continue;
    }
    // An entry without an id runs on init's console.
    if (entry.action == "askfirst") {
      logInit("press Enter on %s to activate %s", entry.id.empty() ? "console" : entry.id.c_str(),
              entry.command.c_str());
    }
    Result<pid_t> pid = terminal.ok() ? startInitEntry(entry, std::move(terminal.value))
                                      : Result<pid_t>(terminal.err);
    if (!pid.ok()) {
      service->failures++;
      service->restartAt = now + respawnDelay(service->failures);
      logInit("line %d: %s; retrying in %s", entry.line, pid.err.str().c_str(),
              roundedSpan<seconds>(service->restartAt - now).c_str());
      continue;
    }
    service->pid = pid.value;
    service->started = now;
    service->toldWaiting = false;
    tables.children[pid.value] = service;
  }
}

void reapSystemChildren(InitServiceTables& tables) {
  for (;;) {
    int status;
    pid_t pid = wait4(-1, &status, WNOHANG, nullptr);
    if (pid <= 0) return;
    auto it = tables.children.find(pid);
    if (it == tables.children.end()) continue;
    std::shared_ptr<InitService> service = it->second;
    tables.children.erase(it);
    service->pid = 0;
    // The run ended here: the give-back may let the console show what
    // waits there first, which is no part of it.
    const InitTime now = tables.now();
    giveTerminalBack(*service);
    if (service->disabled) continue;
    InitClock::duration ran = now - service->started;
    if (ran >= kShortRun) {
      service->failures = 0;
      service->restartAt = now;
      continue;
    }
    service->failures++;
    service->restartAt = now + respawnDelay(service->failures);
    logInit("%s exited after %s; respawning in %s", service->entry.command.c_str(),
            roundedSpan<milliseconds>(ran).c_str(),
            roundedSpan<seconds>(service->restartAt - now).c_str());
  }
}

void forwardInitSignal(pid_t pid, int sig) {
  if (kill(-pid, sig) != 0 && errno != ESRCH) {
    Error err = Error::fromErrno();
    logInit("forward signal %s: %s", signalName(sig).c_str(), err.str().c_str());
  }
}

bool reapInitChildren(pid_t pid, int* status) {
  bool found = false;
  for (;;) {
    int st;
    pid_t got = wait4(-1, &st, WNOHANG, nullptr);
    if (got <= 0) return found;
    if (pid > 0 && got == pid) {
      found = true;
      if (status != nullptr) *status = st;
    }
  }
}

void terminateInitGroup(pid_t pid) {
  if (kill(-pid, 0) != 0 && errno == ESRCH) return;
  kill(-pid, SIGTERM);
  InitTime end = InitClock::now() + seconds(2);
  while (InitClock::now() < end) {
    reapInitChildren(-1, nullptr);
    if (kill(-pid, 0) != 0 && errno == ESRCH) return;
    sleepFor(milliseconds(20));
  }
  kill(-pid, SIGKILL);
}

int waitStatusExitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSTOPPED(waitStatus)) return 1;
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 1;
}

int runCommandSupervisor(const std::vector<std::string>& words) {
  Result<std::unique_ptr<InitSignalQueue>> queue = InitSignalQueue::open(
      {SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH});
  if (!queue.ok()) {
    logInit("%s", queue.err.str().c_str());
    return 127;
  }
  Result<std::unique_ptr<InitTicker>> ticker = InitTicker::open(milliseconds(250));
  if (!ticker.ok()) {
    logInit("%s", ticker.err.str().c_str());
    return 127;
  }
  bool notFound = false;
  Result<std::string> path = findProgram(words[0], &notFound);
  if (!path.ok()) {
    logInit("%s", path.err.str().c_str());
    return 127;
  }
  ProgramRequest request{path.value, &words};
  request.newProcessGroup = true;
  Result<pid_t> pid = startProgram(request, &notFound);
  if (!pid.ok()) {
    logInit("%s", pid.err.str().c_str());
    return 127;
  }
  int status = 0;
  for (bool ended = false; !ended;) {
    int sig = waitInitEvent(*queue.value, *ticker.value);
    if (sig != 0 && sig != SIGCHLD) forwardInitSignal(pid.value, sig);
    ended = reapInitChildren(pid.value, &status);
  }
  terminateInitGroup(pid.value);
  return waitStatusExitCode(status);
}

}  // namespace kez
