#include "tests/job_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/cli.h"
#include "tests/proc_stat.h"

namespace kez::test {

JobControlShell::JobControlShell() {
  if (pipe2(toShell_, O_CLOEXEC) != 0) return;
  if (pipe2(fromShell_, O_CLOEXEC) != 0) return;
}

JobControlShell::~JobControlShell() {
  for (int fd : {toShell_[0], toShell_[1], fromShell_[0], fromShell_[1]})
    if (fd >= 0) close(fd);
}

bool JobControlShell::ok() const { return pty_.ok() && toShell_[0] >= 0 && fromShell_[0] >= 0; }

bool JobControlShell::report(const Report& r) const {
  // Smaller than a pipe's atomic write: one report is never split.
  return write(fromShell_[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

bool JobControlShell::tell(char command) const { return write(toShell_[1], &command, 1) == 1; }

int JobControlShell::run(const std::string& path, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, JobStart start) {
  const int tty = pty_.slave();
  // As an interactive shell: the terminal's session leader, deaf to the
  // stop signals of the terminal, so that it can take the terminal back
  // from the background when its job stops.
  if (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) return 125;
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
  termios own{};
  if (tcgetattr(tty, &own) != 0) return 125;
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  const pid_t job = fork();
  if (job < 0) return 125;
  if (job == 0) {
    // The job's own group, in the foreground unless started in the
    // background; the dispositions and the mask a program gets from a shell.
    setpgid(0, 0);
    if (!start.background) tcsetpgrp(tty, getpid());
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_DFL);
    if (start.ignoreInputStops) signal(SIGTTIN, SIG_IGN);
    if (start.ignoreOutputStops) signal(SIGTTOU, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd)
      if (dup2(tty, fd) != fd) _exit(126);
    execve(path.c_str(), args.data(), vars.data());
    _exit(126);
  }
  // Both sides set the group, so that neither waits for the other.
  setpgid(job, job);
  if (!start.background) tcsetpgrp(tty, job);
  if (!report({.kind = 'j', .value = job})) return 125;
  // The shell hears of its job by SIGCHLD (blocked, read from a signalfd)
  // and of the test by its commands, whichever comes first: fg and bg may
  // come while the job runs, as a person may type them at any time.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  const int childEvents = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (childEvents < 0) return 125;
  bool stopped = false;
  for (;;) {
    int status = 0;
    const pid_t changed = waitpid(job, &status, WUNTRACED | WNOHANG);
    if (changed < 0 && errno != EINTR) return 125;
    if (changed == job && !WIFSTOPPED(status)) {
      const int end = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      report({.kind = 'e', .value = end});
      return end;
    }
    if (changed == job) {
      // Stopped: the terminal back to the shell, with the shell's settings.
      stopped = true;
      Report stop{.kind = 's', .value = WSTOPSIG(status)};
      tcgetattr(tty, &stop.left);
      tcsetpgrp(tty, getpgrp());
      tcsetattr(tty, TCSANOW, &own);
      if (!report(stop)) return 125;
      continue;
    }
    pollfd p[2] = {{childEvents, POLLIN, 0}, {toShell_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 125;
    }
    if (p[0].revents != 0) {
      signalfd_siginfo info;
      while (read(childEvents, &info, sizeof info) > 0) {
      }
    }
    if (p[1].revents == 0) continue;
    char command = 0;
    ssize_t n = read(toShell_[0], &command, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) {
      kill(-job, SIGKILL);
      continue;
    }
    // fg hands the terminal over, with the settings the shell read the
    // command with; both continue only a stopped job. A job that runs with
    // the terminal has every key typed: no fg reaches the shell then (the
    // test says fg again after a stop the shell met first, though its
    // earlier fg already continued the job).
    if (command == 'f' && !stopped && tcgetpgrp(tty) == job) continue;
    if (command == 'f') {
      tcsetattr(tty, TCSANOW, &own);
      tcsetpgrp(tty, job);
    }
    if (stopped) kill(-job, SIGCONT);
    stopped = false;
  }
}

std::optional<JobControlShell::Report> JobControlShell::awaitReport(double deadlineSeconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(deadlineSeconds * 1000));
  Report r;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&r);
  while (got < sizeof r) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    threadWorkEnds();
    pollfd p{fromShell_[0], POLLIN, 0};
    ssize_t n = -1;
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) n = read(fromShell_[0], into + got, sizeof r - got);
    const int e = errno;
    threadWorkBegins();
    if (ready == 0 || (n < 0 && e == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return r;
}

pid_t JobControlShell::awaitJob() {
  std::optional<Report> r = awaitReport(120);
  return r && r->kind == 'j' ? r->value : 0;
}

std::optional<JobControlShell::Stop> JobControlShell::awaitStop(double deadlineSeconds) {
  std::optional<Report> r = awaitReport(deadlineSeconds);
  if (!r || (r->kind != 's' && r->kind != 'e')) return std::nullopt;
  Stop s;
  if (r->kind == 's') {
    s.sig = r->value;
    s.left = r->left;
  } else {
    s.status = r->value;
  }
  return s;
}

bool JobControlShell::reportPending() const {
  pollfd p{fromShell_[0], POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool JobControlShell::foreground() { return tell('f'); }

bool JobControlShell::background() { return tell('b'); }

}  // namespace kez::test

namespace kez::test {

StopOutcome JobControlShell::playStop(const StopScenario& s) {
  StopOutcome out;
  using Continue = StopScenario::Continue;
  pid_t job = 0;
  // Asleep, and not stopped, with the guard that brings it back.
  auto asleepWithGuard = [&](pid_t p) {
    std::optional<ProcStat> st = procStat(p);
    return st && st->state == 'S' && signalCaught(p, SIGCONT);
  };
  out.stuck = [&]() -> std::string {
    job = awaitJob();
    if (job <= 0) return "job";
    std::optional<Stop> stop;
    if (s.how == Continue::kStartedInBackground) {
      const pid_t prompter = s.prompter ? 0 : job;
      pid_t waiting = prompter;
      if (!waitUntil([&] {
            if (reportPending()) return true;
            if (prompter == 0) waiting = s.prompter(job);
            return waiting > 0 && asleepWithGuard(waiting);
          }))
        return "waiting in the background";
      if (reportPending()) {
        stop = awaitStop();
        if (!stop || stop->sig == 0) return "stop in the background";
        out.backgroundStop = stop->sig;
        out.whileBackground = stop->left;
      } else {
        out.whileBackground = pty_.settings();
      }
      pty_.consumeShown();
      out.shownInBackground = pty_.shown();
    } else {
      if (!pty_.awaitShown(s.shown)) return "first shown";
      // The guard stands (SIGCONT followed); SIGTSTP is caught too where
      // it stops the job (a secret's prompt ignores it: only SIGSTOP does).
      if ((s.sig == SIGTSTP && !waitForSignalCaught(job, SIGTSTP)) ||
          !waitForSignalCaught(job, SIGCONT))
        return "stop handlers";
      if (!s.stopKey.empty() ? !pty_.type(s.stopKey) : kill(job, s.sig) != 0) return "stopping";
      stop = awaitStop();
      if (!stop || stop->sig != s.sig) return "stop";
      out.whileStopped = stop->left;
      pty_.consumeShown();
    }
    if (s.how == Continue::kBackgroundAsleep) {
      const size_t bgAt = pty_.shown().size();
      if (!background()) return "bg";
      if (!waitUntil([&] { return reportPending() || asleepWithGuard(job); }))
        return "asleep in the background";
      if (reportPending()) return "stopped in the background";
      out.whileBackground = pty_.settings();
      pty_.consumeShown();
      out.shownInBackground = pty_.shown().substr(bgAt);
    }
    if (s.how == Continue::kBackground) {
      const size_t bgAt = pty_.shown().size();
      if (!background()) return "bg";
      stop = awaitStop();
      if (!stop) return "stop in the background";
      out.backgroundStop = stop->sig;
      out.whileBackground = stop->left;
      pty_.consumeShown();
      out.shownInBackground = pty_.shown().substr(bgAt);
    }
    const size_t fgAt = pty_.shown().size();
    if (s.how == Continue::kBackgroundThenForegroundAtOnce && !background()) return "bg";
    if (!foreground()) return "fg";
    // Brought to the foreground before it stopped again in the background,
    // it may still stop there just after: the shell says so, and the person
    // says fg again.
    for (;;) {
      if (!waitUntil([&] { return s.modeBack(pty_.settings()) || reportPending(); }))
        return "mode back";
      if (!reportPending()) break;
      stop = awaitStop();
      if (!stop || stop->sig == 0) return "fg again";
      if (!foreground()) return "fg again";
    }
    if (!pty_.awaitShown(s.shown)) return "shown again";
    if (!pty_.type(s.key) || !pty_.awaitShown(s.answer)) return "key answered";
    // As a person types a password: once it does not show.
    if (!waitUntil([&] { return s.modeBack(pty_.settings()); })) return "mode for quit";
    if (!pty_.type(s.quit)) return "quit";
    stop = awaitStop();
    out.shownFromFg = pty_.shown().substr(fgAt);
    if (!stop || stop->sig != 0) return "end";
    out.atEnd = pty_.settings();
    return "";
  }();
  // A job left waiting would keep the shell, and the test, waiting.
  if (!out.stuck.empty() && job > 0) {
    if (s.prompter && s.prompter(job) > 0) kill(s.prompter(job), SIGKILL);
    kill(-job, SIGKILL);
  }
  return out;
}

std::vector<std::string> kezJobArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kez"};
  for (const std::string& o : harnessGlobalOptions()) argv.push_back(o);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

StopRun runStopScenario(const std::vector<std::string>& args, const StopScenario& scenario,
                        const RunOptions& opts, const ShellEnter& enter, unsigned short rows,
                        unsigned short columns) {
  StopRun run;
  JobControlShell shell;
  if (!shell.ok() || !shell.terminal().setSize(rows, columns)) {
    run.seen.stuck = "terminal";
    return run;
  }
  const std::vector<std::string> argv = kezJobArgv(args);
  std::vector<std::string> env;
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  const JobStart start{.background = scenario.how == StopScenario::Continue::kStartedInBackground,
                       .ignoreInputStops = scenario.ignoreInputStops,
                       .ignoreOutputStops = scenario.ignoreOutputStops};
  RunOptions shellOpts = opts;
  shellOpts.timeoutSeconds = 600;
  {
    StopPlayer person(shell, scenario);
    const std::function<int()> body = [&] { return shell.run(kezBinary(), argv, env, start); };
    run.got = enter ? enter(body, shellOpts) : runFunction(body, shellOpts);
    // The person reads the terminal until it has seen the end: only then
    // is the rest of it this thread's.
    run.seen = person.outcome();
    shell.terminal().consumeShown();
    shell.terminal().closeSlave();
  }
  run.shown = shell.terminal().shown();
  return run;
}

StopPlayer::StopPlayer(JobControlShell& shell, StopScenario scenario) {
  threadWorkBegins();
  thread_ = std::thread([this, &shell, scenario = std::move(scenario)] {
    outcome_ = shell.playStop(scenario);
    threadWorkEnds();
  });
}

StopPlayer::~StopPlayer() {
  if (thread_.joinable()) thread_.join();
}

const StopOutcome& StopPlayer::outcome() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

}  // namespace kez::test
