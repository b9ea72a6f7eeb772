// The orderly end of the system, run by process 1, and the applets that ask
// for it (reboot, poweroff, halt).
//
// Power control acts on the PID namespace of the caller: in a namespace other
// than the machine's, the reboot system call only ends that namespace's
// process 1.
#pragma once

#include <chrono>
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

// How long the shutdown entries may run, all of them together: an entry
// that writes to a console nobody reads (a serial line held by flow
// control, a container's console) would otherwise hold the system up for
// ever.
inline constexpr std::chrono::seconds kShutdownEntriesBound{30};

// The shutdown entries (within entriesBound; a test in a PID namespace of
// its own, calling this as its process 1, gives a shorter one), then every
// other process ended (SIGTERM, 2 s of collecting, SIGKILL), loop devices
// detached, the file systems unmounted, the root remounted read-only and
// the reboot call; never returns.
[[noreturn]] void shutdownSystem(const std::vector<InittabEntry>& entries, unsigned command,
                                 std::chrono::milliseconds entriesBound = kShutdownEntriesBound);

// The shutdown entries, each started and waited for in list order, all
// within bound; then the one still running is named ("line N (shutdown):
// still running after 30s; going on"), and so is each one not started
// ("line N (shutdown): not started; the shutdown entries took 30s"): what
// is still running is ended with every other process.
void runInitShutdownEntries(const std::vector<InittabEntry>& entries,
                            std::chrono::milliseconds bound);

// The mount points of a /proc/self/mounts text to unmount, in order: every
// one but "/", decoded, longest first, equal lengths in table order.
std::vector<std::string> shutdownMountPoints(std::string_view mounts);
// Unmounts (else detaches) them and remounts the root read-only; does
// nothing at all when the table cannot be read. Each failure is said on
// init's console with its mount point and reason ("unmount /mnt: device or
// resource busy; detached", "remount / read-only: ..."), and so is an
// unreadable table.
void unmountForShutdown();
// Lets go of every bound loop device (LOOP_CLR_FD; one a mounted file
// system uses is let go of once that is unmounted), so that an image on
// the root keeps no file system busy; a refusal is said on init's console.
void detachLoopDevicesForShutdown();

// Whether /etc/powerstatus says the power is back.
bool initPowerRestored();
// The file's text trimmed and upper-cased: not empty and beginning with "O".
bool powerStatusRestored(std::string_view text);

// The applets: signal process 1, or, forced or as process 1, the reboot
// system call after a sync (unless -n).
int powerControl(std::string_view name, const Args& args, unsigned command, int sig);

}  // namespace kez
