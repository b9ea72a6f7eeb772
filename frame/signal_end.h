// Ending a process from a signal handler as the signal itself would, the
// signals that end a process unless it catches them, and passing those on to
// a program the process runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>
#include <span>

namespace kez {

// Sets sig back to its default action, unblocks it and raises it, so that
// the process ends by that signal (its status says so). Async-signal-safe:
// the last step of a handler that first put something back.
void endAsSignalWould(int sig);

// The same steps for a stop signal (SIGTSTP, SIGTTIN, SIGTTOU): the process
// stops as the signal would, and the call returns once it goes on (at
// once when the kernel drops the stop), with sig blocked again and still at
// its default action. Async-signal-safe.
void stopAsSignalWould(int sig);

// Every signal whose default action ends the process and that a handler can
// catch: the hang-up, interrupt and termination signals, the faults, the
// user, alarm and profiling signals, the resource-limit signals, the broken
// pipe and the real-time signals. Whatever must be put back before the
// process ends (a terminal's settings, a half-written file's name) is guarded
// against all of them, since any of them may be sent by the user who owns the
// process. Not for a signal handler (it is built on the first call).
std::span<const int> endingSignals();

// endingSignals as a set, for a mask.
sigset_t endingSignalSet();

// Holds endingSignalSet (and the signals named at construction) back in the
// calling thread while it lives, so that what it covers runs whole: a signal
// that comes meanwhile stays pending and takes effect once the mask from
// before is back. Guards nest: each puts back the mask it found, so an inner
// one leaves the outer one's in force. A thread started meanwhile keeps the
// held mask. Not for a signal handler.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  explicit EndingSignalsHeld(std::initializer_list<int> alsoHeld);
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld();

  // Puts the mask from before back now, for a holder that goes on past the
  // part that had to run whole; the end of the guard then changes nothing.
  void release();

 private:
  sigset_t previous_;
  bool held_ = true;
};

// For a process that runs another and must neither end before it nor leave
// it running when told to end: from now on every signal of endingSignals
// sent to this process (but those it ignores now, which would not end it)
// is passed on to target (a process, or a process group as minus its id)
// instead of ending it, and the first one is kept for forwardedSignal(), so
// that the caller, once its program has ended, can end as that signal
// would. A fault the kernel raises in this process itself ends it at once
// as the fault would (it would only come back after the handler). Block
// endingSignalSet() from before the program starts until this call, so
// that none falls in between: those pending are passed on when unblocked.
// Not for a signal handler.
void forwardEndingSignals(pid_t target);

// The first signal forwardEndingSignals passed on, 0 while none came.
int forwardedSignal();

}  // namespace kez
