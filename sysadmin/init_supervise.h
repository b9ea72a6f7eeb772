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
};

// The services by key (id, action and command, each pair joined by a zero
// byte) and the running service children by process ID. The clock is the
// monotonic one unless a test puts another in.
struct InitServiceTables {
  std::map<std::string, std::shared_ptr<InitService>> services;
  std::map<pid_t, std::shared_ptr<InitService>> children;
  std::function<InitTime()> now = [] { return InitClock::now(); };
};

std::string serviceKey(const InittabEntry& entry);

// Brings the services in line with the respawn and askfirst entries: kept
// ones take the new entry and keep their child; dropped ones are disabled
// and their group gets SIGTERM (nothing more); new ones are due at once.
// Then starts what is due.
void reconcileInitServices(const std::vector<InittabEntry>& entries, InitServiceTables& tables);
// Starts the due services in file order. Two never run on one terminal,
// whatever names it (sameTerminal: a container's own pts/1 is not the
// machine's pts/1 bound at its /dev/console): a service whose terminal
// another service's child holds, or an earlier line of the file takes, is
// not started while that lasts (it stays due), and init says so once,
// naming both lines and the terminal ("line 2: not started while line 1
// holds terminal /dev/console"); not for the child of a dropped service,
// which is only ending.
void startDueInitServices(InitServiceTables& tables);
// Collects every ended child and schedules the restart of services; the
// terminal an ended service child took (remembered from its start) goes
// back to root, hung up, before any back-off and before the message of its
// end (releaseInitTerminal).
void reapSystemChildren(InitServiceTables& tables);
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
