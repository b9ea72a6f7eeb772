/*
 * Brings the system up and then keeps it running: it prepares the environment and standard
 * descriptors, reads the inittab, runs the boot entries, starts the services and loops on signals.
 * runSystemInit drives this order, and its loop keeps two pieces of state, the current entries and
 * the service tables, which a reload must change together. Requests to halt, restart or power off
 * leave the loop through shutdownSystem. The command line parser works apart from this and picks
 * between an inittab path and a command to supervise.
 */
#include "sysadmin/init_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "frame/accounts.h"
#include "frame/descriptors.h"
#include "frame/files.h"
#include "frame/unicode.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_events.h"
#include "sysadmin/init_shutdown.h"
#include "sysadmin/init_supervise.h"

namespace kez {

namespace {

// Far above any host name; a bigger file is no host name file.
constexpr size_t kHostnameFileLimit = 1024 * 1024;
constexpr size_t kHostnameMax = 64;

// An empty value counts as unset, so setenv must overwrite: HOME="" becomes /root, while a HOME
// with text in it stays.
void setDefault(const char* name, const char* value) {
  const char* now = getenv(name);
  if (now == nullptr || *now == '\0') setenv(name, value, 1);
}

// The host name is set between the two groups, so a sysinit entry can still prepare either file
// and the wait entries already run under the new name. A failure there is logged and the boot goes
// on.
void runInitBootActions(const std::vector<InittabEntry>& entries, const std::string& hostnameFile,
                        const std::string& kernelHostname) {
  runInitActions(entries, "sysinit");
  if (Error err = setInitHostname(hostnameFile, kernelHostname)) {
    logInit("hostname: %s", err.str().c_str());
  }
  runInitActions(entries, "wait");
}

}  // namespace

// Not an option walk: only the first word is looked at, so that any command
// line, "-f" and "--" in it included, can be supervised.
Result<SystemInitArgs> parseSystemInitArgs(const std::vector<std::string>& args) {
  SystemInitArgs out;
  if (args.empty()) {
    out.inittab = "/etc/inittab";
    return out;
  }
  if (args[0] == "-f" || args[0] == "--inittab") {
    if (args.size() != 2) return Error::text(args[0] + " requires exactly one path");
    out.inittab = args[1];
    return out;
  }
  out.command = args;
  // Just one "--" is dropped, so {"--", "-f", "x"} supervises a command named "-f". The check
  // after it matters because runCommandSupervisor reads words[0] unasked.
  if (out.command[0] == "--") out.command.erase(out.command.begin());
  if (out.command.empty()) return Error::text("missing command after --");
  return out;
}

void establishInitEnvironment() {
  if (chdir("/") != 0) {
    // Nothing better to stand in.
  }
  umask(022);
  setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  setDefault("HOME", "/root");
  setDefault("USER", "root");
  setDefault("LOGNAME", "root");
  setDefault("SHELL", "/bin/sh");
  setDefault("TERM", "linux");
  // Without a console the closed standard descriptors stay closed: their
  // stand-ins keep every later open off them (frame/descriptors.h).
  int console = openInitConsoleForStandard();
  if (console < 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    // A standard descriptor that init inherited open keeps what it has.
    if (standardClosed(fd)) (void)placeOnStandard(console, fd);
  }
  close(console);
  adoptInitConsole();
}

Result<std::string> initHostnameFromText(std::string_view text, const std::string& source) {
  std::string_view name = trimSpace(text);
  if (name.empty()) return Error::text(source + " is empty");
  if (name.size() > kHostnameMax) {
    return Error::text(source + " exceeds the " + std::to_string(kHostnameMax) +
                       "-byte kernel limit");
  }
  // The bytes are read unsigned: as signed values, those from 0x80 up would be negative and fail
  // the first test, which would refuse UTF-8 names.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == '/' || c == 0x7f) {
      return Error::text(source + " contains an invalid hostname character");
    }
  }
  return std::string(name);
}

Error setInitHostname(const std::string& source, const std::string& target) {
  Result<std::string> text = readSmallFile(source, kHostnameFileLimit);
  if (!text.ok()) return Error::wrap("read " + source, text.err);
  Result<std::string> name = initHostnameFromText(text.value, source);
  if (!name.ok()) return name.err;
  // O_TRUNC may empty the target, so the name is read and checked in full before this.
  int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", target);
  std::string line = name.value + '\n';
  ssize_t n = write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, hence EIO; the error is built before close can change errno.
    Error err = n < 0 ? Error::fromErrno("write", target) : Error::sys(EIO, "write", target);
    close(fd);
    return err;
  }
  if (close(fd) != 0) return Error::fromErrno("close", target);
  return {};
}

void runSystemInit(const std::string& inittab) {
  establishInitEnvironment();
  Result<std::vector<InittabEntry>> read = readInittab(inittab);
  if (read.err) logInit("%s: %s", inittab.c_str(), read.err.str().c_str());
  std::vector<InittabEntry> entries = std::move(read.value);
  if (entries.empty()) {
    logInit("no usable inittab entries; installing emergency console shell");
    // With no id the shell runs on init's console. A later reload that finds usable entries drops
    // it, unless they hold the same id, action and command.
    entries.push_back({.action = "respawn", .command = "/bin/sh", .emergency = true});
  }
  Result<std::unique_ptr<InitSignalQueue>> queue =
      InitSignalQueue::open({SIGCHLD, SIGHUP, SIGINT, SIGPWR, SIGTERM, SIGUSR1, SIGUSR2});
  Result<std::unique_ptr<InitTicker>> ticker = InitTicker::open(std::chrono::milliseconds(250));
  if (!queue.ok() || !ticker.ok()) {
    // Without them there is no loop to run; stop here rather than run the
    // boot unmanaged.
    logInit("%s", (queue.ok() ? ticker.err : queue.err).str().c_str());
    // Control must not come back from here: the code below uses both values, and the kernel panics
    // when process 1 exits.
    pauseInitForever();
  }
  runInitBootActions(entries, "/etc/hostname", "/proc/sys/kernel/hostname");
  // The process ID is not kept, so reapSystemChildren collects such a child without a message. A
  // once entry added by a reload does not run, as reconciling takes respawn and askfirst entries
  // alone.
  for (const InittabEntry& entry : entries) {
    if (entry.action != "once") continue;
    Result<pid_t> pid = startInitEntry(entry);
    if (!pid.ok()) logInit("line %d: %s", entry.line, pid.err.str().c_str());
  }
  InitServiceTables tables;
  reconcileInitServices(entries, tables);
  for (;;) {
    switch (waitInitEvent(*queue.value, *ticker.value)) {
      case SIGHUP: {
        Result<std::vector<InittabEntry>> again = readInittab(inittab);
        if (again.err) logInit("reload %s: %s", inittab.c_str(), again.err.str().c_str());
        // An empty result keeps the old entries; reconciling with it would send SIGTERM to every
        // running service. The move comes last because reconcileInitServices still reads the list.
        if (!again.value.empty()) {
          reconcileInitServices(again.value, tables);
          entries = std::move(again.value);
        }
        break;
      }
      case SIGINT:
        endInitConsoleTakes(tables);
        runInitActions(entries, "ctrlaltdel", InitEntryWait::kOutputFlowing);
        // No break follows here or in the cases below, which rely on shutdownSystem not returning.
        shutdownSystem(entries, kRebootRestart);
      case SIGUSR1: endInitConsoleTakes(tables); shutdownSystem(entries, kRebootHalt);
      case SIGUSR2: endInitConsoleTakes(tables); shutdownSystem(entries, kRebootPowerOff);
      case SIGTERM: endInitConsoleTakes(tables); shutdownSystem(entries, kRebootRestart);
      case SIGPWR:
        // The same signal tells of power lost and power restored; when it is back, the services
        // run on untouched.
        if (initPowerRestored()) {
          runInitActions(entries, "powerokwait");
          break;
        }
        endInitConsoleTakes(tables);
        runInitActions(entries, "powerfail", InitEntryWait::kOutputFlowing);
        runInitActions(entries, "powerwait", InitEntryWait::kOutputFlowing);
        shutdownSystem(entries, kRebootPowerOff);
      default: break;
    }
    // Done after every wake-up, ticks included, so a back-off ends up to about 250 ms late.
    // Collecting comes first because it clears pid and sets restartAt, which the start pass
    // checks.
    reapSystemChildren(tables);
    startDueInitServices(tables);
    flushInitMessages();
  }
}

}  // namespace kez
