// init's console and its message line.
//
// The console is the terminal behind /dev/console. Every take of it, and
// the end of a session on a real terminal, hangs it up, so that each
// descriptor opened before, init's own included, reads nothing and writes
// nowhere: init notes once which of its standard descriptors are the
// console and opens it afresh onto them after every take.
//
// The message line is how every message of init reaches standard error:
// "init: MESSAGE\n" in one unbuffered write. Where standard error is a
// terminal, process 1 never waits on it: the line goes through a
// description of that terminal of init's own that does not block (the
// entries keep their blocking descriptors), and a line the terminal takes
// no more of now (its output stopped) waits, kWaitingInitMessages lines at
// most, the oldest dropped first, until a later line, a pass of the main
// loop or a wait for an entry finds the terminal taking it again. Two
// exceptions: where that description cannot be had (the terminal's node
// cannot be found or opened), the line is written to standard error as it
// is, blocking; and on the way to a shutdown init waits, bounded, until its
// lines are out (drainInitMessages).
//
// What the boot entries and init wrote on the console is the system's own
// account of itself, and no take of the console discards it unshown: init
// notes when such output may have gone there, and the next take of the
// console (a session's start, or its terminal given back) lets it show
// for up to kInitConsoleShowBound after that, before it discards what
// still waits (frame/terminal_take.h). That wait holds the child that
// takes the terminal, never process 1 (sysadmin/init_supervise.h).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "frame/terminal_take.h"

namespace kez {

// /dev/console opened read-write the way init opens every terminal: never
// as its controlling terminal (a hang-up would then signal init) and never
// waiting for a carrier (process 1 must not wait on a terminal). -1 and
// errno on failure.
// For a standard descriptor: blocking once open, as the programs that
// inherit it expect, and not close-on-exec.
int openInitConsoleForStandard();
// For a look at the console or for init's own message line: non-blocking,
// close-on-exec, above 2.
int openInitConsoleForMessages();
// An entry's terminal by its node, opened the same way: blocking once open,
// close-on-exec (the start puts it on the entry's standard descriptors).
int openInitTerminal(const std::string& path);

// Notes, once the standard descriptors are set up, which of them are the
// console, and makes standard error's terminal, when it is one, the message
// line. init without a console (its standard input elsewhere, as under a
// test) takes nothing for entries without an id.
void adoptInitConsole();
// Opens /dev/console afresh onto the standard descriptors that are the
// console, and the message line's terminal onto its descriptor, so that
// init's messages still reach the console after a hang-up.
void reopenInitConsole();
// Whether standard descriptor fd (0 to 2) is init's console.
bool initConsoleOn(int fd);
// Whether the terminal is init's console.
bool isInitConsole(const TerminalIdentity& terminal);
// The descriptors of init that are this terminal while it is the console
// (the standard ones, the message line's), -1 in the other places: a way
// to the console when its node no longer opens it.
std::array<int, 4> initConsoleDescriptors(const TerminalIdentity& terminal);

// How long after the last output of the boot entries or of init the
// console may take to show it. A serial line tells when it has sent what
// waits, so a take waits only as long as that takes; a pseudo-terminal
// (a container's console) tells nothing of what its reader has read, so
// a take soon after such output waits out the rest of the time.
inline constexpr std::chrono::seconds kInitConsoleShowBound{3};
// Output of the boot entries or of init may have gone to the console now.
void noteInitConsoleOutput();
// Until when a take of this terminal lets the output that waits there
// show (TerminalTake::showUntil): the last such output plus
// kInitConsoleShowBound on the console, when there was any since its
// last take; zero (none) otherwise.
timespec initConsoleShowUntil(const TerminalIdentity& terminal);
// A take of this terminal, done at the moment taken (the monotonic clock),
// discarded what waited on it: when it is the console, nothing of the boot
// entries or of init written before then waits there any more.
void noteInitTerminalTaken(const TerminalIdentity& terminal, const timespec& taken);
void noteInitTerminalTaken(const TerminalIdentity& terminal);
// A moment of the steady clock as the monotonic clock's timespec, which the
// take and its child use, and back.
timespec monotonicMoment(std::chrono::steady_clock::time_point at);
std::chrono::steady_clock::time_point steadyMoment(const timespec& at);
// The later of two moments; a zero one is none.
timespec laterMoment(const timespec& a, const timespec& b);

void logInit(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline constexpr size_t kWaitingInitMessages = 16;
// Writes what still waits, as far as the terminal takes it now; a terminal
// that was hung up is reopened once (the console's descriptors with it)
// and the line written once more; any other failure drops the line.
void flushInitMessages();
// The message line's descriptor while lines wait for it (to wait until it
// takes more), else -1.
int initMessageLineWaiting();

// How often output stopped on init's terminals is looked at while it is
// kept flowing.
inline constexpr int kFlowLookMs = 50;
// Output stopped on init's terminals (the message line's, standard output's
// and standard error's) flows again; what waited there is kept.
void keepInitOutputFlowing();
// Keeps output flowing and writes what waits, until nothing does or bound
// has passed, waiting for the terminal as the entries' writes do (so that
// its turn comes however busy another writer keeps the terminal): the lines
// that must be out before the next step of a shutdown.
void drainInitMessages(std::chrono::milliseconds bound);

}  // namespace kez
