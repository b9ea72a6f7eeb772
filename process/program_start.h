// Starting other programs: the rules that every applet which runs programs
// shares (the shell, the command runners, init), and the texts for how a
// program ended.
//
// The child gets the standard files the caller names on descriptors 0 to 2
// (a standard descriptor the caller of this process closed stays closed
// there, as it would for a program started directly, though this process
// holds a stand-in in its place: frame/descriptors.h) and no
// other descriptor, every signal at its default disposition and an
// empty signal mask, whatever the caller had or did with its own. A failed
// exec is reported to the caller as the start error it is.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/raw_child.h"
#include "frame/terminal_take.h"

namespace kez {

// Why a program did not succeed: it could not be started (or waited for),
// or it ran and ended with a non-zero code or by a signal.
struct ProgramFailure {
  Error err;              // set: it never ran (or could not be waited for)
  bool notFound = false;  // err counts as "not found" rather than "not startable"
  int waitStatus = 0;     // when err is empty: the status wait reported
  // err's plain text, or programEndText of waitStatus.
  std::string text() const;
};

// Where the program a command names is: a name with "/" is the path itself;
// any other name is looked up in the directories of the environment's PATH
// as it is now (an empty entry is the current directory), the first
// directory holding an executable file that is no directory winning. Errors
// (notFound set for the first): exec: "NAME": executable file not found in
// $PATH; exec: "NAME": cannot run executable found relative to current
// directory (when that first directory is not absolute).
Result<std::string> findProgram(std::string_view name, bool* notFound);

struct ProgramRequest {
  std::string path;                      // what to execute
  const std::vector<std::string>* args;  // args[0] is argument zero
  // Instead of args, for a start of many arguments: execSlots' layout,
  // which the start may overwrite.
  char** slots = nullptr;
  const std::vector<std::string>* env = nullptr;  // NAME=VALUE entries; null: this process's
  int stdinFd = 0, stdoutFd = 1, stderrFd = 2;
  // A process group of its own (group ID equal to its process ID).
  bool newProcessGroup = false;
  // With newProcessGroup: that group becomes the foreground group of the
  // terminal on the program's standard input, which must be this process's
  // controlling terminal, before the program runs (so that its first read
  // of the terminal does not stop it). A failure is a start error.
  bool foreground = false;
  // A session of its own instead, on the terminal of this name, which the
  // caller opened as stdinFd: the child takes it (frame/terminal_take.h:
  // root's 0600, its controlling terminal even from another session, hung
  // up, reopened by name on every standard descriptor that was it) before
  // the program runs.
  std::string sessionTerminal;
  // With sessionTerminal: until when (monotonic clock) the take lets the
  // terminal show the output that waits there before it discards it
  // (TerminalTake::showUntil); zero: it discards at once.
  timespec takeShowsUntil{};
  // With sessionTerminal: this process does not wait for the take, which
  // may wait for the terminal's output as asked: the child runs on a copy
  // of this process's memory, and startProgram returns as soon as it is
  // started. What came of the take and of the exec the child writes on a
  // pipe whose read end (non-blocking, close-on-exec) *startReport
  // receives, for readProgramStartReport; the child's take and exec
  // failures are not errors of startProgram then.
  int* startReport = nullptr;
};

// What the child of a start with startReport wrote before its exec.
struct ProgramStartReport {
  bool heard = false;          // something was written (nothing: ended before)
  bool taken = false;          // the terminal was taken...
  timespec takenAt{};          // ...at this moment (monotonic clock)
  TerminalTakeFailure take{};  // the step of the take that failed
  int err = 0;                 // the error number of another failed step, the exec's included
  // A step failed: the program never ran.
  bool failed() const { return take || err != 0; }
};
// Reads what the child wrote so far into *report, the latest news winning;
// never waits.
void readProgramStartReport(int fd, ProgramStartReport* report);
// A failed start as startProgram would have returned it ("fork/exec
// PATH: TEXT", or the take's step on the terminal).
Error programStartError(const ProgramStartReport& report, std::string_view path,
                        std::string_view terminal);

// Starts the program; its process ID, or the error "fork/exec PATH: TEXT"
// (notFound set when TEXT is "no such file or directory"), or, when taking
// the session's terminal failed, the error of that step
// ("set controlling terminal /dev/pts/1: operation not permitted").
Result<pid_t> startProgram(const ProgramRequest& request, bool* notFound);

// The start rule for a file the system refuses to execute as no executable
// format: when it is text (no zero byte in its first line, as far as its
// first 256 bytes go, which a program for another machine, or a damaged one,
// has at once), it is a script for this system's shell, run as
// "sh PATH ARGS..." by this very executable. A file that cannot be read is
// no text, and a binary file keeps the refusal.
bool isShellScriptText(const std::string& path);

// An argument vector for a start: one spare slot in front, then the words
// (argument zero first), then a null; ExecRequest's slots.
std::vector<char*> execSlots(const std::vector<std::string>& words);

// The last step of every start, for a process that becomes the program:
// executes path with the arguments slots + 1 and envp; where the system
// refuses it as no executable format and it is text, executes this
// executable's shell on it instead, with the arguments "sh", path and those
// after argument zero: written into slots[0] and slots[1] in place, so
// that a start of many arguments needs no second vector. This executable
// is selfFd where that is an open descriptor of it (for a process whose
// root changed since, openOwnExecutable), else /proc/self/exe, else the
// absolute path this process was started by. Returns only on failure: the
// error number of the program's own exec (ENOEXEC for a file no shell
// takes). System calls only: safe between clone and exec.
struct ExecRequest {
  const char* path;
  char** slots;  // execSlots
  char* const* envp;
  int selfFd = -1;
  const char* startedBy = nullptr;  // the absolute path this process was started by
};
KEZ_RAW int execByStartRule(const ExecRequest& request);

// The absolute path this process was started by; null when it was relative.
const char* startedByPath();

// This executable, held open (O_PATH) so that it can be started again after
// a change of root; -1 when neither /proc/self/exe nor the path it was
// started by opens.
int openOwnExecutable();

// Waits for a started program; its wait status, or the wait error.
Result<int> waitProgram(pid_t pid);

// How a program ended, as text: "exit status N", or "signal: " and the
// signal's description in lower case, with " (core dumped)" when a core was
// written.
std::string programEndText(int waitStatus);

// The exit status for a program that did not succeed: its exit code, -1 when
// a signal ended (or stopped) it, or, when it never ran, 127 after printing
// "APPLET: TEXT" on standard error.
int commandStatus(std::string_view applet, const ProgramFailure& failure);

// The process environment with NAME=VALUE entries put in, in order; a later
// entry for a name replaces an earlier one, so that the child sees the last.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

}  // namespace kez
