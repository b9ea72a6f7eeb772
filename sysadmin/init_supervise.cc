#include "sysadmin/init_supervise.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frame/clock.h"
#include "frame/output.h"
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

// Until when a take of the service's terminal lets what its last child
// wrote reach the reader.
timespec sessionOutputShowUntil(const InitService& service) {
  if ((service.endedAt.tv_sec == 0 && service.endedAt.tv_nsec == 0) || !service.identity) return {};
  const InitClock::duration pass = isPseudoTerminal(service.identity)
                                       ? InitClock::duration(kPseudoTerminalOutputPass)
                                       : InitClock::duration(kSessionOutputBound);
  return monotonicMoment(steadyMoment(service.endedAt) + pass);
}

// A moment a child read on the monotonic clock, on the tables' clock: as
// long before the tables' present as it is before the real one.
InitTime onTablesClock(const InitServiceTables& tables, const timespec& moment) {
  const InitClock::duration ago = InitClock::now() - steadyMoment(moment);
  return tables.now() - std::max(ago, InitClock::duration::zero());
}

void say(const std::string& message) {
  if (!message.empty()) logInit("%s", message.c_str());
}

// The terminal the ended child took goes back to root, hung up, by a child
// that process 1 does not wait for; the message of the end follows once it
// ended. No other service child is on the terminal: none starts there while
// one runs or while it is being given back.
void giveTerminalBack(InitServiceTables& tables, const std::shared_ptr<InitService>& service,
                      std::string endMessage) {
  if (service->terminal.empty()) return say(endMessage);
  Result<TerminalRelease> release = startInitTerminalRelease(service->terminal, service->identity,
                                                             sessionOutputShowUntil(*service));
  if (!release.ok()) {
    logInit("line %d: %s", service->entry.line, release.err.str().c_str());
    return say(endMessage);
  }
  const pid_t pid = release.value.pid;
  tables.releases[pid] = {service, std::move(release.value), std::move(endMessage)};
}

void finishRelease(InitRelease& r, int waitStatus) {
  const InitService& service = *r.service;
  if (Error err =
          finishInitTerminalRelease(r.release, service.terminal, service.identity, waitStatus))
    logInit("line %d: %s", service.entry.line, err.str().c_str());
  say(r.endMessage);
}

// Whether the terminal is still being given back; when a start there is
// due (end), the give-back is ended: the start's take does its work.
bool beingGivenBack(InitServiceTables& tables, const TerminalIdentity& terminal, bool end) {
  bool pending = false;
  for (auto& [pid, r] : tables.releases) {
    if (!sameTerminal(r.service->identity, terminal)) continue;
    pending = true;
    if (end && !r.endedByInit) {
      kill(pid, SIGKILL);
      r.endedByInit = true;
    }
  }
  return pending;
}

// What the children that may still tell of their take told since the last
// look: the end of a take times the run, and a take of init's console hung
// up init's descriptors of it.
void noteTakesDone(InitServiceTables& tables) {
  for (auto& [pid, service] : tables.children) {
    if (!service->startReport.valid() || service->start.taken) continue;
    readProgramStartReport(service->startReport.get(), &service->start);
    if (!service->start.taken) continue;
    service->started = onTablesClock(tables, service->start.takenAt);
    initTerminalTakenBy(service->identity, service->start.takenAt);
  }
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
    // A child still taking its terminal may not lead a group yet: it gets
    // the signal itself, held until its program would start.
    const pid_t pid = it->second->pid;
    if (pid != 0 && kill(-pid, SIGTERM) != 0 && errno == ESRCH) kill(pid, SIGTERM);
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
      // Only a start that can open its terminal ends a give-back there:
      // one that cannot leaves the terminal to it.
      if (service->identity && beingGivenBack(tables, service->identity, true)) continue;
    }
    // An entry without an id runs on init's console.
    if (entry.action == "askfirst") {
      logInit("press Enter on %s to activate %s", entry.id.empty() ? "console" : entry.id.c_str(),
              entry.command.c_str());
    }
    UnwaitedTake take;
    take.showUntil = sessionOutputShowUntil(*service);
    Result<pid_t> pid = terminal.ok() ? startInitEntry(entry, std::move(terminal.value), &take)
                                      : Result<pid_t>(terminal.err);
    if (!pid.ok()) {
      service->failures++;
      service->restartAt = now + respawnDelay(service->failures);
      logInit("line %d: %s; retrying in %s", entry.line, pid.err.str().c_str(),
              roundedSpan<seconds>(service->restartAt - now).c_str());
      continue;
    }
    service->pid = pid.value;
    // Until the child tells the end of its take.
    service->started = now;
    service->toldWaiting = false;
    service->startReport = std::move(take.report);
    service->start = {};
    tables.children[pid.value] = service;
  }
}

void reapSystemChildren(InitServiceTables& tables) {
  noteTakesDone(tables);
  for (;;) {
    int status;
    pid_t pid = wait4(-1, &status, WNOHANG, nullptr);
    if (pid <= 0) return;
    if (auto r = tables.releases.find(pid); r != tables.releases.end()) {
      finishRelease(r->second, status);
      tables.releases.erase(r);
      continue;
    }
    auto it = tables.children.find(pid);
    if (it == tables.children.end()) continue;
    std::shared_ptr<InitService> service = it->second;
    tables.children.erase(it);
    service->pid = 0;
    // The run ended here: the give-back may let the terminal show what
    // waits there first, which is no part of it.
    const InitTime now = tables.now();
    ProgramStartReport& start = service->start;
    if (service->startReport.valid()) {
      const bool wasTaken = start.taken;
      readProgramStartReport(service->startReport.get(), &start);
      service->startReport.reset();
      if (start.taken && !wasTaken) {
        service->started = onTablesClock(tables, start.takenAt);
        initTerminalTakenBy(service->identity, start.takenAt);
      }
    }
    if (start.failed()) {
      // The program never ran: a failed start, as if the start had said so.
      std::string message;
      if (!service->disabled) {
        service->failures++;
        service->restartAt = now + respawnDelay(service->failures);
        message = strf("line %d: %s; retrying in %s", service->entry.line,
                       programStartError(start, "/bin/sh", service->terminal).str().c_str(),
                       roundedSpan<seconds>(service->restartAt - now).c_str());
      }
      // A terminal taken before the exec failed goes back; a failed take
      // left nothing of a session there.
      if (start.taken) {
        giveTerminalBack(tables, service, std::move(message));
      } else {
        say(message);
      }
      continue;
    }
    service->endedAt = monotonicMoment(InitClock::now());
    std::string message;
    if (!service->disabled) {
      InitClock::duration ran = now - service->started;
      if (ran >= kShortRun) {
        service->failures = 0;
        service->restartAt = now;
      } else {
        service->failures++;
        service->restartAt = now + respawnDelay(service->failures);
        message = strf("%s exited after %s; respawning in %s", service->entry.command.c_str(),
                       roundedSpan<milliseconds>(ran).c_str(),
                       roundedSpan<seconds>(service->restartAt - now).c_str());
      }
    }
    giveTerminalBack(tables, service, std::move(message));
  }
}

void endInitConsoleTakes(InitServiceTables& tables) {
  noteTakesDone(tables);
  bool any = false;
  auto endAndCollect = [&](pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    any = true;
    return status;
  };
  for (auto it = tables.children.begin(); it != tables.children.end();) {
    const std::shared_ptr<InitService>& service = it->second;
    if (!service->startReport.valid() || service->start.taken ||
        !isInitConsole(service->identity)) {
      ++it;
      continue;
    }
    (void)endAndCollect(it->first);
    service->pid = 0;
    service->startReport.reset();
    it = tables.children.erase(it);
  }
  for (auto it = tables.releases.begin(); it != tables.releases.end();) {
    if (!isInitConsole(it->second.service->identity)) {
      ++it;
      continue;
    }
    finishRelease(it->second, endAndCollect(it->first));
    it = tables.releases.erase(it);
  }
  if (any) reopenInitConsole();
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
