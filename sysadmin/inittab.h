// The inittab of init: its entries, and how one entry is started and waited
// for. init's console and message line are sysadmin/init_console.h.
//
// Every command of an entry runs through "/bin/sh -c" with init's own
// environment and descriptors, in a process group of its own, or, when the
// entry names a terminal (or, without a name, is a respawn or askfirst
// entry on init's console), in a session of its own on that terminal, taken
// from whatever a former user's session left there (frame/terminal_take.h);
// the supervision gives a respawn or askfirst entry's terminal back when
// the entry ends (sysadmin/init_supervise.h), the other actions leave it as
// their command did. The file
// is trusted as far as the commands go (it is the system's own
// configuration); its format is not: any line may be malformed, and each bad
// line is reported by number and skipped while the good ones still count.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"
#include "frame/terminal_take.h"
#include "frame/unique_fd.h"

namespace kez {

// The action words an entry may carry, matched exactly.
extern const std::array<std::string_view, 10> initActions;
bool isInitAction(std::string_view word);

struct InittabEntry {
  std::string id;         // the terminal ("" for init's own descriptors)
  std::string runlevels;  // kept, never interpreted
  std::string action;     // one of initActions
  std::string command;    // never empty
  int line = 0;           // 1-based; 0 for the emergency entry
  // The emergency shell on init's own files, taking nothing: when they are
  // init's controlling terminal, its group is made the terminal's foreground
  // group, or its first read of the terminal would stop it (SIGTTIN).
  bool emergency = false;
  bool operator==(const InittabEntry&) const = default;
};

// The usable entries in file order. A bad line never stops the reading:
// its message ("line N: ...") joins the others, one per line, after them a
// read error of the scanner, all in one error returned with the entries.
Result<std::vector<InittabEntry>> parseInittab(Reader& in);
// parseInittab of a file; an open failure names the path and gives no entry.
Result<std::vector<InittabEntry>> readInittab(const std::string& path);

// The terminal an entry names: "" without an id, the id when absolute,
// otherwise "/dev/" + id.
std::string initTerminalPath(const InittabEntry& entry);

// The terminal an entry runs on, opened for its start.
struct EntryTerminal {
  std::string path;  // its own node; "" when the entry takes no terminal
  // Which terminal it is, the same whatever node names it (/dev/console,
  // console, pts/0): two entries on one terminal have one. A container's
  // pts/1 is not the machine's pts/1 bound at its /dev/console.
  TerminalIdentity identity;
  UniqueFd fd;  // open read-write, blocking, not init's controlling terminal
};

// The terminal an entry takes, opened: its id's; for a respawn or askfirst
// entry without an id (not the emergency shell), while init's standard
// input is its console, the console's own node (found from /dev/console by
// the device number it reports: a container's console bound there is that
// node itself, a kernel console is its node under /dev; /dev/console itself,
// a node every process shares, never); no path for none. The open never
// waits for a carrier. Errors: "open terminal PATH: ..." (PATH /dev/console
// when the console's node cannot be found), also for a node that is no
// terminal.
Result<EntryTerminal> openEntryTerminal(const InittabEntry& entry);

// Starts the entry's command; the child's process ID. An entry that takes a
// terminal runs there only (terminal, from openEntryTerminal; opened here
// in the form without it): the child takes the terminal for the entry, from
// whatever session of a former user still holds it (frame/terminal_take.h),
// before the askfirst line and the command, and a failed step is the error
// ("set controlling terminal PATH: ..."). The emergency entry takes the
// foreground of init's controlling terminal when its standard input is
// that. init's console is reopened after any take. A take of the console
// first lets it show what the boot entries and init wrote there
// (initConsoleShowUntil).
Result<pid_t> startInitEntry(const InittabEntry& entry, EntryTerminal terminal);
Result<pid_t> startInitEntry(const InittabEntry& entry);

// A start on a terminal that does not wait for the child's take (a
// supervised service's): the take, with any wait of it for the output to
// show, holds the child alone. What came of it the child tells on report
// (readProgramStartReport): a failed take or exec is a failed start, and
// once the terminal is taken the caller notes so (initTerminalTakenBy),
// which reopens init's console when it was that.
struct UnwaitedTake {
  timespec showUntil{};  // besides the console's own: until when output may show
  UniqueFd report;       // filled by the start
};
Result<pid_t> startInitEntry(const InittabEntry& entry, EntryTerminal terminal,
                             UnwaitedTake* unwaited);
// A take of this terminal by a child of init was done at the moment taken.
void initTerminalTakenBy(const TerminalIdentity& terminal, const timespec& taken);

// Gives a terminal back once the entry on it ended (its node and the
// terminal it was at the start): root's, mode 0600, with the usual
// line discipline, typed input discarded, hung up, so that nothing its last
// user left there can still read, write or reopen it while the entry waits
// for its next start, and its output flowing. init takes no controlling
// terminal: a short-lived child takes it and hangs it up. When the node no
// longer opens that terminal and the terminal is init's console, the child
// acts through the console descriptor init holds, so that the console is
// never left a user's. init's console is reopened afterwards. What the
// session wrote last may show until showUntil, and so may what init wrote on
// the console, as at a start: before the hang-up only where no one else can
// use the terminal (terminalUsedElsewhere), since the hang-up drops what is
// unsent; otherwise the hang-up comes at once and the wait follows it.
//
// init never waits for it: the start returns the child (root's from the
// fork on, waited for as any other) and a pipe where it tells what came of
// the take; finishInitTerminalRelease reads that once the child ended and
// reopens init's console. A give-back that is ended by a signal before its
// hang-up (init ends it when a start on the terminal is due) leaves the
// terminal to the take of that start.
struct TerminalRelease {
  pid_t pid = -1;
  UniqueFd report;
};
Result<TerminalRelease> startInitTerminalRelease(const std::string& path,
                                                 const TerminalIdentity& terminal,
                                                 const timespec& showUntil);
// The failure the child told, none when it ended by a signal before it
// could tell; ended: its wait status.
Error finishInitTerminalRelease(TerminalRelease& release, const std::string& path,
                                const TerminalIdentity& terminal, int waitStatus);

// How init waits for an entry it runs to its end. Either way the lines
// that wait for init's terminal are written as soon as it takes them, not
// only once the entry ended. On the way to a shutdown (the shutdown,
// ctrlaltdel, powerfail and powerwait entries, and any entry while a
// signal asking for a shutdown waits in init's queue: a boot entry holds
// that shutdown up until it ends) init's terminals also keep their output
// flowing, however often it is stopped meanwhile: an entry
// that writes there never waits for a person who stopped it (or for a
// process that stops it again and again), and so neither does the
// shutdown. Output is kept flowing rather than the wait bounded: an entry
// may rightly take long (writing back a file system), and only the stop,
// never the entry, is at fault.
enum class InitEntryWait { kPlain, kOutputFlowing };
// How often a wait looks at its entry where the kernel gives no descriptor
// of its end (at stopped output: kFlowLookMs).
inline constexpr int kEntryLookMs = 250;

// Waits for the child pid as how says; its wait status. With until (a
// moment on the monotonic clock), no longer than that: past it, the error
// ETIMEDOUT and the child still runs.
Result<int> waitInitEntry(pid_t pid, InitEntryWait how, const timespec* until = nullptr);
// The entries of one action, each started and waited for in list order;
// failures are logged ("line N: ..." or "line N (ACTION): ...").
void runInitActions(const std::vector<InittabEntry>& entries, std::string_view action,
                    InitEntryWait how = InitEntryWait::kPlain);
void runInitEntryAndWait(const InittabEntry& entry, InitEntryWait how = InitEntryWait::kPlain);
// Says how a waited entry ended when that was a failure ("line N (ACTION):
// exit status 1").
void reportInitEntryEnd(const InittabEntry& entry, const Result<int>& status);

// Waits for signals for ever, doing nothing else (no child is reaped).
[[noreturn]] void pauseInitForever();

// How a child ended, for the wait failure of an entry: "exit status N" or
// "signal NAME".
std::string initEndText(int waitStatus);

}  // namespace kez
