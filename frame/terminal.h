// The terminal layer: facts about the terminal behind a descriptor, raw mode
// under the full-screen and terminal-aware applets, echo off for secrets,
// and the keys they read.
//
// A caller switches a terminal to raw mode with terminalRaw (or turns echo
// off with terminalEchoOff), keeps the settings it hands back and puts them
// back with restoreTerminal on every way out; RawModeGuard does the latter
// from a scope, and on the ending signals too. What was saved lives with
// the caller; the only state of the layer is the copy a living guard keeps
// for its signal handlers (to give the terminal back on a stop or an end,
// and to take it up again after a stop) and the pipes by which it tells the
// caller that the process went on from a stop. Raw mode here means no echo, no line editing, no
// signals from keys, no output processing (so writers place rows
// themselves) and reads that return as soon as one byte is there.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "frame/error.h"

namespace kez {

// The terminal's column count (TIOCGWINSZ); an error also means the
// descriptor is no terminal.
Result<int> unixWinsize(int fd);

// Keys above the byte range, as readEditorKey reports them.
inline constexpr int editorKeyUp = 1000;
inline constexpr int editorKeyDown = 1001;
inline constexpr int editorKeyLeft = 1002;
inline constexpr int editorKeyRight = 1003;
inline constexpr int editorKeyHome = 1004;
inline constexpr int editorKeyEnd = 1005;
inline constexpr int editorKeyPageUp = 1006;
inline constexpr int editorKeyPageDown = 1007;

// Terminal settings as TCGETS fills them (the fields past the kernel's
// record stay zero).
using TerminalSettings = struct termios;

// Whether TCGETS succeeds on fd.
bool isTerminal(int fd);

// Puts the terminal on fd into raw mode at once (no drain, no flush) and
// returns the settings it replaced. On failure the error is the bare error
// number of the failing ioctl (ENOTTY for no terminal) and nothing changed.
Result<TerminalSettings> terminalRaw(int fd);

// The terminal's settings now (TCGETS); the bare error number on failure
// (ENOTTY for no terminal).
Result<TerminalSettings> terminalSettings(int fd);

// The settings for a secret to be typed: ECHO and ECHONL cleared, line
// editing kept.
TerminalSettings echoOffSettings(const TerminalSettings& from);

// Turns echo off on the terminal on fd (echoOffSettings) and returns the
// settings it replaced; the error as for terminalRaw.
Result<TerminalSettings> terminalEchoOff(int fd);

// Whether the process's group has the terminal on fd in the foreground, or
// job control does not reach it there (it is no controlling terminal of
// the process). A group in the background that reads is stopped (or, where
// it cannot be, refused with EIO), and one that sets the terminal changes
// it under the job that has it now.
bool groupHasTerminal(int fd);

// Writes saved settings back; a failure is ignored.
void restoreTerminal(int fd, const TerminalSettings& saved);

struct TerminalDimensions {
  int rows = 0;
  int cols = 0;
  bool ok = false;  // at least 3 rows and 1 column
};

// The window size of the terminal on fd; (0, 0, false) when the ioctl fails.
TerminalDimensions terminalDimensions(int fd);

// One byte of input: its value, or an error (the end of input included).
using KeyByteSource = std::function<Result<uint8_t>()>;

// Reads one key from standard input, one byte per read: a byte is its own
// code, the cursor-key sequences after ESC "[" or ESC "O" give the codes
// above. A sequence is read whole: after ESC "[" the parameter and
// intermediate bytes (0x20 to 0x3F) up to one final byte (0x40 to 0x7E),
// after ESC "O" one byte. Home and End come as final "H" and "F" or as
// ESC "[" 1, 7 (Home), 4 or 8 (End) and "~"; Page Up and Down as 5 and 6 and
// "~". A sequence that breaks off or that no key names
// gives 27 (ESC) and whatever of it was read is gone; ESC and a byte other
// than "[" or "O" gives 27 and loses that byte. Only a failure of the first
// read is returned as an error, with key 0.
Result<int> readEditorKey();

// readEditorKey over another source of bytes.
Result<int> decodeEditorKey(const KeyByteSource& nextByte);

// The end of input as readEditorKey reports it.
Error endOfInput();

// Restores settings saved by terminalRaw or terminalEchoOff when the scope
// is left: by a return, or by an exception unwinding past it (a caller that
// must restore on an abnormal end catches and rethrows above it, since an
// exception that nothing catches ends the process without unwinding).
//
// While a guard lives, every signal that would end the process
// (endingSignals in frame/signal_end.h, since the user may send any of them)
// that was not ignored when the guard was made ends it without leaving the
// terminal raw: the handler writes leave to standard output (what puts the
// screen back: the cursor shown, the alternate screen left), restores the
// settings and ends the process by the same signal at its default
// disposition, so the parent sees the usual status. A caller that gives a
// signal a meaning of its own installs its handler after the guard and puts
// this one back when done. One guard at a time; leave is cut to 63 bytes.
//
// Stopping and going on: the mode the terminal is in when the guard is made
// (raw, or echo off) is the guard's mode; a guard made in the background
// takes its mode up itself once its group has the terminal. SIGTSTP, SIGTTIN and SIGTTOU (when
// not ignored) first give the terminal back as it was (leave written, the
// saved settings restored), then stop the process as the signal would; on
// SIGCONT, also after a SIGSTOP that nothing can catch, the mode is applied
// again and the resume descriptors become readable, so that the caller
// draws its screen or prints its prompt again. Both steps touch the
// terminal only while the process's group is the terminal's foreground
// group. A job continued in the background (bg) leaves the terminal to
// whoever has it and stops again, as a read from the terminal would, at the
// next point where it would wait for input or draw (returnToForeground and
// awaitInput below, on the guard's thread): so the shell's fg, which
// continues only a stopped job, brings it back as after a stop; a job
// brought to the foreground while it still ran takes its mode up there. A
// job that cannot be stopped so (SIGTTIN ignored, as a shell's trap may
// leave it, or an orphaned group whose stop the kernel drops) waits there
// instead, looking for the foreground every kForegroundLookMs, since a fg
// that finds a job running sends it nothing; and wherever it comes back,
// the mode is put on again when someone changed it meanwhile (a shell puts
// its own settings on the terminal before it hands it over). So nothing is
// read or drawn while the mode is not in force on a terminal the group
// holds.
//
// Every handler of the guard runs on the thread that made it: a thread
// started beside it (a key reader) is started under GuardSignalsBlocked.
class RawModeGuard {
 public:
  RawModeGuard(int fd, const TerminalSettings& saved, std::string_view leave = {});
  // For a caller whose group does not have the terminal now (a job started
  // in the background), which must not set it from there: the guard's mode
  // is modeOf applied to the settings the terminal has when the guard finds
  // its group in the foreground (returnToForeground, awaitInput), and those
  // settings are the ones given back. Until then nothing is given back.
  using ModeOf = TerminalSettings (*)(const TerminalSettings&);
  RawModeGuard(int fd, ModeOf modeOf, std::string_view leave = {});
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  ~RawModeGuard();

  // Readable after the process went on from a stop, for the guard's
  // thread; -1 when the guard does not follow stops. The pipe stays open for
  // the life of the process.
  int resumeFd() const;
  // The same for one reader thread beside the guard's (readTerminalByte),
  // which takes its own copy of the news.
  int readerResumeFd() const;
  // On the guard's thread, before it draws or reads: while the process's
  // group does not have the terminal, stops it as a read from the terminal
  // would (SIGTTIN to its group), or waits where it cannot be stopped so
  // (SIGTTIN ignored or blocked, an orphaned group); then, with the
  // terminal, puts the guard's mode on when it is not in force. Whether the
  // process went on from a stop or the mode was put on again since the
  // last call (the caller draws whole, or prompts, again).
  bool returnToForeground() const;
  // On the guard's thread: waits until fd has input (or an end or error for
  // the next read to report): true; false when the process went on from a
  // stop first (back in the guard's mode, as returnToForeground), for the
  // caller to draw or prompt again before it waits once more.
  bool awaitInput(int fd) const;

  // How often a job that cannot be stopped looks whether its group has the
  // terminal yet: often enough that the mode stands before a person who
  // typed fg types on.
  static constexpr int kForegroundLookMs = 20;

 private:
  struct Guarded {
    int sig = 0;
    bool caught = false;
    struct sigaction previous {};
  };
  void followStops();
  void stopFollowing();
  void guardEndingSignals(std::string_view leave);
  // The mode put on when the group has the terminal and the mode is not in
  // force (taken up first by a guard made in the background); whether it
  // had to be.
  bool putModeOn() const;
  int fd_;
  // The settings given back; set once the mode is taken up.
  mutable TerminalSettings saved_;
  Guarded guarded_[NSIG];
  size_t count_ = 0;
  // SIGTSTP, SIGTTIN, SIGTTOU, then SIGCONT.
  Guarded stops_[4];
  bool following_ = false;
};

// Whether resumeFd (a guard's resume descriptor) said since the last call
// that the process went on from a stop; it is drained. Any thread.
bool takeResumed(int resumeFd);

// Waits until fd has input (or an end or error for the next read to
// report): true; false when resumeFd (-1: none) said first that the process
// went on from a stop. Any thread; waiting is no read, so the wait itself
// never stops the process.
bool awaitTerminalInput(int fd, int resumeFd);

// For a thread that reads keys beside a guard's thread: one byte from the
// terminal fd, or the read's error (the end of input as endOfInput()); -1
// when resumeFd said first that the process went on from a stop. Such a
// thread blocks the guard's signals, so a read while the process's group
// does not have the terminal fails instead of stopping the process: then it
// waits for the process to go on (the guard's thread stops it meanwhile)
// and reports that as -1.
Result<int> readTerminalByte(int fd, int resumeFd);

// Blocks a guard's signals (the ending signals, the stop signals and
// SIGCONT) in the calling thread while it lives, and puts the mask back
// after: a thread started meanwhile keeps them blocked, so that the guard's
// handlers run on the guard's thread only.
class GuardSignalsBlocked {
 public:
  GuardSignalsBlocked();
  GuardSignalsBlocked(const GuardSignalsBlocked&) = delete;
  GuardSignalsBlocked& operator=(const GuardSignalsBlocked&) = delete;
  ~GuardSignalsBlocked();

 private:
  sigset_t previous_;
};

}  // namespace kez
