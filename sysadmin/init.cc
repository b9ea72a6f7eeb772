// init: the system's first process, or outside process 1 a supervisor of one
// command. Process 1 looks only at its first argument, so that any command
// line can be supervised.
#include <unistd.h>

#include "frame/output.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_shutdown.h"
#include "sysadmin/init_supervise.h"
#include "sysadmin/init_system.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

extern const char kInitHelp[] =
    "Usage: init [-f INITTAB]\n"
    "       init [--] COMMAND [ARG]...\n"
    "Run the system initializer when invoked as PID 1. The default inittab path is\n"
    "/etc/inittab. Outside PID 1, supervise COMMAND and return its exit status.\n"
    "After sysinit entries finish, set the kernel hostname from /etc/hostname via\n"
    "/proc/sys/kernel/hostname; failures are reported without stopping boot.\n"
    "\n"
    "Inittab uses id:runlevels:action:process fields. Supported actions are sysinit,\n"
    "wait, once, respawn, askfirst, shutdown, ctrlaltdel, powerfail, powerwait, and\n"
    "powerokwait. PID 1 never returns; SIGHUP reloads inittab, SIGINT runs ctrlaltdel\n"
    "and reboots, SIGUSR1 halts, SIGUSR2 powers off, SIGTERM reboots, and SIGPWR runs\n"
    "power-failure actions before powering off.";

// Not an option grammar: only the first word can be an option, and every
// other argument list is a command to supervise, whatever its words.
int cmdInit(Args args) {
  if (getpid() == 1) {
    Result<SystemInitArgs> parsed = parseSystemInitArgs(args);
    if (parsed.err) {
      logInit("%s", parsed.err.str().c_str());
      pauseInitForever();
    }
    if (parsed.value.command.empty()) runSystemInit(parsed.value.inittab);
    // The command's descriptors stay as the kernel gave them; only init's
    // own lines go the way that never waits on a stopped terminal.
    adoptInitConsole();
    int status = runCommandSupervisor(parsed.value.command);
    logInit("supervised command exited with status %d; powering off", status);
    shutdownSystem({}, kRebootPowerOff);
  }
  if (!args.empty() && (args[0] == "-f" || args[0] == "--inittab"))
    return reportError("init", Error::text("inittab mode requires PID 1"));
  if (!args.empty() && args[0] == "--") args.erase(args.begin());
  if (args.empty()) args.push_back("/bin/sh");
  return runCommandSupervisor(args);
}

}  // namespace kez
