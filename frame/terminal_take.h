// Taking a terminal for the next person: whatever the last session on it
// left behind (a process in a session of its own that holds the terminal as
// its controlling terminal, ignores SIGHUP and reads or reopens it) must
// lose it before a prompt is shown there.
//
// The steps, in this order: the terminal's node becomes root's with mode
// 0600 (no one else opens it again), the caller leads a session of its own
// and makes the terminal its controlling terminal even when another session
// holds it (as root may), the usual line discipline comes back (any user may
// set another on a terminal she holds, one that passes nothing, say, and a
// terminal that stays open keeps it), typed input waiting there is
// discarded, so that the next prompt reads nothing typed before it, and the
// terminal is hung up, so that every descriptor of it opened before, in any
// process, reads nothing and writes nowhere, then its output flows again
// (^S, or a request that ^Q does not undo, held it: a write held by that
// stop fails at the hang-up rather than shows). Output is not discarded by
// the take, but the kernel's hang-up drops what the terminal has not sent
// (a serial line's queue; what a pseudo-terminal's reader has not taken
// beyond its side's line of input). Asked to, the take lets the terminal
// show the output that waits there, for a bounded time (what the system
// wrote there itself, which is no one's to discard, and a session's last
// output): before the hang-up only where no process but the caller and its
// parent holds the terminal and none runs as its former owner
// (terminalUsedElsewhere), so that the hang-up drops none of it; otherwise
// the hang-up comes at once and the wait follows it. Nothing typed after
// the hang-up is discarded. Asked to, the caller then opens
// the terminal afresh by its name (which must still be the same node), makes it its controlling
// terminal again and puts it on the standard descriptors that were that terminal. No step waits for
// a carrier or for stopped output, and no step waits without a bound.
//
// takeTerminal makes system calls only (no allocation, no library state),
// so that it may run in a child between its start and its exec as well as
// in an ordinary process: init's child for a terminal entry, init's
// short-lived child that gives a terminal back when its entry ended, and
// login before its first prompt all take a terminal through it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

enum class TerminalTakeStep : int {
  kDone = 0,
  kInspect,     // fstat of the descriptor given
  kOwner,       // fchown to root
  kMode,        // fchmod to 0600
  kSession,     // setsid
  kControl,     // TIOCSCTTY
  kHangUp,      // vhangup
  kOpen,        // an open by name: the reopen, or the caller's own first open
  kDiscipline,  // TIOCSETD back to the usual line discipline
  kChanged,     // the name now leads to another node
  kStandard,    // dup2 onto a standard descriptor
};

// The step that failed and its error number (0 for kDone and kChanged).
struct TerminalTakeFailure {
  TerminalTakeStep step = TerminalTakeStep::kDone;
  int err = 0;
  explicit operator bool() const { return step != TerminalTakeStep::kDone; }
};

struct TerminalTake {
  int fd = -1;                 // a descriptor of the terminal's own node
  const char* path = nullptr;  // that node's name, for the reopen
  // Reopen by name afterwards, as controlling terminal and in place of each
  // standard descriptor that was this terminal (decided before the
  // hang-up, by the device number the terminal reports, so that a
  // descriptor opened through /dev/tty or /dev/console counts too).
  bool reopen = false;
  // A moment on the monotonic clock until which the output that waits on
  // the terminal may show before the take discards it
  // (awaitTerminalOutputShown, with its output restarted first); zero: none.
  timespec showUntil{};
};

// The steps above. SIGHUP, which the hang-up sends to the session now
// holding the terminal (the caller's), is ignored meanwhile and any of it
// left pending discarded; its former disposition comes back. A process that
// leads a process group in another's session cannot start a session: it
// fails at kSession (fork first). Async-signal-safe.
TerminalTakeFailure takeTerminal(const TerminalTake& take);

// The terminal's own device number, the same whatever node fd came
// through (its own, /dev/tty, /dev/console); 0, with errno, when fd is no
// terminal. Async-signal-safe.
dev_t terminalDevice(int fd);

// Which terminal a descriptor is. A terminal's number names one device
// wherever its node stands, except a pseudo-terminal's: each
// pseudo-terminal file system numbers its own from 0 (a container's
// /dev/pts beside the machine's pseudo-terminal bound at its /dev/console),
// so there the file system of the node it was opened through counts too.
struct TerminalIdentity {
  dev_t device = 0;      // terminalDevice; 0: no terminal
  dev_t fileSystem = 0;  // a pseudo-terminal's; 0 for any other terminal,
                         // or when fd came through a shared node (/dev/tty)
  explicit operator bool() const { return device != 0; }
  bool operator==(const TerminalIdentity&) const = default;
};
// The identity of the terminal behind fd; no device when fd is no
// terminal. Async-signal-safe.
TerminalIdentity terminalIdentity(int fd);
// Whether a and b are one terminal: one number and, for a pseudo-terminal,
// one file system where both are known.
bool sameTerminal(const TerminalIdentity& a, const TerminalIdentity& b);
// Whether a process other than the caller and its parent may still use the
// terminal: one holds a descriptor of it (in any thread's table), or, for a
// former owner other than root, one runs as that user (it may hold a
// descriptor no table shows: in a message on a socket, a ring's registered
// files). Unreadable /proc counts as used. Async-signal-safe; it reads /proc
// with system calls alone.
bool terminalUsedElsewhere(const TerminalIdentity& terminal, uid_t owner);

// Whether the terminal is a pseudo-terminal, which tells nothing of what
// its other side has read (awaitTerminalOutputShown).
bool isPseudoTerminal(const TerminalIdentity& terminal);

// Waits until the terminal behind fd has sent the output that waits in it,
// as far as the terminal tells, or until the moment until (monotonic
// clock) has passed; whether it saw the output sent. Where the driver
// counts what it has still to send (a serial line), the wait ends once
// that is nothing; a pseudo-terminal tells nothing of what its other side
// has read, so there the whole time passes unless that side is closed. Stopped output is not
// restarted here. Async-signal-safe.
bool awaitTerminalOutputShown(int fd, const timespec& until);

// Output of the terminal behind fd flows again, however it was stopped: by
// a request (TCOOFF, which ^Q does not undo) or by ^S typed there. Nothing
// that waits in either direction is discarded. Failures are ignored (fd no
// terminal, or hung up). Async-signal-safe.
void restartTerminalOutput(int fd);

// The failure as an error naming its step and the terminal:
// "set controlling terminal /dev/pts/1: operation not permitted".
Error terminalTakeError(const TerminalTakeFailure& failure, std::string_view path);

// The name of the terminal's own device node behind fd: the node fd was
// opened through when that is the terminal's (the name it was opened by,
// else a node of the same file under /dev/pts or /dev); otherwise (fd came
// through /dev/tty, /dev/console or /dev/tty0) the node under /dev/pts or
// /dev that chooseTerminalNode picks among those with the device number the
// terminal reports. An error when fd is no terminal or no such node is
// found; the shared nodes (/dev/tty, /dev/console, /dev/ptmx) are never the
// answer. Nothing asked needs the line discipline (the device number and
// the session are the terminal's own, the rest is the file system's): a
// terminal left with one that answers no terminal request is still named.
Result<std::string> terminalNodeName(int fd);

// A character device node found under /dev/pts or /dev. held: it opens the
// terminal of the caller's session, and so does the descriptor asked about
// (looked at only for pseudo-terminal numbers).
struct TerminalNode {
  std::string path;
  dev_t rdev = 0;
  bool held = false;
};

// The terminal's own node among nodes (in the order searched) for a
// terminal with the number device: the first with that number. A
// pseudo-terminal's number repeats across pseudo-terminal file systems (a
// container's /dev/pts beside the pseudo-terminal bound at its
// /dev/console), so such a node counts only when held; any other number
// names one device wherever its node stands (a kernel console reached
// through /dev/console that no session holds). A node of a shared number
// (5:0, 5:1, 5:2) never counts. "cannot find the device node of this
// terminal" when none does.
Result<std::string> chooseTerminalNode(dev_t device, const std::vector<TerminalNode>& nodes);

}  // namespace kez
