// The terminal guard: while a full-screen applet or a secret prompt holds
// the terminal in a mode of its own (raw, or echo off), the guard gives the
// terminal back as it was on every way out, on an ending signal and around
// a stop, takes it up again after a stop, and before every read or frame
// holds the process until its group has the terminal with the mode in
// force there. Its key reading (RawModeGuard::readKey, readTerminalByte
// for a reader thread) is the one place that decides what a read the
// background refused means: a wait for the foreground, never an error or
// the end of input.
//
// The states of a guard (one at a time; what its signal handlers need is
// kept beside it, process-wide):
//   pending     made with modeOf (RawModeGuard(fd, modeOf)): the terminal
//               is untouched and nothing is given back. takeMode asks the
//               terminal which group holds it and, while another does,
//               waits as a stopped job (SIGTTOU, as a setting from the
//               background would stop it; SIGTTIN where SIGTTOU is
//               ignored; asleep where neither can stop it); the look that
//               finds the group holding the terminal puts the mode on: in
//               force.
//   in force    the mode stands on the terminal the group holds. Before
//               each read or frame the guard looks again (the foreground,
//               the mode put on again where someone changed it).
//   given back  a stop signal came: the saved settings are on the terminal
//               (written only while the group holds it) and the process is
//               stopped. SIGCONT in the foreground: in force again, and the
//               resume pipes say so; SIGCONT in the background (bg): away.
//               Where no stop can happen (an orphaned group: a session
//               leader's, a job whose shell is gone) a stop signal changes
//               nothing: the mode stays in force.
//   away        continued without the terminal. At its next read or frame
//               the guard's thread stops the process again (SIGTTIN, as a
//               read would), or, where no stop can be had (SIGTTIN
//               ignored, an orphaned group), waits, looking for the
//               foreground every kForegroundLookMs; in the foreground: in
//               force.
//   ended       the guard is gone: the settings given back (when the mode
//               was taken up), every handler put back.
// An ending signal in any state gives the settings back (when taken, and
// while the group holds the terminal: in the background they were given
// back at the stop and the terminal is another job's; not for a signal the
// guard keeps its mode on, keepModeOn) and ends the process as the signal
// would.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "frame/error.h"
#include "frame/signal_end.h"
#include "frame/terminal.h"

namespace kez {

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
// settings (both only while the process's group has the terminal) and ends
// the process by the same signal at its default disposition, so the parent
// sees the usual status. A caller that gives a
// signal a meaning of its own installs its handler after the guard and puts
// this one back when done. One guard at a time; leave is cut to 63 bytes.
//
// Stopping and going on: the mode the terminal is in when the guard is made
// (raw, or echo off) is the guard's mode; a guard made with modeOf takes
// its mode up itself once its group has the terminal, waiting as a stopped
// job until then (takeMode). SIGTSTP, SIGTTIN and SIGTTOU (when
// not ignored) first give the terminal back as it was (leave written, the
// saved settings restored), then stop the process as the signal would
// (where the stop cannot happen, in an orphaned group such as a session
// leader's, they change nothing, so that a secret typed after ^Z at a
// prompt without job control above it is never echoed); on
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
// leave it, or an orphaned group whose stop the kernel drops; before the
// mode is taken up, SIGTTOU stops it, SIGTTIN only where SIGTTOU is
// ignored) waits there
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
  // The guard that takes the mode up itself, never from the background
  // (where a setting would change the terminal under the job that has it,
  // and goes through where SIGTTOU is ignored): the guard's mode is modeOf
  // applied to the settings the terminal has when the guard finds its group
  // in the foreground (takeMode, returnToForeground, awaitInput), and those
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
  // On the guard's thread, once, for a guard made with modeOf: waits as
  // returnToForeground does until the group has the terminal, and puts the
  // mode on there; the error of a terminal that refused it (the bare error
  // number: ENOTTY for no terminal).
  Error takeMode() const;
  // On the guard's thread: waits until fd has input (or an end or error for
  // the next read to report): true; false when the process went on from a
  // stop first (back in the guard's mode, as returnToForeground), for the
  // caller to draw or prompt again before it waits once more.
  bool awaitInput(int fd) const;
  // On the guard's thread: waits as returnToForeground does until the group
  // has the terminal, and leaves the mode alone (a guard made with modeOf
  // has not taken it up yet): for what is written in the terminal's own
  // mode before the mode is taken up, a progress line say. Whether it had
  // to wait.
  bool awaitTerminal() const;

  // A descriptor (a signal queue's, -1: none) whose input ends the guard's
  // waits for the foreground, for a caller that takes ending signals over
  // from the guard and must act on them wherever it waits: while it is
  // readable, returnToForeground, awaitTerminal, awaitInput and read come
  // back at once (without the terminal where the group does not have it;
  // read says kCameBack) and takeMode fails with EINTR. The caller looks
  // at it before it draws or reads again.
  void endWaitsOn(int fd);

  // The ending signals after which the mode stays on the terminal: for a
  // guard of a process that no job-control shell waits on to get the
  // terminal back (a login leading its own session), every ending signal
  // leaves a secret's echo off, so that what is typed next never shows; the
  // next take of the terminal puts echo back. The way out (leave) is not
  // written then either. Before takeMode.
  void keepModeOn(std::span<const int> signals);

  // What the guard's reads give in place of input when the process came
  // back first (from a stop, or to the foreground after the background
  // refused a read): the caller draws whole, or prompts, again and reads
  // once more.
  static constexpr int kCameBack = -1;
  // On the guard's thread: up to size bytes of the guard's terminal once
  // awaitInput says input is there: their count (0 at the end of input),
  // or kCameBack; a failed read as its bare error number. A read the
  // background refused (EIO while the group does not have the terminal,
  // where no stop could be had: SIGTTIN ignored or blocked) is no failure:
  // the guard waits for the foreground, as it promises, and says kCameBack.
  Result<ssize_t> read(void* buf, size_t size) const;
  // On the guard's thread: one key as readEditorKey decodes it, its first
  // byte read as read() reads: its code, or kCameBack; a failed read as
  // readEditorKey reports it (the end of input as endOfInput()).
  Result<int> readKey() const;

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
  // The loop of returnToForeground up to the look that finds the group
  // holding the terminal (or the end of the waits, endWaitsOn): whether
  // the process went on from a stop or waited.
  bool awaitGroupHasTerminal() const;
  // endWaitsOn's descriptor is readable.
  bool waitsEnded() const;
  int fd_;
  int endFd_ = -1;
  // The settings given back; set once the mode is taken up.
  mutable TerminalSettings saved_;
  // Why the mode could not be taken up (putModeOn), 0 when nothing failed.
  mutable int failed_ = 0;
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
// terminal fd, or the read's error (the end of input as endOfInput());
// RawModeGuard::kCameBack when resumeFd said first that the process went on
// from a stop. Such a thread blocks the guard's signals, so a read while
// the process's group does not have the terminal is refused instead of
// stopping the process: as for the guard's own reads, that is no failure;
// the thread waits until the guard's thread, which stops the process or
// waits for the foreground meanwhile, says it is back, and reports
// kCameBack.
Result<int> readTerminalByte(int fd, int resumeFd);

// The parent (its fourth field) and process group (its fifth) of a
// /proc/PID/stat text of size bytes: true when the text has them after the
// last ")" as the kernel writes them (a one-byte state, then decimal
// numbers up to 2^31 - 1, each after one blank). No allocation: the
// guard's stop handler asks it.
bool statLinks(const char* text, size_t size, pid_t* ppid, pid_t* pg);

// For a process without a guard that writes to the terminal on fd (a
// screen drawn in the terminal's own mode): holds it until its group has
// the terminal, as a job whose output waits for the foreground: stopped
// (SIGTTOU; SIGTTIN where SIGTTOU is ignored or blocked), or, where no stop
// can be had (both ignored or blocked, an orphaned group), asleep, looking
// every RawModeGuard::kForegroundLookMs. True with the terminal (or on a
// terminal that is not the process's controlling one); false as soon as
// endFd (-1: none) is readable.
bool awaitTerminalForeground(int fd, int endFd);

// Blocks a guard's signals (the ending signals, the stop signals and
// SIGCONT) in the calling thread while it lives, and puts the mask back
// after: a thread started meanwhile keeps them blocked, so that the guard's
// handlers run on the guard's thread only.
class GuardSignalsBlocked {
 public:
  GuardSignalsBlocked();

 private:
  EndingSignalsHeld held_;
};

}  // namespace kez
