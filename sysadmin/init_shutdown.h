// The orderly end of the system, run by process 1, and the applets that ask
// for it (reboot, poweroff, halt).
//
// Power control acts on the PID namespace of the caller: in a namespace other
// than the machine's, the reboot system call only ends that namespace's
// process 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "sysadmin/inittab.h"

namespace kez {

// The reboot system call's commands that init and the applets use.
inline constexpr unsigned kRebootRestart = 0x01234567;
inline constexpr unsigned kRebootPowerOff = 0x4321FEDC;
inline constexpr unsigned kRebootHalt = 0xCDEF0123;

// The shutdown entries, then every other process ended (SIGTERM, 2 s of
// collecting, SIGKILL), the file systems unmounted, the root remounted
// read-only and the reboot call; never returns.
[[noreturn]] void shutdownSystem(const std::vector<InittabEntry>& entries, unsigned command);

// The mount points of a /proc/self/mounts text to unmount, in order: every
// one but "/", decoded, longest first, equal lengths in table order.
std::vector<std::string> shutdownMountPoints(std::string_view mounts);
// Unmounts (else detaches) them and remounts the root read-only; does
// nothing at all when the table cannot be read.
void unmountForShutdown();

// Whether /etc/powerstatus says the power is back.
bool initPowerRestored();
// The file's text trimmed and upper-cased: not empty and beginning with "O".
bool powerStatusRestored(std::string_view text);

// The applets: signal process 1, or, forced or as process 1, the reboot
// system call after a sync (unless -n).
int powerControl(std::string_view name, const Args& args, unsigned command, int sig);

}  // namespace kez
