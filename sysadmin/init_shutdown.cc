#include "sysadmin/init_shutdown.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "fileutils/mount_table.h"
#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/clock.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/time_span.h"
#include "frame/unicode.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_events.h"
#include "sysadmin/init_supervise.h"
#include "sysadmin/mount.h"
#include "sysadmin/option_words.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

namespace {

constexpr size_t kSystemFileLimit = 64 * 1024 * 1024;
// How long a shutdown waits for a slow or busy terminal (a serial console,
// or one a session floods) to take init's lines: its first, before the
// shutdown entries write there, and its last.
constexpr std::chrono::seconds kLastLinesBound{2};

long rebootCall(unsigned command) {
  return syscall(SYS_reboot, 0xfee1deadL, 672274793L, static_cast<long>(command), nullptr);
}

}  // namespace

void runInitShutdownEntries(const std::vector<InittabEntry>& entries,
                            std::chrono::milliseconds bound) {
  const timespec until = monotonicMoment(std::chrono::steady_clock::now() + bound);
  const std::string span = spanText(std::chrono::round<std::chrono::seconds>(bound));
  bool out = false;
  for (const InittabEntry& entry : entries) {
    if (entry.action != "shutdown") continue;
    if (out) {
      logInit("line %d (shutdown): not started; the shutdown entries took %s", entry.line,
              span.c_str());
      continue;
    }
    Result<pid_t> pid = startInitEntry(entry);
    if (!pid.ok()) {
      logInit("line %d: %s", entry.line, pid.err.str().c_str());
      continue;
    }
    Result<int> status = waitInitEntry(pid.value, InitEntryWait::kOutputFlowing, &until);
    if (!status.ok() && status.err.code() == ETIMEDOUT) {
      logInit("line %d (shutdown): still running after %s; going on", entry.line, span.c_str());
      out = true;
    } else {
      reportInitEntryEnd(entry, status);
    }
  }
}

void shutdownSystem(const std::vector<InittabEntry>& entries, unsigned command,
                    std::chrono::milliseconds entriesBound) {
  // No stop of the console's output holds up a shutdown: it flows from here
  // on, and what init said while it was stopped is written as it goes.
  keepInitOutputFlowing();
  logInit("system shutdown requested");
  // Out before the entries write, however busy the console is.
  drainInitMessages(kLastLinesBound);
  runInitShutdownEntries(entries, entriesBound);
  sync();
  kill(-1, SIGTERM);
  // The full two seconds, even when nothing is left: programs that catch
  // SIGTERM get that long to finish their writes.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    reapInitChildren(-1, nullptr);
    keepInitOutputFlowing();
    flushInitMessages();
    sleepFor(std::chrono::milliseconds(25));
  }
  kill(-1, SIGKILL);
  for (int i = 0; i < 20; ++i) {
    reapInitChildren(-1, nullptr);
    sleepFor(std::chrono::milliseconds(10));
  }
  detachLoopDevicesForShutdown();
  unmountForShutdown();
  sync();
  drainInitMessages(kLastLinesBound);
  if (rebootCall(command) != 0) {
    logInit("reboot syscall failed: %s; PID 1 will remain alive", errnoText(errno).c_str());
    drainInitMessages(kLastLinesBound);
  }
  pauseInitForever();
}

std::vector<std::string> shutdownMountPoints(std::string_view mounts) {
  return umountAllTargets({}, mounts);
}

namespace {

// The loop devices to let go of: the bound ones the kernel lists (a
// backing file under /sys/block), else, without /sys, every loop node
// under /dev (an unbound one refuses quietly).
std::vector<std::string> loopDevices(bool* listed) {
  std::vector<std::string> devices;
  *listed = false;
  for (const char* dir : {"/sys/block", "/dev"}) {
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    const bool sys = dir[1] == 's';
    while (dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with("loop") || name.size() == 4 ||
          name.find_first_not_of("0123456789", 4) != std::string_view::npos)
        continue;
      struct stat st {};
      if (sys &&
          stat((std::string(dir) + "/" + e->d_name + "/loop/backing_file").c_str(), &st) != 0)
        continue;
      devices.push_back(std::string("/dev/") + e->d_name);
    }
    closedir(d);
    std::ranges::sort(devices);
    if (sys) {
      *listed = true;
      break;
    }
  }
  return devices;
}

}  // namespace

void detachLoopDevicesForShutdown() {
  bool listed = false;
  for (const std::string& device : loopDevices(&listed)) {
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // Let go of now, or, while a file system on it is mounted, as soon as
    // that is unmounted (the kernel's clearing on last close).
    if (fd >= 0 && ioctl(fd, LOOP_CLR_FD, 0) == 0) {
      close(fd);
      continue;
    }
    const int err = errno;
    if (fd >= 0) close(fd);
    // Found by trying: a free one says so.
    if (!listed && (err == ENXIO || err == ENOENT || err == ENODEV)) continue;
    logInit("detach loop device %s: %s", device.c_str(), errnoText(err).c_str());
  }
}

void unmountForShutdown() {
  Result<std::string> mounts = readSmallFile("/proc/self/mounts", kSystemFileLimit);
  if (!mounts.ok()) {
    logInit("%s; nothing unmounted", mounts.err.str().c_str());
    return;
  }
  for (const std::string& point : shutdownMountPoints(mounts.value)) {
    if (umount2(point.c_str(), 0) == 0) continue;
    const std::string why = errnoText(errno);
    const char* shown = point.c_str();
    std::string safe = terminalSafe(point);
    if (safe != point) shown = safe.c_str();
    if (umount2(point.c_str(), MNT_DETACH) == 0) {
      logInit("unmount %s: %s; detached", shown, why.c_str());
    } else {
      logInit("unmount %s: %s; detach: %s", shown, why.c_str(), errnoText(errno).c_str());
    }
  }
  if (mount("", "/", "", MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    logInit("remount / read-only: %s", errnoText(errno).c_str());
}

bool powerStatusRestored(std::string_view text) {
  text = trimSpace(text);
  return !text.empty() && (text.front() == 'O' || text.front() == 'o');
}

bool initPowerRestored() {
  Result<std::string> text = readSmallFile("/etc/powerstatus", kSystemFileLimit);
  return text.ok() && powerStatusRestored(text.value);
}

namespace {

constexpr LongOption kPowerLongs[] = {{"--force", 'f'}, {"--no-sync", 'n'}};

}  // namespace

int powerControl(std::string_view name, const Args& args, unsigned command, int sig) {
  Result<std::vector<int>> options = readOptionWords(args, "fn", kPowerLongs);
  if (!options.ok()) return reportError(name, options.err);
  const bool force = std::ranges::count(options.value, 'f') > 0;
  const bool noSync = std::ranges::count(options.value, 'n') > 0;
  if (!force && getpid() != 1) {
    if (kill(1, sig) != 0)
      return reportError(name, Error::text("signal init: " + errnoText(errno)));
    return 0;
  }
  if (!noSync) sync();
  if (rebootCall(command) != 0) return reportError(name, Error::text(errnoText(errno)));
  return 0;
}

extern const char kRebootHelp[] =
    "Usage: reboot [-nf]\n"
    "Ask PID 1 to restart. -f uses the reboot syscall directly and requires\n"
    "CAP_SYS_BOOT; -n skips the pre-syscall sync in forced mode.";
extern const char kPoweroffHelp[] =
    "Usage: poweroff [-nf]\n"
    "Ask PID 1 to power off. -f uses the reboot syscall directly and requires\n"
    "CAP_SYS_BOOT; -n skips the pre-syscall sync in forced mode.";
extern const char kHaltHelp[] =
    "Usage: halt [-nf]\n"
    "Ask PID 1 to halt the machine. -f uses the reboot syscall directly and requires\n"
    "CAP_SYS_BOOT; -n skips the pre-syscall sync in forced mode.";

int cmdReboot(Args args) { return powerControl("reboot", args, kRebootRestart, SIGTERM); }
int cmdPoweroff(Args args) { return powerControl("poweroff", args, kRebootPowerOff, SIGUSR2); }
int cmdHalt(Args args) { return powerControl("halt", args, kRebootHalt, SIGUSR1); }

}  // namespace kez
