// A small job-control shell on a pseudo-terminal of its own, for tests of
// programs stopped and continued as a person at an interactive shell does
// (^Z or kill -TSTP, then fg or bg).
//
// The shell is the body of a forked child (runFunction, or inNamespaces for
// a program that needs namespaces): it leads a new session with the
// terminal as its controlling terminal, starts the job in a process group
// of its own and makes that the foreground group. When the job stops, the
// shell notes the terminal's settings as the job left them, takes the
// terminal back and puts its own settings (those it started with: echo and
// line editing on) on it. The test may say fg (the shell's own settings,
// as it read the command with, and then the job's group gets the terminal)
// or bg (the terminal stays with the shell) at any time, as a person may
// type them; either sends SIGCONT only to a job that the shell saw stop and
// has not continued since, as the usual shells do. The job may also start
// in the background ("&"), and with SIGTTIN or SIGTTOU ignored (as a
// shell's trap '' TTIN or trap '' TTOU leaves its jobs). The shell ends with the job's status.
//
// The test's side (a thread of the test, while the main thread waits in
// runFunction) types and reads through terminal() and hears from the shell
// through awaitJob and awaitStop; every wait is for a report, with the
// harness's thread-work hand-shake around it (tests/cli.h).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/pseudo_terminal.h"

namespace kez::test {

// What a person does around a stop of a job: waits for what the job shows
// when it waits for the person, stops it, continues it, sees it back in its
// terminal mode with that text shown again, types a key and sees the
// answer, then ends it. The test's side of JobControlShell::playStop.
struct StopScenario {
  enum class Continue {
    kForeground,                      // fg
    kBackground,                      // bg, then fg once the job stopped again in the background
    kBackgroundThenForegroundAtOnce,  // bg and fg at once: fg may find it running
    // bg, then fg once the job, which cannot stop again (SIGTTIN ignored),
    // goes on in the background, asleep
    kBackgroundAsleep,
    // no stop: the job starts in the background ("&"); fg once it waits
    // there, stopped or asleep with its guard (a handler for SIGCONT)
    kStartedInBackground,
  };
  std::string shown;    // shown when the job waits for the person, again after fg
  int sig = SIGTSTP;    // stops the job, sent to it
  std::string stopKey;  // typed to stop it instead of sending sig (^Z)
  Continue how = Continue::kForeground;
  bool ignoreInputStops = false;                 // the job starts with SIGTTIN ignored
  bool ignoreOutputStops = false;                // the job starts with SIGTTOU ignored
  std::function<bool(const termios&)> modeBack;  // the job's mode, awaited after fg
  std::string key;                               // typed after fg
  std::string answer;                            // what the key shows
  std::string quit;                              // typed to end the job
  // The process that waits for the person (the job itself by default; a
  // program that starts its prompt in a child of its own says which).
  std::function<pid_t(pid_t job)> prompter;
};

struct StopOutcome {
  std::string stuck;              // the first state that never came; empty when all came
  termios whileStopped{};         // the terminal as the job left it at its stop
  int backgroundStop = 0;         // the signal that stopped it (again) in the background
  termios whileBackground{};      // the terminal then, or while it waited asleep there
  std::string shownInBackground;  // what the job showed between bg (or its start) and then
  std::string shownFromFg;        // what it showed from fg to its end
  termios atEnd{};
};

// How the job of a JobControlShell starts.
struct JobStart {
  bool background = false;         // "&": the terminal stays with the shell
  bool ignoreInputStops = false;   // SIGTTIN ignored
  bool ignoreOutputStops = false;  // SIGTTOU ignored
};

class JobControlShell {
 public:
  JobControlShell();
  JobControlShell(const JobControlShell&) = delete;
  JobControlShell& operator=(const JobControlShell&) = delete;
  ~JobControlShell();

  bool ok() const;
  PseudoTerminal& terminal() { return pty_; }

  // The shell: runs path with argv and env (each "NAME=value") as the job;
  // returns the job's exit status, or 128 + the signal that ended it; 125
  // when the shell could not be set up, 126 when the job could not be
  // started. For the child only.
  int run(const std::string& path, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, JobStart start = {});

  // The job's process id (also its group), 0 when no report came.
  pid_t awaitJob();

  struct Stop {
    int sig = 0;     // the signal that stopped the job; 0: it ended
    int status = 0;  // when it ended: as run() returns it
    termios left{};  // the terminal's settings as the job left them
  };
  // The job's next stop or its end; nothing when the shell said nothing
  // within the deadline.
  std::optional<Stop> awaitStop(double deadlineSeconds = 120);

  // Whether the shell has said something not yet awaited (a stop or the
  // end): for a wait on another state that a stop would cut short.
  bool reportPending() const;

  // After a stop: the job's group gets the terminal and then SIGCONT.
  bool foreground();
  // After a stop: SIGCONT, while the terminal stays with the shell.
  bool background();

  // The person's side of a stop (a thread of the test, while the shell
  // runs): the steps of scenario, each awaited as a state; a job left
  // waiting when a state never came is killed.
  StopOutcome playStop(const StopScenario& scenario);

 private:
  struct Report {
    char kind = 0;  // 'j' the job's id, 's' a stop, 'e' the end
    int value = 0;
    termios left{};
  };
  bool report(const Report& r) const;
  std::optional<Report> awaitReport(double deadlineSeconds);
  bool tell(char command) const;

  PseudoTerminal pty_;
  int toShell_[2] = {-1, -1};
  int fromShell_[2] = {-1, -1};
};

// kez with the harness's global options, then args: the argv of a job.
std::vector<std::string> kezJobArgv(const std::vector<std::string>& args);

// One run of a stop scenario: kez with args as the job of a job-control
// shell on a terminal of rows by columns, started as the scenario says,
// with the environment of opts, while a thread of the test plays the
// person. enter runs the shell's body in a child as the test needs it (in
// namespaces, say; nothing when the machine refused them and the test is
// skipped); by default runFunction with opts. The terminal is read to its
// end once the shell is done.
struct StopRun {
  std::optional<RunResult> got;
  StopOutcome seen;
  std::string shown;  // all the terminal showed
};
using ShellEnter =
    std::function<std::optional<RunResult>(const std::function<int()>& shell, RunOptions opts)>;
StopRun runStopScenario(const std::vector<std::string>& args, const StopScenario& scenario,
                        const RunOptions& opts, const ShellEnter& enter = {},
                        unsigned short rows = 24, unsigned short columns = 80);

// The person's side of a stop on a thread of the test's own, started here
// with the harness's thread-work hand-shake, while the test's main thread
// runs the shell; outcome() waits for it.
class StopPlayer {
 public:
  StopPlayer(JobControlShell& shell, StopScenario scenario);
  StopPlayer(const StopPlayer&) = delete;
  StopPlayer& operator=(const StopPlayer&) = delete;
  ~StopPlayer();

  const StopOutcome& outcome();

 private:
  StopOutcome outcome_;
  std::thread thread_;
};

}  // namespace kez::test
