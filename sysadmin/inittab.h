// The inittab of init: its entries, how one entry is started and waited for,
// and init's message line.
//
// Every command of an entry runs through "/bin/sh -c" with init's own
// environment and descriptors, in a process group of its own, or, when the
// entry names a terminal (or, without a name, is a respawn or askfirst
// entry on init's console), in a session of its own on that terminal, taken
// from whatever a former user's session left there and given back when the
// entry ends (frame/terminal_take.h). The file
// is trusted as far as the commands go (it is the system's own
// configuration); its format is not: any line may be malformed, and each bad
// line is reported by number and skipped while the good ones still count.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"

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

// init's console, for process 1: the terminal behind /dev/console. Every
// take of it, and the end of a session on a real terminal, hangs it up, so
// that each descriptor opened before, init's own included, reads nothing and
// writes nowhere. adoptInitConsole notes, once the standard descriptors are
// set up, which of them are the console; init without a console (its
// standard input elsewhere, as under a test) takes nothing for entries
// without an id. reopenInitConsole opens /dev/console afresh onto those
// descriptors, never as a controlling terminal, so that init's messages
// still reach the console after a hang-up.
void adoptInitConsole();
void reopenInitConsole();

// The terminal an entry takes: its id's; for a respawn or askfirst entry
// without an id (not the emergency shell), while init's standard input is
// its console, the console's own node (found from /dev/console by the
// device number it reports: a container's console bound there is that node
// itself, a kernel console is its node under /dev; /dev/console itself, a
// node every process shares, never); "" for none. An error when the
// console's node cannot be found ("open terminal /dev/console: ...").
Result<std::string> initEntryTerminal(const InittabEntry& entry);

// Starts the entry's command; the child's process ID. An entry that takes a
// terminal (initEntryTerminal) runs there only: the terminal must open, or
// "open terminal PATH: ..." is returned and nothing starts; the child then
// takes the terminal for the entry, from whatever session of a former user
// still holds it (frame/terminal_take.h), before the askfirst line and the
// command, and a failed step is the error ("set controlling terminal PATH:
// ..."). The emergency entry takes the foreground of init's controlling
// terminal when its standard input is that. init's console is reopened
// after any take.
Result<pid_t> startInitEntry(const InittabEntry& entry);

// Gives the terminal at path back once the entry on it ended: root's, mode
// 0600, hung up, so that nothing its last user left there can still read,
// write or reopen it while the entry waits for its next start. init takes
// no controlling terminal: a short-lived child takes it and hangs it up.
// init's console is reopened afterwards.
Error releaseInitTerminal(const std::string& path);

// The entries of one action, each started and waited for in list order;
// failures are logged ("line N: ..." or "line N (ACTION): ...").
void runInitActions(const std::vector<InittabEntry>& entries, std::string_view action);
void runInitEntryAndWait(const InittabEntry& entry);

// "init: MESSAGE\n" on standard error in one unbuffered write; when
// standard error is the console and was hung up, once more after the
// console is reopened.
void logInit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Waits for signals for ever, doing nothing else (no child is reaped).
[[noreturn]] void pauseInitForever();

// How a child ended, for the wait failure of an entry: "exit status N" or
// "signal NAME".
std::string initEndText(int waitStatus);

}  // namespace kez
