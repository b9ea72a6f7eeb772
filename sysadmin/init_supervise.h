// Keeping init's children under control: the supervised services of process
// 1 (respawn and askfirst entries, restarted with a back-off when they end too
// soon), and the command supervisor of init outside process 1.
//
// Both collect children with wait4 of any process ID, which as process 1
// also collects the orphans the kernel hands it; children that belong to no
// service are collected silently.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process/program_start.h"
#include "sysadmin/inittab.h"

namespace kez {

using InitClock = std::chrono::steady_clock;
using InitTime = InitClock::time_point;

struct InitService {
  InittabEntry entry;
  pid_t pid = 0;       // the running child; 0 while none runs
  InitTime started{};  // when the running or last child started
  InitTime restartAt{};
  int failures = 0;  // failed starts and runs under 5 s in a row
  bool disabled = false;
  // The terminal its child takes (openEntryTerminal), learnt when it is
  // first opened and kept for the give-back: "" and 0 for none.
  std::string terminal;
  TerminalIdentity identity;  // which terminal that is
  bool toldWaiting = false;   // said that another entry holds its terminal
  // When its last child ended, on the monotonic clock itself whatever
  // clock the tables keep (a give-back's wait is a real one); zero before.
  timespec endedAt{};
  // The running child's account of its start, while it may still tell
  // (its take is not waited for): started is the end of its take.
  UniqueFd startReport;
  ProgramStartReport start;
};

// A terminal given back after a service's child ended, until the child
// that gives it back ends: no start on that terminal meanwhile, and the
// message of the service's end said only then, after the hang-up.
struct InitRelease {
  std::shared_ptr<InitService> service;
  TerminalRelease release;
  std::string endMessage;    // "" for none
  bool endedByInit = false;  // a start on the terminal is due
};

// How long the give-back after a session (or the take of the service's next
// start) lets what the session wrote last reach the terminal's reader
// before it discards what still waits. A terminal that tells when it has
// sent its queue (a serial line) ends the wait then, within
// kSessionOutputBound; a pseudo-terminal tells nothing, and its kernel
// hands what was written on to a reader that reads within moments, so
// there kPseudoTerminalOutputPass passes whole.
inline constexpr std::chrono::seconds kSessionOutputBound{3};
inline constexpr std::chrono::milliseconds kPseudoTerminalOutputPass{250};

// The services by key (id, action and command, each pair joined by a zero
// byte) and the running service children by process ID. The clock is the
// monotonic one unless a test puts another in.
struct InitServiceTables {
  std::map<std::string, std::shared_ptr<InitService>> services;
  std::map<pid_t, std::shared_ptr<InitService>> children;
  std::map<pid_t, InitRelease> releases;  // by the giving child's process ID
  std::function<InitTime()> now = [] { return InitClock::now(); };
};

std::string serviceKey(const InittabEntry& entry);

// Brings the services in line with the respawn and askfirst entries: kept
// ones take the new entry and keep their child; dropped ones are disabled
// and their group gets SIGTERM (nothing more); new ones are due at once.
// Then starts what is due.
void reconcileInitServices(const std::vector<InittabEntry>& entries, InitServiceTables& tables);
// Starts the due services in file order, each without waiting for its
// take of a terminal (the take, and any wait of it for the terminal to
// show its output, hold the new child alone). Two never run on one terminal,
// whatever names it (sameTerminal: a container's own pts/1 is not the
// machine's pts/1 bound at its /dev/console): a service whose terminal
// another service's child holds, or an earlier line of the file takes, is
// not started while that lasts (it stays due), and init says so once,
// naming both lines and the terminal ("line 2: not started while line 1
// holds terminal /dev/console"); not for the child of a dropped service,
// which is only ending. A service due while its terminal is still being
// given back ends that give-back (its own take does that work) and starts
// once the giving child is collected.
void startDueInitServices(InitServiceTables& tables);
// Collects every ended child and schedules the restart of services. A
// child whose take or exec failed is a failed start, retried with the
// back-off; a run is timed from the end of its take. The terminal an ended
// service child took (remembered from its start) goes back to root, hung
// up, by a child of init that process 1 does not wait for
// (startInitTerminalRelease); the message of the service's end follows
// the hang-up. Children that told their take done since the last pass are
// noted first (init's console reopened after a take of it).
void reapSystemChildren(InitServiceTables& tables);
// On the way to a shutdown: the takes and give-backs of init's console
// still under way are ended (by SIGKILL) and collected, so that no hang-up
// cuts off what the shutdown writes there, and the console is reopened.
void endInitConsoleTakes(InitServiceTables& tables);
// 0 for no failure, then 1, 2, 4, 8, 16 and 32 seconds, then 32 for ever.
std::chrono::seconds respawnDelay(int failures);

// Runs the command (PATH searched for a word without "/") in a process group
// of its own, passes on the signals init receives to that group, and once
// the command has ended ends what is left of the group. Its status
// (waitStatusExitCode), or 127 after a message when it cannot start.
int runCommandSupervisor(const std::vector<std::string>& words);
void forwardInitSignal(pid_t pid, int sig);
// Collects every ended child; whether pid was among them and its status.
bool reapInitChildren(pid_t pid, int* status);
// SIGTERM to the group, then up to 2 s of collecting, then SIGKILL.
void terminateInitGroup(pid_t pid);
// The exit code; 1 when stopped; 128 + N for a death by signal N.
int waitStatusExitCode(int waitStatus);

}  // namespace kez
