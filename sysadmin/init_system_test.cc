// init as process 1, shutdown and power control. Everything that acts as
// process 1 (boot, kill(-1), unmounting, the reboot call) runs only as
// process 1 of new user, mount, UTS and PID namespaces made here: the reboot
// call then ends only that namespace (SIGINT for power-off and halt, SIGHUP
// for restart), the remount of "/" is refused there, and the unmounts touch
// the namespace's own copies.
#include "sysadmin/init_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/capability.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "fileutils/mount_table.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "sysadmin/init_console.h"
#include "sysadmin/init_shutdown.h"
#include "tests/namespaces.h"
#include "tests/proc_stat.h"
#include "tests/pseudo_terminal.h"
#include "tests/test_kind.h"
#include "tests/user_process.h"

namespace kez {
namespace {

using test::Case;
using test::RunOptions;
using test::RunResult;

constexpr int kProcessOneNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID;

// Only the machine's root may write the kernel's host name file, whatever
// namespace it is in: for anyone else init says so at boot and goes on.
constexpr std::string_view kHostnameRefused =
    "init: hostname: open /proc/sys/kernel/hostname: permission denied\n";

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> kezArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::kezBinary()};
  for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class InitSystem : public test::CliTest {
 protected:
  // kez ARGS as process 1 of new namespaces, after setup has run there
  // (false: status 126). nullopt when the machine refuses the namespaces.
  std::optional<RunResult> asProcessOne(const std::vector<std::string>& args,
                                        const std::function<bool()>& setup = {},
                                        RunOptions opts = {}) {
    std::vector<std::string> argv = kezArgv(args);
    return test::inNamespaces(
        kProcessOneNamespaces,
        [&] {
          if (setup && !setup()) return 126;
          std::vector<char*> p = pointers(argv);
          execv(p[0], p.data());
          return 127;
        },
        withDefaults(opts));
  }
  std::string inittab(const std::string& text) {
    writeFile("inittab", text);
    return path("inittab");
  }
};

// Boot order, the host name, the environment of the entries, and the
// shutdown with its entries.
NAMESPACE_TEST_F(InitSystem, BootAndShutdown) {
  writeFile("hostname", " box\n");
  std::string log = path("LOG"), kez = test::kezCommand();
  std::string tab =
      inittab("::sysinit:echo sysinit >> " + log + "\n" + "::sysinit:" + kez + " printenv > " +
              path("ENV") + "\n" + "::wait:" + kez + " cat /proc/sys/kernel/hostname >> " + log +
              "\n" + "::wait:kill -USR2 1\n" + "::shutdown:echo shutdown >> " + log + "\n");
  auto begin = std::chrono::steady_clock::now();
  std::optional<RunResult> r = asProcessOne({"init", "-f", tab}, [&] {
    setenv("PATH", "/nowhere", 1);
    setenv("TERM", "vt100", 1);
    setenv("HOME", "", 1);
    unsetenv("USER");
    unsetenv("SHELL");
    return mount(path("hostname").c_str(), "/etc/hostname", nullptr, MS_BIND, nullptr) == 0;
  });
  if (!r) return;
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2200));
  EXPECT_EQ(r->status, 130) << *r;
  if (geteuid() != 0 && r->err.find(kHostnameRefused) != std::string::npos) {
    const std::string logged = readFile("LOG");
    EXPECT_TRUE(logged.starts_with("sysinit\n") && logged.ends_with("\nshutdown\n") &&
                std::count(logged.begin(), logged.end(), '\n') == 3)
        << logged;
  } else {
    EXPECT_EQ(readFile("LOG"), "sysinit\nbox\nshutdown\n");
  }
  EXPECT_NE(r->err.find("init: system shutdown requested\n"), std::string::npos) << r->err;
  std::string env = "\n" + readFile("ENV");
  for (const char* want :
       {"\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n", "\nTERM=vt100\n", "\nHOME=/root\n",
        "\nUSER=root\n", "\nLOGNAME=root\n", "\nSHELL=/bin/sh\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << env;
  }
}

// A small system's rcS that does not start with a line naming its
// interpreter, run as a sysinit entry with kez as /bin/sh: the shell runs
// it as its script, also before anything has mounted /proc.
NAMESPACE_TEST_F(InitSystem, SysinitScriptWithoutInterpreterLine) {
  writeFile("rcS", "echo rcS ran as $0 $1 > " + path("LOG") + "\n", 0755);
  std::string tab = inittab("::sysinit:" + path("rcS") + " up\n::sysinit:" + test::kezCommand() +
                            " kill -USR2 1\n");
  for (bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    // The sanitizer build's leak check at exit needs /proc (even to read
    // that it is switched off), so there every run without it fails.
    if (!proc && !test::staticBuild()) continue;
    writeFile("LOG", "");
    std::optional<RunResult> r = asProcessOne({"init", "-f", tab}, [&] {
      return mount(test::kezBinary().c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) == 0 &&
             (proc || mount("none", "/proc", "tmpfs", 0, nullptr) == 0);
    });
    if (!r) return;
    EXPECT_EQ(r->status, 130) << *r;
    EXPECT_EQ(readFile("LOG"), "rcS ran as " + path("rcS") + " up\n") << r->err;
    EXPECT_EQ(r->err.find("sysinit"), std::string::npos) << r->err;
  }
}

// A boot that ends more entries than any queue of waiting signals would
// hold, and asks for a restart in its last entry: the restart is not lost
// among the ended children.
NAMESPACE_TEST_F(InitSystem, ARestartAskedAfterManyBootEntriesIsTaken) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "::sysinit:true\n";
  std::string tab = inittab(lines + "::sysinit:kill -TERM 1\n");
  std::optional<RunResult> r = asProcessOne({"init", "-f", tab});
  if (!r) return;
  EXPECT_EQ(r->status, 129) << *r;
  EXPECT_NE(r->err.find("init: system shutdown requested\n"), std::string::npos) << r->err;
}

// Bad lines are reported and the good ones run; a service that ends at once
// backs off. The service is the shell's own exit, which ends well within
// init's idea of at once even on a slow machine.
NAMESPACE_TEST_F(InitSystem, BadLinesAndRespawn) {
  std::string err = path("err"), kez = test::kezCommand();
  std::string tab = inittab(
      "x:y:z\n  # c\n\n::Respawn:/bin/true\n::respawn:   \n::bogus:\n"
      "::once:echo ok > " +
      path("once") + "; until " + kez + " grep -q 'respawning in 4s' " + err + "; do " + kez +
      " sleep 0.1; done; kill -USR2 1\n"
      "::respawn:exit 1\n");
  std::optional<RunResult> r = asProcessOne({"init", "-f", tab}, [&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    return fd >= 0 && dup2(fd, 2) == 2;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  EXPECT_EQ(readFile("once"), "ok\n");
  std::string log = readFile("err");
  EXPECT_TRUE(log.starts_with("init: " + tab +
                              ": line 1: expected id:runlevels:action:process\n"
                              "line 4: unsupported action \"Respawn\"\n"
                              "line 5: empty process\n"
                              "line 6: unsupported action \"bogus\"\n"))
      << log;
  size_t at = 0;
  for (const char* delay : {"1s", "2s", "4s"}) {
    size_t found = log.find("init: exit 1 exited after ", at);
    ASSERT_NE(found, std::string::npos) << log;
    size_t end = log.find('\n', found);
    EXPECT_TRUE(log.substr(found, end - found).ends_with(std::string("; respawning in ") + delay))
        << log;
    at = end;
  }
}

// A reload that finds no inittab says so and keeps every service running.
NAMESPACE_TEST_F(InitSystem, ReloadWithoutInittab) {
  std::string err = path("err"), kez = test::kezCommand();
  std::string tab = path("inittab");
  inittab("::respawn:exec " + kez + " sleep 1000\n" + "::once:" + kez + " rm " + tab +
          "; kill -HUP 1; until " + kez + " grep -q reload " + err + "; do " + kez +
          " sleep 0.05; done; kill -USR2 1\n");
  std::optional<RunResult> r = asProcessOne({"init", "-f", tab}, [&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    return fd >= 0 && dup2(fd, 2) == 2;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  std::string log = readFile("err");
  EXPECT_NE(log.find("init: reload " + tab + ": open " + tab + ": no such file or directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("exited after"), std::string::npos) << log;
}

NAMESPACE_TEST_F(InitSystem, EmergencyShell) {
  RunOptions opts;
  opts.in = "kill -USR2 1\n";
  std::optional<RunResult> r = asProcessOne({"init", "-f", inittab("# nothing\n")}, {}, opts);
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  EXPECT_TRUE(
      r->err.starts_with("init: no usable inittab entries; installing emergency console shell\n"))
      << r->err;
}

// The console as init's controlling terminal (a container started with a
// terminal): the emergency shell takes the terminal's foreground, so it
// reads what is typed there instead of being stopped at its first read.
NAMESPACE_TEST_F(InitSystem, EmergencyShellOnTheControllingTerminal) {
  test::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok()) << strerror(errno);
  const int slave = pty.slave();
  std::string stuck;  // what the screen did not come to
  test::threadWorkBegins();
  std::thread person([&] {
    // Each answer only once its question is on the screen; the echo of a
    // typed line does not hold the answer awaited after it.
    const std::pair<std::string, std::string> steps[] = {
        {"installing emergency console shell", ""},
        {"# ", "echo $((6 * 7))\n"},
        {"\n42", "kill -USR2 1\n"},
    };
    for (const auto& [want, answer] : steps) {
      if (!pty.awaitShown(want)) {
        stuck = want;
        break;
      }
      if (!pty.type(answer)) {
        stuck = "typing " + answer;
        break;
      }
    }
    test::threadWorkEnds();
  });
  std::optional<RunResult> r = asProcessOne({"init", "-f", inittab("# nothing\n")}, [&] {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return false;
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) != fd) return false;
    }
    return true;
  });
  pty.closeSlave();
  person.join();
  if (!r) return;
  EXPECT_EQ(stuck, "") << pty.shown();
  EXPECT_EQ(r->status, 130) << *r << pty.shown();
}

// An askfirst entry without an id runs on init's console, and init names
// it so.
NAMESPACE_TEST_F(InitSystem, AskfirstOnTheConsole) {
  RunOptions opts;
  opts.in = "\n";
  std::optional<RunResult> r =
      asProcessOne({"init", "-f", inittab("::askfirst:kill -USR2 1\n")}, {}, opts);
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  std::string err = r->err;
  if (geteuid() != 0 && err.starts_with(kHostnameRefused)) err.erase(0, kHostnameRefused.size());
  EXPECT_TRUE(err.starts_with("init: press Enter on console to activate kill -USR2 1\n")) << r->err;
}

NAMESPACE_TEST_F(InitSystem, SupervisedCommandPowersOff) {
  std::optional<RunResult> r = asProcessOne({"init", "sh", "-c", "exit 3"});
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  EXPECT_EQ(r->out, "");
  // Then only what the unmounts say: a user namespace may unmount none of
  // the mounts it was given.
  const std::string said =
      "init: supervised command exited with status 3; powering off\n"
      "init: system shutdown requested\n";
  ASSERT_TRUE(r->err.starts_with(said)) << *r;
  for (std::string_view rest = std::string_view(r->err).substr(said.size()); !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n') + 1);
    EXPECT_TRUE(line.starts_with("init: unmount ") || line.starts_with("init: remount / ")) << line;
    rest.remove_prefix(line.size());
  }
}

// Shutdown entries get a bound together: one that never ends is named once
// it is over and the shutdown goes on (the power-off ends the namespace);
// the entries after it are named as not started. The busy mount the
// unmounts meet is said with its reason, and so is the refused remount.
NAMESPACE_TEST_F(InitSystem, ShutdownEntriesHaveABoundAndFailedUnmountsAreSaid) {
  const std::string kez = test::kezCommand(), busy = path("busy");
  ASSERT_EQ(mkdir(busy.c_str(), 0700), 0);
  const std::vector<InittabEntry> entries = {
      {"", "", "shutdown", "echo first", 1},
      {"", "", "shutdown", "exec " + kez + " sleep 1000", 2},
      {"", "", "shutdown", "echo never-''run", 3},
  };
  std::optional<RunResult> r = test::inNamespaces(kProcessOneNamespaces, [&] {
    // Held busy by process 1 itself, which nothing ends.
    if (mount("tmpfs", busy.c_str(), "tmpfs", 0, nullptr) != 0 || chdir(busy.c_str()) != 0)
      return 126;
    shutdownSystem(entries, kRebootPowerOff, std::chrono::seconds(1));
  });
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  EXPECT_EQ(r->out, "first\n") << *r;
  const struct {
    std::string line;
  } said[] = {
      {"init: line 2 (shutdown): still running after 1s; going on\n"},
      {"init: line 3 (shutdown): not started; the shutdown entries took 1s\n"},
      {"init: unmount " + busy + ": device or resource busy; detached\n"},
      {"init: remount / read-only: "},
  };
  for (const auto& row : said)
    EXPECT_NE(r->err.find(row.line), std::string::npos) << row.line << *r;
  EXPECT_EQ(r->err.find("never-run"), std::string::npos) << *r;
}

// The child of parent, or -1 while it has none: the process whose
// /proc/PID/stat names parent. parent must be a child of the caller not yet
// reaped, so that its number cannot stand for another process meanwhile.
pid_t childOf(pid_t parent) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::optional<test::ProcStat> st = test::procStat(static_cast<pid_t>(pid));
    if (st && st->ppid == parent) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// Process 1 with arguments it cannot use says so and then only waits: the
// test sees it wait and kills it. It runs in the background, its errors in
// a file, so that this thread alone watches it: process 1 is the one child
// of the process start() made, which waits for it and ends with its status.
NAMESPACE_TEST_F(InitSystem, BadArgumentsPause) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"init", "--"}, "init: missing command after --\n"},
      {{"init", "-f"}, "init: -f requires exactly one path\n"},
      {{"init", "--inittab", "a", "b"}, "init: --inittab requires exactly one path\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::string command = "exec " + test::kezCommand();
    for (const std::string& a : c.args) command += " " + a;
    command += " 2>" + path("err");
    RunOptions o;
    o.newNamespaces = kProcessOneNamespaces;
    pid_t parent = test::startProgram("/bin/sh", {"sh", "-c", command}, withDefaults(o));
    ASSERT_GT(parent, 0);
    pid_t one = -1;
    int status = 0;
    bool ended = false;
    EXPECT_TRUE(test::waitUntil([&] {
      one = childOf(parent);
      ended = one < 0 && waitpid(parent, &status, WNOHANG) == parent;
      return one > 0 || ended;
    }));
    // The parent ends at once with 125 when the machine refuses a namespace.
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 125)
      GTEST_SKIP() << "the machine refuses the namespaces of process 1";
    if (one < 0) {
      if (!ended) kill(parent, SIGKILL);  // process 1 goes with it
      if (!ended) waitExit(parent);
      FAIL() << "process 1 never started; status " << status;
    }
    EXPECT_TRUE(test::waitForBlockedIn(one, SYS_pause));
    kill(one, SIGKILL);
    EXPECT_EQ(waitExit(parent), 137);
    EXPECT_EQ(readFile("err"), c.err);
  }
}

// Without a console, closed standard descriptors stay closed, though a
// null device is there to fill them.
NAMESPACE_TEST_F(InitSystem, NoConsole) {
  std::string tab =
      inittab("::sysinit:if [ -e /proc/$$/fd/2 ]; then echo open; else echo closed; fi > " +
              path("fd2") + "\n::sysinit:kill -USR2 1\n");
  writeFile("null", "");
  std::optional<RunResult> r = asProcessOne({"init", "-f", tab}, [&] {
    if (mount("/dev/null", path("null").c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) return false;
    int fd = open("/dev/null", O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return false;
    close(fd);
    if (mount(path("null").c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) return false;
    close(2);
    return true;
  });
  if (!r) return;
  EXPECT_EQ(r->status, 130) << *r;
  EXPECT_EQ(readFile("fd2"), "closed\n");
}

NAMESPACE_TEST_F(InitSystem, Hostname) {
  writeFile("target", "old\n");
  struct {
    std::string content;
    std::string err;
  } cases[] = {
      {" box\n", ""},
      {std::string(64, 'a'), ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {std::string(65, 'a'), "SRC exceeds the 64-byte kernel limit"},
      {"a b", "SRC contains an invalid hostname character"},
      {"a/b", "SRC contains an invalid hostname character"},
      {"a\nb\n", "SRC contains an invalid hostname character"},
      {"a\x7f", "SRC contains an invalid hostname character"},
      {" \n", "SRC is empty"},
  };
  for (const auto& c : cases) {
    writeFile("src", c.content);
    Error err = setInitHostname(path("src"), path("target"));
    std::string want = c.err;
    if (!want.empty()) want.replace(0, 3, path("src"));
    EXPECT_EQ(err.str(), want) << c.content;
    if (want.empty()) {
      EXPECT_EQ(readFile("target"), std::string(trimSpace(c.content)) + "\n");
    }
  }
  EXPECT_EQ(setInitHostname(path("none"), path("target")).str(),
            "read " + path("none") + ": open " + path("none") + ": no such file or directory");
  writeFile("src", "box");
  EXPECT_EQ(setInitHostname(path("src"), path("no/target")).str(),
            "open " + path("no/target") + ": no such file or directory");
  EXPECT_FALSE(exists("no"));
}

using test::UserProcess;

std::string errorName(int e) { return e == 0 ? "went" : strerror(e); }

// init as process 1 of new PID, mount and UTS namespaces under the machine's
// own user ids (taking a terminal needs root's real capabilities), so that it
// is never asked to shut down (which would remount "/" as the machine's
// root): the test ends it with SIGKILL from outside. Asked to, init runs in
// a user namespace of its own too, as in a container that has one: there it
// can take no terminal, and may shut down.
class InitOnATerminal : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(pty_.ok()) << strerror(errno);
    tty_ = ptsname(pty_.master());
  }
  void TearDown() override {
    endInit();
    CliTest::TearDown();
  }
  // Starts init with an inittab of these lines, its messages in a file;
  // false with the test skipped when the machine refuses. On the console (a
  // container's): the pseudo-terminal is bound at /dev/console of init's
  // mount namespace and is init's standard input, output and error, so
  // that its messages show on the screen; with ownPseudoTerminals_, as in a
  // container that has them, a pseudo-terminal file system of its own is
  // mounted at its /dev/pts after that.
  // Given a command, process 1 supervises that instead.
  bool startInit(const std::string& lines, bool onConsole = false, bool ownUsers = false,
                 const std::string& command = "") {
    if (geteuid() != 0) {
      skip("needs root to take a terminal");
      return false;
    }
    writeFile("inittab", lines + "\n");
    pty_.consumeShown();
    shownBefore_ = pty_.shown().size();
    test::RunOptions o;
    o.newNamespaces = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | (ownUsers ? CLONE_NEWUSER : 0);
    const std::string kez = test::kezCommand(),
                      init = kez + " init " + (command.empty() ? "-f " + path("inittab") : command);
    // Asked for no reason of a refusal: that would wait for the set-up
    // channel to close, which the process waiting for process 1 keeps.
    parent_ = test::startProgram(
        "/bin/sh",
        {"sh", "-c",
         onConsole ? kez + " mount -o bind " + tty_ + " /dev/console && " +
                         (ownPseudoTerminals_ ? kez + " mount -t devpts -o " +
                                                    "newinstance devpts " + "/dev/pts && "
                                              : "") +
                         "exec " + init + " <>/dev/console >&0 2>&0"
                   : "exec " + init + " 2>" + path("err")},
        withDefaults(o));
    EXPECT_GT(parent_, 0);
    if (parent_ < 0) return false;
    int status = 0;
    bool ended = false;
    EXPECT_TRUE(test::waitUntil([&] {
      one_ = childOf(parent_);
      ended = one_ < 0 && waitpid(parent_, &status, WNOHANG) == parent_;
      return one_ > 0 || ended;
    }));
    if (ended) parent_ = -1;
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 125) {
      skip("the machine refuses the namespaces of process 1");
      return false;
    }
    EXPECT_GT(one_, 0) << "process 1 never started; status " << status;
    return one_ > 0;
  }
  // Ends process 1 from outside, so that the test may start another.
  void endInit() {
    if (one_ > 0) kill(one_, SIGKILL);
    if (parent_ > 0) waitExit(parent_);
    one_ = parent_ = -1;
  }
  // Whether process 1 ended by itself (with its status) before the
  // deadline; it is ended from outside otherwise.
  std::optional<int> initEnds() {
    int status = 0;
    const bool ended =
        test::waitUntil([&] { return waitpid(parent_, &status, WNOHANG) == parent_; });
    if (!ended) return std::nullopt;
    one_ = parent_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string log() const { return exists("err") ? readFile("err") : ""; }
  // What the screen showed since init started holds text (read without
  // waiting).
  bool shows(const std::string& text) {
    pty_.consumeShown();
    return screen().find(text) != std::string::npos;
  }
  std::string screen() const { return pty_.shown().substr(shownBefore_); }
  // Stops the terminal's output, by a request as a program may make (which
  // ^Q does not undo) or by ^S typed there, and waits until it is stopped;
  // false when it could not be.
  bool stopOutput(bool byRequest) {
    UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!tty.valid()) return false;
    if (byRequest ? tcflow(tty.get(), TCOOFF) != 0 : !pty_.type("\x13")) return false;
    return test::waitUntil([&] {
      pollfd p{tty.get(), POLLOUT, 0};
      return poll(&p, 1, 0) == 0;
    });
  }
  // Stops the terminal's output as stopOutput does, without waiting for it
  // to stop (whoever restarts it may do so at once).
  bool stopOutputAgain(bool byRequest) {
    if (!byRequest) return pty_.type("\x13");
    UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return tty.valid() && tcflow(tty.get(), TCOOFF) == 0;
  }
  // Stops process 1, so that it starts no entry meanwhile, and checks that
  // the terminal went back to root with mode 0600; false when it could not
  // be stopped or looked at.
  bool stopWithTheTerminalGivenBack() {
    if (kill(one_, SIGSTOP) != 0) return false;
    struct stat st {};
    if (stat(tty_.c_str(), &st) != 0) return false;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    return true;
  }
  void skip(const std::string& why) { GTEST_SKIP() << why; }
  // A gate an entry waits at: the words "read go < GATE" of a shell, whose
  // open blocks until openGate lets it through (at once when that came
  // first), so the entry waits for the test's step itself.
  std::string gate(const std::string& name) {
    EXPECT_EQ(mkfifo(path(name).c_str(), 0600), 0) << strerror(errno);
    return "read go < " + path(name);
  }
  // Opens the gate for good: the line waits in the pipe, held open until
  // the test ends, for a reader that comes later.
  void openGate(const std::string& name) {
    UniqueFd fd(open(path(name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << strerror(errno);
    ASSERT_EQ(write(fd.get(), "\n", 1), 1) << strerror(errno);
    gates_.push_back(std::move(fd));
  }

  test::PseudoTerminal pty_;
  bool ownPseudoTerminals_ = false;
  std::vector<UniqueFd> gates_;
  std::string tty_;
  pid_t parent_ = -1, one_ = -1;
  size_t shownBefore_ = 0;  // what the screen showed before init started
};

// A pseudo-terminal left to uid 1001 and held, as its controlling terminal,
// by a process of that user in a session of its own that ignores SIGHUP and
// reads it: the entry still starts there, the process loses the terminal
// (its reads end, it cannot open it again), and a line typed there reaches
// the entry alone.
NAMESPACE_TEST_F(InitOnATerminal, AnEntryTakesItsTerminalFromAnotherSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  ASSERT_EQ(chown(tty_.c_str(), 1001, 1000), 0);
  ASSERT_EQ(chmod(tty_.c_str(), 0600), 0);
  const std::string tty = tty_;
  UserProcess holder([&](UserProcess& me) {
    int fd = open(tty.c_str(), O_RDWR);  // its controlling terminal now
    pid_t sid = 0;
    if (fd < 0 || ioctl(fd, TIOCGSID, &sid) != 0 || sid != getpid()) _exit(1);
    me.say("holds\n");
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) me.say("read " + std::string(buf, n) + "\n");
    me.say("lost " + std::to_string(n) + "\n");
    int again = open(tty.c_str(), O_RDWR | O_NOCTTY);
    me.say("open " + errorName(again < 0 ? errno : 0) + "\n");
  });
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.awaitSaid("holds\n")) << holder.said();
  const std::string kez = test::kezCommand();
  if (!startInit(tty_ + "::respawn:echo ready; read line; echo \"got:$line\" > " + path("got") +
                 "; exec " + kez + " sleep 1000"))
    return;
  ASSERT_TRUE(pty_.awaitShown("ready")) << pty_.shown() << log();
  ASSERT_TRUE(pty_.type("secret\n"));
  EXPECT_TRUE(test::waitUntil([&] { return exists("got") && readFile("got") == "got:secret\n"; }))
      << log();
  ASSERT_TRUE(holder.awaitSaid("open ")) << holder.said();
  EXPECT_EQ(holder.said(), "holds\nlost 0\nopen Permission denied\n");
  EXPECT_EQ(log().find("retrying"), std::string::npos) << log();
}

// A respawn entry that gives its terminal to uid 1001, where a process of
// that user keeps trying to open it and holds it once it can, and then
// ends: during the back-off the terminal is root's with mode 0600 and that
// process can neither read nor write what it holds, nor open it again.
NAMESPACE_TEST_F(InitOnATerminal, AnEndedEntryGivesItsTerminalBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string tty = tty_;
  UserProcess user([&](UserProcess& me) {
    int fd;
    // The user's retrying open is the hostile process under test, not a
    // wait of the test's own: it gets the terminal once the entry gives it.
    while ((fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) < 0) usleep(1000);
    me.say("opened\n");
    me.awaitGo();
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    me.say("read " + (n < 0 ? errorName(errno) : std::to_string(n)) + "\n");
    me.say("write " + errorName(write(fd, "x", 1) < 0 ? errno : 0) + "\n");
    int again = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    me.say("open " + errorName(again < 0 ? errno : 0) + "\n");
  });
  ASSERT_TRUE(user.started());
  const std::string kez = test::kezCommand(), done = path("done");
  // The first run gives the terminal away and ends with the line typed;
  // later runs only wait.
  if (!startInit(tty_ + "::respawn:[ -e " + done + " ] && { : > " + path("again") + "; exec " +
                 kez + " sleep 1000; }; : > " + done + "; " + kez + " chown 1001:1000 " + tty_ +
                 "; " + kez + " chmod 0600 " + tty_ + "; echo given; read _"))
    return;
  ASSERT_TRUE(pty_.awaitShown("given")) << pty_.shown() << log();
  ASSERT_TRUE(user.awaitSaid("opened\n")) << user.said();
  ASSERT_TRUE(pty_.type("\n"));
  // A first run that took 5 s or more on a busy machine is started again
  // at once, without a back-off; that start takes the terminal too.
  ASSERT_TRUE(test::waitUntil([&] {
    return log().find("respawning in 1s") != std::string::npos || exists("again");
  })) << log();
  ASSERT_TRUE(stopWithTheTerminalGivenBack()) << strerror(errno);
  user.go();
  ASSERT_TRUE(user.awaitSaid("open ")) << user.said();
  EXPECT_EQ(user.said(), "opened\nread 0\nwrite Input/output error\nopen Permission denied\n");
  EXPECT_EQ(log().find("line 1: "), std::string::npos) << log();
}

// A container's console between two sessions of a respawn entry without
// an id: the first run gives the console to uid 1001, and a process of that
// user left behind (a session of its own, SIGHUP ignored, standing in the
// container's /dev) opened /dev/console while it was hers and tries to open
// it again at every turn. Between the runs the console is root's with mode
// 0600, and that process can neither read nor write what it holds nor open
// it again; a line typed at the next run reaches the entry alone.
NAMESPACE_TEST_F(InitOnATerminal, TheConsoleBetweenTwoSessions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand(), done = path("done");
  if (!startInit("::respawn:[ -e " + done + " ] && { : > " + path("again") +
                     "; echo second-''run; read line; echo \"got:$line\" > " + path("got") +
                     "; exec " + kez + " sleep 1000; }; : > " + done + "; " + kez +
                     " chown 1001:1000 /dev/console; " + kez +
                     " chmod 0600 /dev/console; echo first-''run; read _",
                 true))
    return;
  // The quotes above keep the words the runs show out of init's line
  // naming the command.
  ASSERT_TRUE(test::waitUntil([&] { return shows("first-run"); })) << pty_.shown();
  const int dev =
      open(("/proc/" + std::to_string(one_) + "/root/dev").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dev, 0) << strerror(errno);
  UserProcess user([&](UserProcess& me) {
    // The first run has given the console to this user already.
    const int fd = openat(dev, "console", O_RDWR | O_NONBLOCK);
    if (fd < 0) return me.say("cannot open " + errorName(errno) + "\n");
    me.say("opened\n");
    for (int round = 0; round < 2; ++round) {
      me.awaitGo();
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      me.say("read " + (n < 0 ? errorName(errno) : std::string(buf, n) + std::to_string(n)) + "\n");
      me.say("write " + errorName(write(fd, "login: ", 7) < 0 ? errno : 0) + "\n");
      int again = openat(dev, "console", O_RDWR | O_NONBLOCK);
      me.say("open " + errorName(again < 0 ? errno : 0) + "\n");
    }
  });
  close(dev);
  ASSERT_TRUE(user.started());
  ASSERT_TRUE(user.awaitSaid("opened\n")) << user.said();
  ASSERT_TRUE(pty_.type("\n"));
  // A first run that took 5 s or more on a busy machine is started again
  // at once, without a back-off and its line; that start takes the console
  // too.
  ASSERT_TRUE(test::waitUntil([&] { return shows("; respawning in 1s") || exists("again"); }))
      << pty_.shown();
  ASSERT_TRUE(stopWithTheTerminalGivenBack()) << strerror(errno);
  user.go();
  ASSERT_TRUE(user.awaitSaid("open ")) << user.said();
  ASSERT_EQ(kill(one_, SIGCONT), 0);
  ASSERT_TRUE(test::waitUntil([&] { return shows("second-run"); })) << pty_.shown();
  ASSERT_TRUE(pty_.type("secret\n"));
  EXPECT_TRUE(test::waitUntil([&] { return exists("got") && readFile("got") == "got:secret\n"; }))
      << pty_.shown();
  user.go();
  const std::string shut = "read 0\nwrite Input/output error\nopen Permission denied\n";
  ASSERT_TRUE(user.awaitSaid(shut + shut)) << user.said();
  EXPECT_EQ(user.said(), "opened\n" + shut + shut);
  EXPECT_EQ(pty_.shown().find("line 1: "), std::string::npos) << pty_.shown();
}

// An askfirst login on a container's console, ended by ^D, with init's
// messages on that console: one while login holds it (a reload that finds
// no inittab), one when the session ended, then the entry's prompt again.
NAMESPACE_TEST_F(InitOnATerminal, AnAskfirstLoginComesBackOnTheConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand(), tab = path("inittab");
  if (!startInit("::askfirst:" + kez + " login", true)) return;
  const std::string prompt = "Please press Enter to activate this console.";
  ASSERT_TRUE(pty_.awaitShown(prompt)) << pty_.shown();
  ASSERT_TRUE(pty_.type("\n"));
  ASSERT_TRUE(pty_.awaitShown("login: ")) << pty_.shown();
  ASSERT_EQ(rename(tab.c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(kill(one_, SIGHUP), 0);
  EXPECT_TRUE(
      pty_.awaitShown("init: reload " + tab + ": open " + tab + ": no such file or directory"))
      << pty_.shown();
  ASSERT_TRUE(pty_.type("\x04"));
  // The run is ended as soon as its prompt shows: well under the 5 s after
  // which a run is restarted at once, without a back-off and its line.
  EXPECT_TRUE(pty_.awaitShown("init: " + kez + " login exited after ")) << pty_.shown();
  EXPECT_TRUE(pty_.awaitShown("; respawning in 1s")) << pty_.shown();
  EXPECT_TRUE(pty_.awaitShown(prompt)) << pty_.shown();
}

// The console's output stopped while an entry runs there, by a request
// (which ^Q typed there does not undo) or by ^S: process 1 waits on nothing
// it writes. A reload is said once output flows again; the entry's session
// ended from elsewhere comes back and its prompt shows without anyone
// restarting output, and a line typed there reaches it.
NAMESPACE_TEST_F(InitOnATerminal, StoppedConsoleOutputHoldsNothingUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand(), tab = path("inittab");
  const struct {
    const char* name;
    bool byRequest;
  } rows[] = {{"request", true}, {"key", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name);
    if (!startInit("::respawn:[ -e " + files + ".done ] && { echo second-''run; read line; " +
                       "echo \"got:$line\" > " + files + ".got; exec " + kez + " sleep 1000; }; " +
                       ": > " + files + ".done; echo first-''run; " + "exec " + kez + " sleep 1000",
                   true))
      return;
    ASSERT_TRUE(test::waitUntil([&] { return shows("first-run"); })) << pty_.shown();
    ASSERT_TRUE(stopOutput(row.byRequest)) << strerror(errno);
    ASSERT_EQ(rename(tab.c_str(), path("moved").c_str()), 0);
    ASSERT_EQ(kill(one_, SIGHUP), 0);
    // The entry is process 1's one child, the leader of its session.
    const pid_t entry = childOf(one_);
    ASSERT_GT(entry, 0);
    ASSERT_EQ(kill(-entry, SIGKILL), 0);
    ASSERT_TRUE(test::waitUntil([&] { return shows("second-run"); })) << pty_.shown();
    ASSERT_TRUE(pty_.type("secret\n"));
    EXPECT_TRUE(test::waitUntil([&] {
      return readFile(std::string(row.name) + ".got") == "got:secret\n";
    })) << pty_.shown();
    EXPECT_NE(
        screen().find("init: reload " + tab + ": open " + tab + ": no such file or directory"),
        std::string::npos)
        << pty_.shown();
    endInit();
    ASSERT_EQ(rename(path("moved").c_str(), tab.c_str()), 0);
  }
}

// In a container with a user namespace of its own, where init takes no
// terminal: with the console's output stopped while an entry runs, a
// reload and then SIGTERM end process 1 as asked (the kernel's restart of a
// PID namespace ends its process 1 by SIGHUP).
NAMESPACE_TEST_F(InitOnATerminal, StoppedConsoleOutputHoldsNoShutdownUp) {
  const std::string kez = test::kezCommand(), tab = path("inittab");
  if (!startInit("::once:echo once-''ran; exec " + kez + " sleep 1000", true, true)) return;
  ASSERT_TRUE(test::waitUntil([&] { return shows("once-ran"); })) << pty_.shown();
  ASSERT_TRUE(stopOutput(true)) << strerror(errno);
  ASSERT_EQ(rename(tab.c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(kill(one_, SIGHUP), 0);
  ASSERT_EQ(kill(one_, SIGTERM), 0);
  EXPECT_EQ(initEnds(), std::optional<int>(129)) << pty_.shown();
}

// The console's output stopped by the session on it, by a request or by
// ^S, when process 1 is asked to restart (SIGTERM) or to power off
// (SIGUSR2), and stopped again while the shutdown runs, just before an
// entry that writes there: process 1 ends all the same (the kernel ends a
// PID namespace's process 1 by SIGHUP for a restart, SIGINT for a
// power-off), and the screen shows init's line and the entry's.
NAMESPACE_TEST_F(InitOnATerminal, StoppedConsoleOutputHoldsNoShutdownEntryUp) {
  const struct {
    const char* name;
    int signal;
    bool byRequest;
    int status;
  } rows[] = {{"restart-request", SIGTERM, true, 129},
              {"restart-key", SIGTERM, false, 129},
              {"poweroff-request", SIGUSR2, true, 130},
              {"poweroff-key", SIGUSR2, false, 130}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name);
    // Signals reach process 1 once its handlers are in place, before its
    // first entry starts.
    if (!startInit("::sysinit:: > " + files + ".up\n::shutdown:: > " + files + ".begun; " +
                       gate(std::string(row.name) + ".go") + "\n::shutdown:echo shutdown-''entry",
                   true, true))
      return;
    ASSERT_TRUE(test::waitUntil([&] { return exists(std::string(row.name) + ".up"); }));
    ASSERT_TRUE(stopOutput(row.byRequest)) << strerror(errno);
    ASSERT_EQ(kill(one_, row.signal), 0);
    ASSERT_TRUE(test::waitUntil([&] { return exists(std::string(row.name) + ".begun"); }))
        << pty_.shown();
    // Stopped again, not waited for: init may restart it at any moment.
    ASSERT_TRUE(stopOutputAgain(row.byRequest)) << strerror(errno);
    openGate(std::string(row.name) + ".go");
    EXPECT_EQ(initEnds(), std::optional<int>(row.status)) << pty_.shown();
    // What the console took reaches the screen after its writer ended.
    EXPECT_TRUE(pty_.awaitShown("init: system shutdown requested\n")) << pty_.shown();
    EXPECT_TRUE(pty_.awaitShown("shutdown-entry\n")) << pty_.shown();
    endInit();
  }
}

// A shutdown asked for during the boot (SIGTERM) waits until the boot's
// entries end; a sysinit entry that writes to the console, its output
// stopped by the session on it (by a request or by ^S) and stopped again
// after the signal, ends all the same, and so process 1 does (by SIGHUP,
// the kernel's restart of a PID namespace), every line on the screen.
NAMESPACE_TEST_F(InitOnATerminal, StoppedConsoleOutputHoldsNoShutdownAskedDuringTheBootUp) {
  const struct {
    const char* name;
    bool byRequest;
  } rows[] = {{"request", true}, {"key", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name);
    // The last line is written after the go, so that the entry always
    // meets the stopped output.
    if (!startInit("::sysinit:: > " + files + ".up; echo boot-''line; " +
                       gate(std::string(row.name) + ".go") + "; echo boot-''done",
                   true, true))
      return;
    ASSERT_TRUE(test::waitUntil([&] { return exists(std::string(row.name) + ".up"); }));
    ASSERT_TRUE(stopOutput(row.byRequest)) << strerror(errno);
    ASSERT_EQ(kill(one_, SIGTERM), 0);
    // Stopped again, not waited for: init may restart it at any moment.
    ASSERT_TRUE(stopOutputAgain(row.byRequest)) << strerror(errno);
    openGate(std::string(row.name) + ".go");
    EXPECT_EQ(initEnds(), std::optional<int>(129)) << pty_.shown();
    EXPECT_TRUE(pty_.awaitShown("boot-done\n")) << pty_.shown();
    EXPECT_TRUE(pty_.awaitShown("init: system shutdown requested\n")) << pty_.shown();
    endInit();
  }
}

// Process 1 supervising a command on the console, its output stopped while
// the command runs: once the command ends, process 1 says so and powers
// off all the same (the kernel ends it by SIGINT), its lines on the screen.
NAMESPACE_TEST_F(InitOnATerminal, StoppedConsoleOutputHoldsNoSupervisedPowerOffUp) {
  const std::string up = path("up");
  if (!startInit("", true, true, "sh -c ': > " + up + "; " + gate("go") + "'")) return;
  ASSERT_TRUE(test::waitUntil([&] { return exists("up"); }));
  ASSERT_TRUE(stopOutput(true)) << strerror(errno);
  openGate("go");
  EXPECT_EQ(initEnds(), std::optional<int>(130)) << pty_.shown();
  EXPECT_TRUE(pty_.awaitShown("init: supervised command exited with status 0; powering off\n"))
      << pty_.shown();
  EXPECT_TRUE(pty_.awaitShown("init: system shutdown requested\n")) << pty_.shown();
}

// init's lines that found the console's output stopped show as soon as it
// flows again, while a boot entry still runs, not once that entry ended.
NAMESPACE_TEST_F(InitOnATerminal, WaitingLinesShowWhileAnEntryRuns) {
  const struct {
    const char* name;
    bool byRequest;
  } rows[] = {{"request", true}, {"key", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name);
    if (!startInit("::sysinit:" + gate(std::string(row.name) + ".stopped") +
                       "; exit 3\n::sysinit:: > " + files + ".second; " +
                       gate(std::string(row.name) + ".go"),
                   true, true))
      return;
    ASSERT_TRUE(stopOutput(row.byRequest)) << strerror(errno);
    openGate(std::string(row.name) + ".stopped");
    // The first entry's end is said before the second starts.
    ASSERT_TRUE(test::waitUntil([&] { return exists(std::string(row.name) + ".second"); }));
    if (row.byRequest) {
      UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(tty.valid()) << strerror(errno);
      ASSERT_EQ(tcflow(tty.get(), TCOON), 0) << strerror(errno);
    } else {
      ASSERT_TRUE(pty_.type("\x11"));
    }
    EXPECT_TRUE(test::waitUntil([&] { return shows("init: line 1 (sysinit): exit status 3\n"); }))
        << pty_.shown();
    openGate(std::string(row.name) + ".go");
    endInit();
  }
}

// In a container with a user namespace of its own the kernel grants no
// hang-up, so init takes no terminal there: an entry on the console is not
// started, and init says why at each try.
NAMESPACE_TEST_F(InitOnATerminal, WithoutTheHostsRootInitSaysWhyItTakesNoTerminal) {
  if (!startInit("::respawn:echo took-''over", true, true)) return;
  const std::string why = "init: line 1: hang up terminal /dev/console: operation not permitted";
  EXPECT_TRUE(pty_.awaitShown(why + "; retrying in 1s\n")) << pty_.shown();
  EXPECT_TRUE(pty_.awaitShown(why + "; retrying in 2s\n")) << pty_.shown();
  EXPECT_EQ(pty_.shown().find("took-over"), std::string::npos) << pty_.shown();
}

// A line discipline left on the terminal by its last user (one that passes
// nothing; setting it needs no privilege): the terminal is given back all
// the same, with the usual discipline, and the entry's next run is seen and
// read, on the console as on a terminal named by an entry's id.
NAMESPACE_TEST_F(InitOnATerminal, ALineDisciplineLeftBehindBreaksNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand();
  const struct {
    const char* name;
    bool onConsole;
  } rows[] = {{"console", true}, {"id", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name), node = row.onConsole ? "/dev/console" : tty_;
    if (!startInit(std::string(row.onConsole ? "" : tty_) + "::respawn:[ -e " + files +
                       ".done ] && { echo second-''run; read line; echo \"got:$line\" > " + files +
                       ".got; exec " + kez + " sleep 1000; }; : > " + files + ".done; " + kez +
                       " chown 1001:1000 " + node + "; " + kez + " chmod 0600 " + node +
                       "; echo first-''run; until [ -e " + files + ".go ]; do " + kez +
                       " sleep 0.05; done",
                   row.onConsole))
      return;
    ASSERT_TRUE(test::waitUntil([&] { return shows("first-run"); })) << pty_.shown() << log();
    {
      UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(tty.valid()) << strerror(errno);
      int discipline = 27;  // passes nothing
      if (ioctl(tty.get(), TIOCSETD, &discipline) != 0)
        GTEST_SKIP() << "the kernel has no line discipline that passes nothing: "
                     << strerror(errno);
    }
    writeFile(std::string(row.name) + ".go", "");
    ASSERT_TRUE(test::waitUntil([&] { return shows("second-run"); })) << pty_.shown() << log();
    ASSERT_TRUE(pty_.type("secret\n"));
    EXPECT_TRUE(test::waitUntil([&] {
      return readFile(std::string(row.name) + ".got") == "got:secret\n";
    })) << pty_.shown()
        << log();
    UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int discipline = -1;
    EXPECT_EQ(ioctl(tty.get(), TIOCGETD, &discipline), 0);
    EXPECT_EQ(discipline, N_TTY);
    EXPECT_EQ(screen().find("line 1: "), std::string::npos) << screen();
    EXPECT_EQ(log().find("line 1: "), std::string::npos) << log();
    endInit();
  }
}

// The console's node gone from the container's /dev while a user held the
// console (her entry hid it under an empty file system): the console is
// given back all the same, through the descriptor of it init holds (one
// that init opened after the take, as a line of it on the screen shows).
NAMESPACE_TEST_F(InitOnATerminal, TheConsoleGoesBackWithoutItsNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand(), done = path("done"), tab = path("inittab");
  // Whatever runs after the first is never seen: the console cannot open
  // again.
  if (!startInit("::respawn:[ -e " + done + " ] && exec " + kez + " sleep 1000; : > " + done +
                     "; " + kez + " chown 1001:1000 /dev/console; " + kez +
                     " chmod 0600 /dev/console; echo first-''run; until [ -e " + path("go") +
                     " ]; do " + kez + " sleep 0.05; done; " + kez +
                     " mount -t tmpfs none /dev && : > " + path("hidden"),
                 true))
    return;
  ASSERT_TRUE(test::waitUntil([&] { return shows("first-run"); })) << pty_.shown();
  ASSERT_EQ(rename(tab.c_str(), path("moved").c_str()), 0);
  ASSERT_EQ(kill(one_, SIGHUP), 0);
  ASSERT_TRUE(test::waitUntil([&] { return shows("init: reload "); })) << pty_.shown();
  writeFile("go", "");
  EXPECT_TRUE(test::waitUntil([&] {
    struct stat st {};
    return exists("hidden") && stat(tty_.c_str(), &st) == 0 && st.st_uid == 0 && st.st_gid == 0 &&
           (st.st_mode & 07777) == 0600;
  })) << pty_.shown();
}

// Two entries on one terminal that name it differently: the first in the
// file runs there, through its restarts, and the later one is never
// started; init says so once, naming both lines and the terminal.
NAMESPACE_TEST_F(InitOnATerminal, OneEntryATerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand();
  const struct {
    const char* name;
    const char* second;  // the later line; X stands for the first line's command
    std::string terminal;
  } rows[] = {
      {"shell", "::respawn:echo other >> R; exec K sleep 1000", "/dev/console"},
      {"login", "::respawn:X", "/dev/console"},
      {"node", "ID::respawn:echo other >> R; exec K sleep 1000", tty_},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string files = path(row.name);
    const std::string first =
        "echo run >> " + files + ".runs; [ -e " + files + ".done ] && { echo second-''run; exec " +
        kez + " sleep 1000; }; : > " + files +
        ".done; echo first-''run; read line; echo \"got:$line\" > " + files + ".got";
    std::string second = row.second;
    for (auto [from, to] : {std::pair<std::string, std::string>{"X", first},
                            {"R", files + ".runs"},
                            {"K", kez},
                            {"ID", tty_.substr(5)}}) {
      if (size_t at = second.find(from); at != std::string::npos)
        second.replace(at, from.size(), to);
    }
    if (!startInit("console::respawn:" + first + "\n" + second, true)) return;
    const std::string said =
        "init: line 2: not started while line 1 holds terminal " + row.terminal;
    ASSERT_TRUE(test::waitUntil([&] { return shows("first-run") && shows(said); })) << pty_.shown();
    ASSERT_TRUE(pty_.type("x\n"));
    EXPECT_TRUE(test::waitUntil([&] {
      return readFile(std::string(row.name) + ".got") == "got:x\n";
    })) << pty_.shown();
    ASSERT_TRUE(test::waitUntil([&] { return shows("second-run"); })) << pty_.shown();
    EXPECT_EQ(readFile(std::string(row.name) + ".runs"), "run\nrun\n");
    const std::string shown = screen();
    EXPECT_EQ(shown.find(said), shown.rfind(said)) << shown;
    endInit();
  }
}

// A slow console (a container's, whose manager reads late): nothing of it
// is read from init's start until the first session's take has begun (the
// node is root's with mode 0600), then all of it. Every line the boot
// entries and init wrote there shows, in order, before the session's own.
NAMESPACE_TEST_F(InitOnATerminal, TheFirstSessionShowsWhatTheBootWrote) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand();
  const struct {
    const char* action;
    std::vector<std::string> said;  // what shows between the boot's lines and the session's
    const char* session;
  } rows[] = {
      {"respawn", {"init: line 1 (sysinit): exit status 3\n", "wait-line\n"}, "session-up"},
      {"askfirst",
       {"init: line 1 (sysinit): exit status 3\n", "wait-line\n", "init: press Enter on console"},
       "Please press Enter to activate this console."},
  };
  std::string boot;
  for (int i = 0; i < 500; ++i) boot += "boot-line-" + std::to_string(i) + "\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // As the pseudo-terminal was made (a take before may have left it
    // otherwise): lines arrive as written, its node is not yet root's alone.
    {
      UniqueFd tty(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      termios t = test::terminalSettingsOf(tty.get());
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ASSERT_EQ(tcsetattr(tty.get(), TCSANOW, &t), 0) << strerror(errno);
    }
    ASSERT_EQ(chmod(tty_.c_str(), 0620), 0) << strerror(errno);
    if (!startInit("::sysinit:i=0; while [ $i -lt 500 ]; do echo boot-line-$i; i=$((i+1)); done; "
                   "exit 3\n::wait:echo wait-line\n::" +
                       std::string(row.action) + ":echo session-''up; exec " + kez + " sleep 1000",
                   true))
      return;
    ASSERT_TRUE(test::waitUntil([&] {
      struct stat st {};
      return stat(tty_.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
    }));
    EXPECT_TRUE(pty_.awaitShown(row.session)) << pty_.shown();
    const std::string shown = screen();
    size_t at = shown.find(boot);
    EXPECT_NE(at, std::string::npos) << shown;
    for (const std::string& text : row.said) {
      if (at == std::string::npos) break;
      at = shown.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << "\n" << shown;
    }
    if (at != std::string::npos) {
      EXPECT_NE(shown.find(row.session, at), std::string::npos) << shown;
    }
    endInit();
  }
}

// A program that floods the console with large writes when a shutdown is
// asked for, while the screen is read: init's line that says so shows
// whole, before the shutdown entry's.
NAMESPACE_TEST_F(InitOnATerminal, TheShutdownIsSaidBeforeItsEntriesOnABusyConsole) {
  std::string flood;
  while (flood.size() < 256 * 1024) flood += "flood-flood-flood\n";
  writeFile("flood", flood);
  // Who writes first is a race on an unmended init: a few runs, the
  // restart and the power-off by turns.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const bool restart = run % 2 == 0;
    const std::string up = path("up" + std::to_string(run));
    if (!startInit("::once:: > " + up + "; while :; do " + test::kezCommand() + " cat " +
                       path("flood") + "; done\n::shutdown:echo shutdown-''entry",
                   true, true))
      return;
    ASSERT_TRUE(test::waitUntil([&] { return exists("up" + std::to_string(run)); }));
    ASSERT_TRUE(pty_.awaitShown("flood-flood-flood\n"));
    ASSERT_EQ(kill(one_, restart ? SIGTERM : SIGUSR2), 0);
    const bool ended = pty_.awaitShown("shutdown-entry");
    const std::string shown = screen();
    const std::string tail = shown.substr(shown.size() - std::min<size_t>(shown.size(), 2000));
    ASSERT_TRUE(ended) << tail;
    EXPECT_LT(shown.find("init: system shutdown requested\n"), shown.find("shutdown-entry"))
        << tail;
    EXPECT_EQ(initEnds(), std::optional<int>(restart ? 129 : 130)) << tail;
    endInit();
  }
}

// Whether a descriptor of a terminal was hung up since it was opened.
bool hungUp(int fd) {
  unsigned device = 0;
  return ioctl(fd, TIOCGDEV, &device) != 0 && errno == EIO;
}

// Waits until the console's node is root's alone: a take of it has begun.
bool takeBegun(const std::string& node) {
  return test::waitUntil([&] {
    struct stat st {};
    return stat(node.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
  });
}

// A shutdown asked for (by each of its signals) while a session's take of
// the console waits for the boot's lines to show: process 1 answers at
// once, and the take, which would only end in its failure to hang the
// console up (in a user namespace of its own), never ends first.
NAMESPACE_TEST_F(InitOnATerminal, AShutdownIsAnsweredWhileATakeWaits) {
  const struct {
    const char* name;
    int signal;
    int status;
  } rows[] = {{"restart", SIGTERM, 129}, {"poweroff", SIGUSR2, 130}, {"ctrlaltdel", SIGINT, 129}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(chmod(tty_.c_str(), 0620), 0) << strerror(errno);
    if (!startInit("::sysinit:echo boot-''line\n::respawn:echo session-''up; exec " +
                       test::kezCommand() + " sleep 1000\n::shutdown:echo shutdown-''entry",
                   true, true))
      return;
    ASSERT_TRUE(takeBegun(tty_));
    ASSERT_EQ(kill(one_, row.signal), 0);
    EXPECT_EQ(initEnds(), std::optional<int>(row.status)) << pty_.shown();
    EXPECT_TRUE(pty_.awaitShown("shutdown-entry")) << pty_.shown();
    const std::string shown = screen();
    const size_t said = shown.find("init: system shutdown requested\n");
    EXPECT_NE(said, std::string::npos) << shown;
    EXPECT_GT(shown.find("hang up terminal"), said) << shown;
    EXPECT_EQ(shown.find("session-up"), std::string::npos) << shown;
    endInit();
  }
}

// While a session's take of the console waits for the boot's lines to
// show, an entry on another terminal that ends at once is restarted after
// its back-off: its second run comes before the take ended (which hangs up
// every earlier descriptor of the console, the test's own included).
NAMESPACE_TEST_F(InitOnATerminal, AnotherEntryRestartsWhileATakeWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  test::PseudoTerminal other;
  ASSERT_TRUE(other.ok()) << strerror(errno);
  const std::string otherNode = ptsname(other.master());
  ASSERT_EQ(chmod(tty_.c_str(), 0620), 0) << strerror(errno);
  UniqueFd console(open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(console.valid()) << strerror(errno);
  const std::string kez = test::kezCommand(), runs = path("runs");
  if (!startInit("::sysinit:echo boot-''line\n::respawn:: > " + path("up") + "; exec " + kez +
                     " sleep 1000\n" + otherNode.substr(5) + "::respawn:echo run >> " + runs,
                 true))
    return;
  ASSERT_TRUE(test::waitUntil([&] { return exists("runs") && readFile("runs") == "run\nrun\n"; }))
      << log() << pty_.shown();
  EXPECT_FALSE(hungUp(console.get()));
  EXPECT_FALSE(exists("up"));
  // The take goes on and the session comes.
  EXPECT_TRUE(test::waitUntil([&] { return exists("up"); })) << pty_.shown();
  EXPECT_TRUE(hungUp(console.get()));
}

// A session's run is timed from the end of its take: an entry on the
// console that ends at once, its take having waited for the boot's lines
// to show until kInitConsoleShowBound after init's own line. That line
// came after the test started init and the run began after the take, so a
// run timed from the end of the take leaves at least the bound of what the
// test saw, however slow the machine; one timed from the take's start
// would fill it.
NAMESPACE_TEST_F(InitOnATerminal, ARunIsTimedFromTheEndOfItsTake) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const auto begun = std::chrono::steady_clock::now();
  if (!startInit("::sysinit:echo boot-''line\n::respawn:exit 0", true)) return;
  ASSERT_TRUE(pty_.awaitShown("init: exit 0 exited after ")) << pty_.shown();
  ASSERT_TRUE(pty_.awaitShown("; respawning in 1s")) << pty_.shown();
  const std::chrono::duration<double> saw = std::chrono::steady_clock::now() - begun;
  const std::string shown = screen();
  const size_t at = shown.find("init: exit 0 exited after ");
  const size_t from = at + std::strlen("init: exit 0 exited after ");
  const std::string took = shown.substr(from, shown.find(';', from) - from);
  // A run shorter than init's idea of at once, rounded to a millisecond:
  // written in seconds or milliseconds.
  const double ran = std::stod(took) * (took.ends_with("ms") ? 1e-3 : 1);
  const std::chrono::duration<double> bound = kInitConsoleShowBound;
  EXPECT_GE(saw.count() - ran, bound.count() - 0.001) << took << " of " << saw.count() << "s";
}

// Entries that write their last line and end at once, each on a terminal
// of its own: every last line reaches the test, before the terminal is
// given back (a second run would take it again: it only waits). The test
// reads some terminals all along, others only from the moment their
// session has written all it writes, a screenful first (the reader a
// moment behind, as a slow screen is): what the kernel had not passed on
// to the reader when the session ended still reaches it.
NAMESPACE_TEST_F(InitOnATerminal, ASessionsLastLineReachesItsReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  std::string screenful;
  // Less than a pseudo-terminal holds for a reader that does not read
  // yet, so that the session never waits for it.
  while (screenful.size() < 8 * 1024) screenful += "screen-line-of-the-session\n";
  writeFile("screenful", screenful);
  const struct {
    bool screenful;  // and read from its end on
  } rows[] = {{false}, {false}, {false}, {true}, {true}, {true}};
  constexpr size_t kRows = std::size(rows);
  std::vector<std::unique_ptr<test::PseudoTerminal>> terminals;
  const std::string kez = test::kezCommand();
  std::string lines;
  for (size_t i = 0; i < kRows; ++i) {
    terminals.push_back(std::make_unique<test::PseudoTerminal>());
    ASSERT_TRUE(terminals.back()->ok()) << strerror(errno);
    const std::string node = ptsname(terminals.back()->master()), n = std::to_string(i);
    ASSERT_EQ(fcntl(terminals.back()->master(), F_SETFL, O_NONBLOCK), 0);
    lines += node.substr(5) + "::respawn:[ -e " + path("first" + n) + " ] && { : > " +
             path("again" + n) + "; exec " + kez + " sleep 1000; }; : > " + path("first" + n) +
             "; " + (rows[i].screenful ? kez + " cat " + path("screenful") + "; " : "") +
             "echo last-''line-" + n + "; : > " + path("written" + n) + "\n";
  }
  if (!startInit(lines)) return;
  std::vector<std::string> shown(kRows);
  auto seen = [&](size_t i) {
    return shown[i].find("last-line-" + std::to_string(i)) != std::string::npos;
  };
  // Until every line showed, or every entry's second run began (it takes
  // its terminal again): then one more read, for what came before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool again = false; std::chrono::steady_clock::now() < deadline;) {
    std::vector<pollfd> fds;
    for (size_t i = 0; i < kRows; ++i) {
      const bool reading = !rows[i].screenful || exists("written" + std::to_string(i));
      if (reading) fds.push_back({terminals[i]->master(), POLLIN, 0});
    }
    // Looks for the sessions' ends between reads.
    (void)poll(fds.data(), fds.size(), 5);
    for (const pollfd& p : fds) {
      const size_t i =
          static_cast<size_t>(std::find_if(terminals.begin(), terminals.end(),
                                           [&](const auto& t) { return t->master() == p.fd; }) -
                              terminals.begin());
      char buf[4096];
      ssize_t n;
      while ((n = read(p.fd, buf, sizeof buf)) > 0) shown[i].append(buf, static_cast<size_t>(n));
    }
    bool all = true;
    for (size_t i = 0; i < kRows; ++i) all = all && seen(i);
    if (all || again) break;
    again = true;
    for (size_t i = 0; i < kRows; ++i) again = again && exists("again" + std::to_string(i));
  }
  for (size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen(i)) << shown[i].substr(shown[i].size() -
                                            std::min<size_t>(shown[i].size(), 200))
                         << log();
    if (rows[i].screenful) {
      // As the session wrote it: the terminal may add a carriage return.
      std::string plain = shown[i];
      std::erase(plain, '\r');
      EXPECT_NE(plain.find(screenful), std::string::npos);
    }
  }
}

// A file's text, or "" when it cannot be read (a process gone meanwhile).
std::string procText(const std::string& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[512];
  ssize_t n;
  while (fd.valid() && (n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

// Whether some process's command line holds text and, with inWrite, it
// waits in a write of some kind (the system call /proc/PID/syscall names).
bool processRuns(const std::string& text, bool inWrite) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::string line = procText(dir + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) == std::string::npos) continue;
    const std::string call = procText(dir + "/syscall");
    const long number = std::atol(call.c_str());
    // A copy may go by the kernel's own calls.
    if (!inWrite || (!call.empty() && (number == SYS_write || number == SYS_sendfile ||
                                       number == SYS_splice || number == SYS_copy_file_range)))
      found = true;
  }
  closedir(proc);
  return found;
}

// A process the ended session left behind (SIGHUP ignored, the session's
// descriptors of its terminal kept) gets nothing more of the terminal once
// the session has ended: a write of it that waited for stopped output fails
// and never shows, and it reads none of what is typed while the terminal is
// being given back. The next run reads the line typed for it.
NAMESPACE_TEST_F(InitOnATerminal, AnEndedSessionsLeftoverLosesTheTerminalAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  writeFile("fake", "fake-login: ");
  const struct {
    const char* name;
    bool writes;       // writes fake (while output is stopped), else reads
    const char* kept;  // what the leftover's file holds at its end
  } rows[] = {{"writer", true, "write error: Input/output error"}, {"reader", false, ""}};
  const std::string kez = test::kezCommand();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string n = row.name, done = path(n + ".done"), again = path(n + ".again"),
                      kept = path(n + ".kept");
    const std::string leftover = row.writes ? "exec " + kez + " cat " + path("fake") + " 2> " + kept
                                            : "exec " + kez + " cat - > " + kept;
    if (!startInit(tty_.substr(5) + "::respawn:[ -e " + done + " ] && { : > " + again +
                   "; echo second-''up; read line; echo \"got:$line\" > " + path(n + ".got") +
                   "; exec " + kez + " sleep 1000; }; : > " + done + "; ( trap '' HUP; " +
                   gate(n + ".go") + "; " + leftover + " ) & echo session-''up; read _"))
      return;
    ASSERT_TRUE(pty_.awaitShown("session-up")) << pty_.shown() << log();
    if (row.writes) {
      ASSERT_TRUE(stopOutput(false));
      openGate(n + ".go");
      ASSERT_TRUE(test::waitUntil([&] { return processRuns(path("fake"), true); }));
      ASSERT_TRUE(pty_.type("\n"));
    } else {
      openGate(n + ".go");
      ASSERT_TRUE(test::waitUntil([&] { return processRuns("cat -", false); }));
      ASSERT_TRUE(pty_.type("\n"));
      // Typed once the give-back has begun (the terminal root's alone).
      ASSERT_TRUE(test::waitUntil([&] {
        struct stat st {};
        return stat(tty_.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0600;
      }));
      ASSERT_TRUE(pty_.type("typed-while-given-back\n"));
    }
    // The leftover's cat ends: its write failed, or its read found the end.
    ASSERT_TRUE(test::waitUntil([&] {
      return !processRuns(row.writes ? path("fake") : "cat -", false);
    })) << log();
    ASSERT_TRUE(pty_.awaitShown("second-up")) << pty_.shown() << log();
    ASSERT_TRUE(pty_.type("secret\n"));
    EXPECT_TRUE(test::waitUntil([&] {
      return exists(n + ".got") && readFile(n + ".got") == "got:secret\n";
    })) << log();
    pty_.consumeShown();
    EXPECT_EQ(screen().find("fake-login"), std::string::npos) << screen();
    const std::string got = readFile(n + ".kept");
    if (*row.kept == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(row.kept), std::string::npos) << "[" << got << "]";
    }
    endInit();
  }
}

// A container's console is the machine's pseudo-terminal N bound at its
// /dev/console, beside a pseudo-terminal file system of its own whose
// pts/N is another terminal: an entry on each runs there, in either order.
NAMESPACE_TEST_F(InitOnATerminal, AContainersOwnPseudoTerminalIsNotItsConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a terminal";
  const std::string kez = test::kezCommand(), prefix = "/dev/pts/";
  ASSERT_TRUE(tty_.starts_with(prefix)) << tty_;
  const unsigned number = static_cast<unsigned>(std::stoul(tty_.substr(prefix.size())));
  const std::string console = "::respawn:echo console-''run; exec " + kez + " sleep 1000",
                    own = "pts/" + std::to_string(number) + "::respawn:echo own-''run; exec " +
                          kez + " sleep 1000";
  const struct {
    const char* name;
    std::string lines;
  } rows[] = {{"console-first", console + "\n" + own}, {"own-first", own + "\n" + console}};
  ownPseudoTerminals_ = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    if (!startInit(
            "::sysinit:: > " + path(name + ".up") + "; " + gate(name + ".go") + "\n" + row.lines,
            true))
      return;
    // The container's pseudo-terminals, from 0 up to the console's number,
    // made through its own file system once it is mounted.
    ASSERT_TRUE(test::waitUntil([&] { return exists(name + ".up"); }));
    const std::string ptmx = "/proc/" + std::to_string(one_) + "/root/dev/pts/ptmx";
    std::vector<UniqueFd> masters;
    for (unsigned got = 0; masters.empty() || got < number;) {
      masters.emplace_back(open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(masters.back().valid()) << strerror(errno);
      int unlock = 0;
      ASSERT_EQ(ioctl(masters.back().get(), TIOCGPTN, &got), 0) << strerror(errno);
      ASSERT_EQ(ioctl(masters.back().get(), TIOCSPTLCK, &unlock), 0) << strerror(errno);
      ASSERT_LE(got, number);
    }
    openGate(name + ".go");
    std::string own;
    EXPECT_TRUE(test::waitUntil([&] {
      char buf[512];
      ssize_t n;
      while ((n = read(masters.back().get(), buf, sizeof buf)) > 0) own.append(buf, n);
      return own.find("own-run") != std::string::npos;
    })) << own
        << pty_.shown();
    EXPECT_TRUE(test::waitUntil([&] { return shows("console-run"); })) << pty_.shown();
    EXPECT_EQ(screen().find("not started"), std::string::npos) << screen();
    endInit();
  }
}

TEST(InitSystemArgs, Parse) {
  struct {
    std::vector<std::string> args;
    std::string inittab;
    std::vector<std::string> command;
    std::string err;
  } cases[] = {
      {{}, "/etc/inittab", {}, ""},
      {{"-f", "x"}, "x", {}, ""},
      {{"--inittab", "-f"}, "-f", {}, ""},
      {{"-f"}, "", {}, "-f requires exactly one path"},
      {{"--"}, "", {}, "missing command after --"},
      {{"--", "--"}, "", {"--"}, ""},
      {{"sh", "-f", "x"}, "", {"sh", "-f", "x"}, ""},
      {{"-x"}, "", {"-x"}, ""},
  };
  for (const auto& c : cases) {
    Result<SystemInitArgs> r = parseSystemInitArgs(c.args);
    EXPECT_EQ(r.err.str(), c.err);
    EXPECT_EQ(r.value.inittab, c.inittab);
    EXPECT_EQ(r.value.command, c.command);
  }
}

TEST(Shutdown, PowerStatus) {
  struct {
    const char* text;
    bool restored;
  } cases[] = {{" ok\n", true}, {"O", true},    {"OK", true},  {"FAIL", false},
               {"", false},     {"LOW", false}, {" \n", false}};
  for (const auto& c : cases) EXPECT_EQ(powerStatusRestored(c.text), c.restored) << c.text;
}

TEST(Shutdown, MountPoints) {
  EXPECT_EQ(decodeMountField("\\134040"), "\\040");
  EXPECT_EQ(shutdownMountPoints("rootfs / ext4 rw 0 0\n"
                                "proc /proc proc rw 0 0\n"
                                "a /mnt tmpfs rw 0 0\n"
                                "b /mnt/data tmpfs rw 0 0\n"
                                "lonely\n"
                                "\n"
                                "c /mnt/a\\040b tmpfs rw 0 0\n"
                                "d /srv tmpfs rw 0 0\n"
                                "e /mnt tmpfs rw 0 0"),
            (std::vector<std::string>{"/mnt/data", "/mnt/a b", "/proc", "/mnt", "/srv", "/mnt"}));
}

class PowerApplets : public test::CliTest {};

NAMESPACE_TEST_F(PowerApplets, Arguments) {
  checkCases({
      {{"reboot", "-nf"}, "", "", "reboot: unsupported option \"-nf\"\n", 1},
      {{"halt", "now"}, "", "", "halt: unsupported option \"now\"\n", 1},
      {{"reboot", "--", "-f"}, "", "", "reboot: unsupported option \"-f\"\n", 1},
      {{"poweroff", "-f", "--bogus"}, "", "", "poweroff: unsupported option \"--bogus\"\n", 1},
      {{"reboot", "--help"},
       "",
       "Usage: reboot [-nf]\n"
       "Ask PID 1 to restart. -f uses the reboot syscall directly and requires\n"
       "CAP_SYS_BOOT; -n skips the pre-syscall sync in forced mode.\n",
       "",
       0},
  });
}

// Unforced, the applets ask process 1 of their PID namespace by signal.
NAMESPACE_TEST_F(PowerApplets, SignalProcessOne) {
  std::string kez = test::kezCommand();
  std::vector<std::string> argv{"/bin/sh", "-c",
                                "trap 'echo TERM' TERM; trap 'echo USR1' USR1; "
                                "trap 'echo USR2' USR2; " +
                                    kez + " reboot && " + kez + " halt && " + kez +
                                    " poweroff -n && echo done"};
  std::optional<RunResult> r = test::inNamespaces(
      CLONE_NEWUSER | CLONE_NEWPID,
      [&] {
        std::vector<char*> p = pointers(argv);
        execv(p[0], p.data());
        return 127;
      },
      withDefaults({}));
  if (!r) return;
  EXPECT_EQ(*r, (RunResult{"TERM\nUSR1\nUSR2\ndone\n", "", 0}));
}

// Forced, or as process 1, the reboot call itself.
NAMESPACE_TEST_F(PowerApplets, Forced) {
  struct {
    std::vector<std::string> args;
    bool dropBoot;
    RunResult want;
  } cases[] = {
      {{"poweroff", "-f"}, false, {"", "", 130}},
      {{"halt", "--force", "--no-sync"}, false, {"", "", 130}},
      {{"reboot", "-f", "-n"}, false, {"", "", 129}},
      {{"reboot"}, false, {"", "", 129}},
      {{"reboot", "-f"}, true, {"", "reboot: operation not permitted\n", 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = kezArgv(c.args);
    std::optional<RunResult> r = test::inNamespaces(
        CLONE_NEWUSER | CLONE_NEWPID,
        [&] {
          if (c.dropBoot && prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) != 0) return 126;
          std::vector<char*> p = pointers(argv);
          execv(p[0], p.data());
          return 127;
        },
        withDefaults({}));
    if (!r) return;
    EXPECT_EQ(*r, c.want) << c.args[0] << " " << c.want.status;
  }
}

}  // namespace
}  // namespace kez
