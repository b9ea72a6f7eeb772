/*
 * Runs the kez binary, other programs or plain functions in forked children, and gives tests a
 * fixture with a temporary directory to run them in. Captured runs go through runChild, which
 * calls spawn, feeds the input, collects both outputs and reaps the child; started programs go
 * through spawn alone and are reaped by the caller. spawn forks by way of quietFork, which first
 * waits for threads that announced their work, and the child then sets itself up in childMain,
 * telling a failed step over a pipe of its own. The waiting helpers poll /proc until a started
 * process reaches a wanted state.
 */
#include "tests/cli.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace kez::test {

namespace fs = std::filesystem;

// The path is settled on the first call, so a later change of KEZ_BINARY has no effect. An empty
// KEZ_BINARY counts as unset.
const std::string& kezBinary() {
  static const std::string path = [] {
    const char* env = getenv("KEZ_BINARY");
    return std::string(env && *env ? env : KEZ_BINARY_PATH);
  }();
  return path;
}

std::string sourcePath(std::string_view rel) {
  return std::string(KEZ_SOURCE_PATH).append("/").append(rel);
}

bool staticBuild() { return KEZ_STATIC_BUILD != 0; }

// The PATH of every run: the system's program directories only.
constexpr char kSystemPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Takes the first executable match in the order of kSystemPath, whatever PATH the test itself has;
// an empty string means that no directory has it.
std::string systemTool(std::string_view name) {
  std::stringstream dirs(kSystemPath);
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/" + std::string(name);
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Bytes are taken as unsigned, so that 0xc3 comes out as \xc3 and not sign-extended. Backslashes
// and quotes stay as they are: the text is for reading in a failure message, not for turning back
// into bytes.
static std::string printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 32 || c >= 127) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o.push_back(static_cast<char>(c));
    }
  }
  return o;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << "{status " << r.status << (r.timedOut ? " (timed out)" : "");
  if (!r.refused.empty()) os << ", refused \"" << printable(r.refused) << "\"";
  return os << ", out \"" << printable(r.out) << "\", err \"" << printable(r.err) << "\"}";
}

std::ostream& operator<<(std::ostream& os, const Case& c) {
  os << "[";
  for (size_t i = 0; i < c.args.size(); ++i)
    os << (i ? " " : "") << "'" << printable(c.args[i]) << "'";
  return os << "] in \"" << printable(c.in) << "\"";
}

// adjustForSanitizer, kezCommand and shellRun take the extra options from here, so a direct run
// and one through a shell get the same ones.
const std::vector<std::string>& harnessGlobalOptions() {
  static const std::vector<std::string> opts =
      staticBuild() ? std::vector<std::string>{} : std::vector<std::string>{"--no-seccomp"};
  return opts;
}

// The child's environment is built from nothing rather than inherited, so the caller's locale,
// time zone and home do not change results. Just the sanitizers' settings are carried over, when
// set.
std::vector<std::pair<std::string, std::string>> baseEnvironment(const std::string& home) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", kSystemPath},
      {"LC_ALL", "C"},
      {"TZ", "UTC"},
      {"HOME", home},
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env.emplace_back(keep, v);
  }
  return env;
}

// Exact spellings, since adjustForSanitizer uses this to find where the leading global options end
// and the applet's name begins.
static bool isGlobalOption(const std::string& a) {
  return a == "--seccomp" || a == "--seccomp=on" || a == "--seccomp=enabled" ||
         a == "--no-seccomp" || a == "--seccomp=off" || a == "--seccomp=disabled";
}

// equivalent() follows symbolic links and compares the files themselves, so a link made by linkTo
// counts as the binary too. A path that cannot be examined gives false.
static bool isKezBinary(const std::string& path) {
  std::error_code ec;
  return fs::equivalent(path, kezBinary(), ec);
}

// The sanitizer build's adjustment described in cli.h.
static void adjustForSanitizer(const std::string& path, std::vector<std::string>& argv,
                               std::vector<std::pair<std::string, std::string>>& env,
                               bool keepFilter) {
  if (staticBuild() || !isKezBinary(path)) return;
  // Here no option is added to argv, so the filter stays as the test asked for it; the leak check
  // is switched off through the environment instead. It is appended to an existing value to keep
  // the caller's other settings.
  if (keepFilter || argv.empty()) {
    for (auto& [k, v] : env) {
      if (k == "ASAN_OPTIONS") {
        v += ":detect_leaks=0";
        return;
      }
    }
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    return;
  }
  // The extra options go behind argv[0] and any global options the test gave: {"kez",
  // "--seccomp=on", "cat"} gives at = 2 and becomes kez --seccomp=on --no-seccomp cat.
  size_t at = 1;
  while (at < argv.size() && isGlobalOption(argv[at])) ++at;
  const auto& extra = harnessGlobalOptions();
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
}

// ---------------------------------------------------------------------------
// Starting a child: the one code path behind runProgram, runFunction and
// CliTest::start.

namespace {

// Closes a descriptor once, however the function leaves.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes what is held before taking f, so f must not be the descriptor already held.
  void reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
  // Gives up ownership without closing; spawn uses it to hand the parent's ends from its locals to
  // the Spawned.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Both ends close on exec, so a program under test keeps just the copies that dup2 puts at 0, 1
// and 2. On failure r and w are left alone and errno tells why.
bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// Reads errno, so it has to be called before anything else that may change it.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Names come in the order of the table: CLONE_NEWPID | CLONE_NEWNS gives "mount, PID namespace".
std::string namespaceNames(int flags) {
  static const std::pair<int, const char*> names[] = {
      {CLONE_NEWUSER, "user"},     {CLONE_NEWNS, "mount"}, {CLONE_NEWNET, "network"},
      {CLONE_NEWPID, "PID"},       {CLONE_NEWUTS, "UTS"},  {CLONE_NEWIPC, "IPC"},
      {CLONE_NEWCGROUP, "cgroup"},
  };
  std::string s;
  for (const auto& [f, n] : names) {
    if (flags & f) s += std::string(s.empty() ? "" : ", ") + n;
  }
  return s + " namespace";
}

// The text goes out in a single write because the kernel takes an id map in one write and refuses
// a second; a short write is therefore a failure and not continued. errno is kept across close for
// the callers that report it or compare it with ENOENT.
bool writeWhole(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  int e = errno;
  close(fd);
  errno = e;
  return n == static_cast<ssize_t>(text.size());
}

// The parent's half of a new user namespace: the child's id maps.
std::string writeIdMaps(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/";
  // The fields are the first id inside, the first id outside and the count, so root maps 65536 ids
  // to themselves, user 65534 among them.
  std::string uidMap = "0 0 65536\n", gidMap = "0 0 65536\n";
  if (geteuid() != 0) {
    // An unprivileged user may map only itself, with setgroups denied.
    if (!writeWhole(base + "setgroups", "deny") && errno != ENOENT)
      return errnoText("setgroups of a new user namespace");
    // For user 1000 this is "0 1000 1": it is user 0 inside, and no other id is mapped. The kernel
    // accepts such a gid_map from an unprivileged writer only after setgroups has been denied,
    // hence the order.
    uidMap = "0 " + std::to_string(geteuid()) + " 1\n";
    gidMap = "0 " + std::to_string(getegid()) + " 1\n";
  }
  if (!writeWhole(base + "uid_map", uidMap)) return errnoText("uid_map of a new user namespace");
  if (!writeWhole(base + "gid_map", gidMap)) return errnoText("gid_map of a new user namespace");
  return "";
}

// The loopback interface of a new network namespace starts out down. The flags are read first so
// that adding IFF_UP keeps the others, and errno survives the close for refuse().
bool bringLoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  int e = errno;
  close(s);
  errno = e;
  return ok;
}

// What the child is given; descriptors are the child's copies (-1: none).
struct ChildPlan {
  // Both pointers refer to objects of spawn's caller; the child reads them in its own copy of the
  // memory after the fork.
  const RunOptions* opts;
  const std::function<int()>* body;
  int in = -1, out = -1, err = -1;  // become 0, 1 and 2; -1 means /dev/null
  int setup = -1;                   // where a set-up failure is told
  int sync = -1, go = -1;           // the user namespace hand-shake
  // The parent's ends, closed first: a body that does not exec must not
  // hold them (its own standard input would never end).
  int parentEnds[6] = {-1, -1, -1, -1, -1, -1};
};

// Tells the parent what failed and ends with the status of a refusal.
[[noreturn]] void refuse(const ChildPlan& p, const std::string& what) {
  // The text is made first, since the calls below may change errno.
  std::string m = errnoText(what);
  signal(SIGPIPE, SIG_IGN);  // start() does not listen
  ssize_t ignored = write(p.setup, m.data(), m.size());
  (void)ignored;
  // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
  _exit(125);
}

// The order of the steps matters. Streams come first, then signals, then the namespaces, which
// need privileges; the change to user 65534 follows once nothing privileged is left, and the
// working directory is entered last, in the final mounts and with the final user's rights. A
// stdoutFile or cwd that cannot be used ends the child with 126 and no message, so it shows as a
// status and not as a refusal.
[[noreturn]] void childMain(const ChildPlan& p) {
  const RunOptions& o = *p.opts;
  for (int fd : p.parentEnds) {
    if (fd >= 0) close(fd);
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(p.in >= 0 ? p.in : null, 0);
  // The file wins over the pipe or terminal and is opened here in the child, before any namespace
  // or user change, so its path is looked up as the test sees it.
  if (!o.stdoutFile.empty()) {
    int fd = open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
  } else {
    dup2(p.out >= 0 ? p.out : null, 1);
  }
  dup2(p.err >= 0 ? p.err : null, 2);
  // A suite started in the background of a script (or under nohup) has
  // SIGINT, SIGQUIT or SIGHUP ignored, and an ignored signal stays ignored
  // across exec; the programs under test start with every action the
  // default, as from a terminal.
  for (int sig = 1; sig < NSIG; ++sig) {
    // sa_handler has a meaning only without SA_SIGINFO, hence the check. sigaction fails for
    // signal numbers the C library keeps to itself, and those are passed over. Handlers that catch
    // a signal are left, as exec resets them.
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && !(was.sa_flags & SA_SIGINFO) &&
        was.sa_handler == SIG_IGN)
      signal(sig, SIG_DFL);
  }
  signal(SIGPIPE, SIG_DFL);

  for (const std::string& ns : o.joinNamespaces) {
    // Each path is opened after the joins before it, so once a mount namespace is joined the next
    // path is looked up inside it. The type 0 lets setns accept any kind of namespace.
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, 0) != 0) refuse(p, "joining " + ns);
    close(fd);
  }
  const int flags = o.newNamespaces;
  if (flags & CLONE_NEWUSER) {
    // The user namespace is made alone and first: unsharing the others and mounting then happen
    // with the rights it gives, which is what lets an unprivileged user do them.
    if (unshare(CLONE_NEWUSER) != 0) refuse(p, "unshare: " + namespaceNames(CLONE_NEWUSER));
    // 'u' tells the parent that the namespace exists and its maps can be written from outside. The
    // child goes on only on 'g'; 'x' or a closed pipe ends it.
    char c = 'u';
    if (write(p.sync, &c, 1) != 1 || read(p.go, &c, 1) != 1 || c != 'g') _exit(125);
  }
  if (int rest = flags & ~CLONE_NEWUSER; rest && unshare(rest) != 0)
    refuse(p, "unshare: " + namespaceNames(rest));
  // A new mount namespace starts as a copy whose mounts may still be shared with the old one;
  // without this, a mount made in the child could show up outside.
  if ((flags & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    refuse(p, "making the mounts of a new mount namespace private");
  if ((flags & CLONE_NEWNET) && !bringLoopbackUp())
    refuse(p, "bringing lo up in a new network namespace");
  if (flags & CLONE_NEWPID) {
    // Only the next child enters the new PID namespace, as its process 1;
    // this one waits for it and passes its end on.
    pid_t k = fork();
    if (k < 0) refuse(p, "fork into a new PID namespace");
    if (k > 0) {
      int st = 0;
      while (waitpid(k, &st, 0) < 0) {
        if (errno != EINTR) _exit(125);
      }
      // A program killed by signal 9 makes this process end with 137, the number exitStatus would
      // give for the signal itself.
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    // The pid the parent knows, and kills at the time limit, is the waiting process. This asks the
    // kernel to kill process 1 when that one dies, and the end of process 1 takes the rest of its
    // PID namespace along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The inherited /proc still shows the outer PID namespace. It is replaced only along with a
    // new mount namespace, as the mount would otherwise cover /proc for processes outside.
    if ((flags & CLONE_NEWNS) &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      refuse(p, "mounting /proc in a new PID and mount namespace");
  }
  // Groups go before the user, because after setuid the process has no right left to change them.
  if (o.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
    refuse(p, "becoming user 65534");
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
  // An exec body comes back only when execve failed. A function's buffered output has to be
  // flushed by hand, since _exit does not do it.
  int status = (*p.body)();
  fflush(nullptr);
  _exit(status);
}

// A pid of -1 means that nothing was forked and refused tells why. Destroying a Spawned closes the
// parent's ends but does not wait for the child; whoever holds the pid must reap it.
struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;  // the parent's ends: standard input, output, error
  Fd setup;         // read end: the child's set-up failure, if any
  std::string refused;
};

std::mutex threadWorkMutex;
std::condition_variable threadWorkIdle;
// Number of threads at work, guarded by threadWorkMutex.
int threadWork = 0;

// fork() once no thread of the test is at work; the parent only lets them
// go on once the child exists. Standard I/O is flushed first: the child
// flushes its copy of any buffered test output when it ends, and that copy
// would reach the captured output a second time.
pid_t quietFork() {
  // A forked child has just the calling thread, so a lock that another thread held at that moment
  // would stay locked in it for good. The mutex stays held across the fork, which keeps
  // threadWorkBegins from letting a thread in between. After 60 seconds the fork goes ahead even
  // if threads are still at work.
  std::unique_lock<std::mutex> lock(threadWorkMutex);
  threadWorkIdle.wait_for(lock, std::chrono::seconds(60), [] { return threadWork == 0; });
  fflush(nullptr);
  return fork();
}

// Forks a child for body. With capture, its standard input, output (a pipe
// or the terminal's master side) and error are pipes to the parent; without,
// they are /dev/null.
void spawn(const RunOptions& o, const std::function<int()>& body, bool capture, Spawned& s) {
  // What is still in these locals when spawn returns is closed in the parent. That matters for the
  // child's ends: a write end left open here would keep the parent from ever seeing the end of the
  // output.
  Fd inR, inW, outR, outW, errR, errW, setupW, syncR, syncW, goR, goW;
  if (!makePipe(s.setup, setupW)) {
    s.refused = errnoText("pipe");
    return;
  }
  if (capture && (!makePipe(inR, inW) || !makePipe(errR, errW))) {
    s.refused = errnoText("pipe");
    return;
  }
  if (capture && o.terminal && o.stdoutFile.empty()) {
    // Standard output alone becomes a terminal; input and error stay pipes. The child's side is
    // opened and set up before the fork, so the program finds the mode and window size in place
    // from its first write. O_NOCTTY keeps it from becoming the test's controlling terminal.
    outR.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (outR.fd < 0 || grantpt(outR.fd) != 0 || unlockpt(outR.fd) != 0 ||
        ptsname_r(outR.fd, name, sizeof name) != 0) {
      s.refused = errnoText("pseudo-terminal");
      return;
    }
    outW.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (outW.fd < 0) {
      s.refused = errnoText(std::string("open ") + name);
      return;
    }
    struct termios t;
    tcgetattr(outW.fd, &t);
    t.c_oflag &= ~OPOST;  // no "\r\n" for "\n"
    tcsetattr(outW.fd, TCSANOW, &t);
    struct winsize ws {};
    ws.ws_col = o.terminalColumns;
    ws.ws_row = 24;
    ioctl(outW.fd, TIOCSWINSZ, &ws);
  } else if (capture && !makePipe(outR, outW)) {
    s.refused = errnoText("pipe");
    return;
  }
  const bool userNs = o.newNamespaces & CLONE_NEWUSER;
  if (userNs && (!makePipe(syncR, syncW) || !makePipe(goR, goW))) {
    s.refused = errnoText("pipe");
    return;
  }
  // The numbers hold in the child as well, since fork copies the descriptor table. Pipes that were
  // not made leave -1, which childMain takes as /dev/null or skips.
  ChildPlan plan{.opts = &o,
                 .body = &body,
                 .in = inR.fd,
                 .out = outW.fd,
                 .err = errW.fd,
                 .setup = setupW.fd,
                 .sync = syncW.fd,
                 .go = goR.fd,
                 .parentEnds = {inW.fd, outR.fd, errR.fd, s.setup.fd, syncR.fd, goW.fd}};
  pid_t pid = quietFork();
  if (pid < 0) {
    s.refused = errnoText("fork");
    return;
  }
  // childMain does not return, so the destructors of the locals above do not run in the child.
  if (pid == 0) childMain(plan);
  s.pid = pid;
  s.in.reset(inW.release());
  s.out.reset(outR.release());
  s.err.reset(errR.release());
  if (userNs) {
    // The child's ends are closed before the read: if unshare failed and the child ended, the read
    // then returns 0 instead of waiting for a byte that cannot come.
    syncW.reset();
    goR.reset();
    char c;
    if (read(syncR.fd, &c, 1) == 1) {
      std::string failed = writeIdMaps(pid);
      c = failed.empty() ? 'g' : 'x';
      if (!failed.empty()) s.refused = failed;
      ssize_t ignored = write(goW.fd, &c, 1);
      (void)ignored;
    }
  }
}

// A death by signal 15 gives 143, which looks the same as a program that exits with 143.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Blocks until the child has ended. -1 means there was nothing to wait for, as when the pid was
// reaped before.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitStatus(status);
}

// Whatever the child told through the set-up pipe (it has ended).
std::string setupFailure(int fd) {
  // Non-blocking, because a process the child left behind may still hold the write end, and the
  // read would then wait for it.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string m;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) m.append(buf, static_cast<size_t>(n));
  return m;
}

// What a run is, for the message of one that reached the harness's limit.
std::string describeCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "'" : " '") + printable(a) + "'";
  constexpr size_t kShown = 400;
  return s.size() > kShown ? s.substr(0, kShown) + "..." : s;
}

// Input is fed and both outputs are drained in one poll loop: writing all the input first could
// block for good once the child fills an output pipe that nobody reads. The loop ends when both
// outputs are closed, not when the child ends, so a background process that keeps them open holds
// the run until the time limit.
RunResult runChild(const RunOptions& opts, const std::function<int()>& body,
                   const std::string& what) {
  // A program that exits without reading all its input must not take the
  // test down with it: feeding the rest then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  RunResult res;
  Spawned s;
  spawn(opts, body, true, s);
  if (s.pid < 0) {
    res.refused = s.refused;
    return res;
  }
  // Without this, a write larger than the room in the pipe would block and stop the draining of
  // the outputs.
  fcntl(s.in.fd, F_SETFL, O_NONBLOCK);
  size_t inPos = 0;
  // With no input the pipe is closed at once, so the child reads end of file.
  if (opts.in.empty()) s.in.reset();
  bool outOpen = true, errOpen = true;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd p[3];
    int n = 0;
    if (outOpen) p[n++] = {s.out.fd, POLLIN, 0};
    if (errOpen) p[n++] = {s.err.fd, POLLIN, 0};
    if (s.in.fd >= 0) p[n++] = {s.in.fd, POLLOUT, 0};
    // poll wakes at least every 200 ms, so the time limit is noticed even while the child is
    // silent.
    int r = poll(p, static_cast<nfds_t>(n), 200);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole clock seconds are compared: with a limit of 5, a run begun at 10.9 is ended once
    // the clock shows 15.
    if (now.tv_sec - start.tv_sec >= opts.timeoutSeconds) {
      kill(s.pid, SIGKILL);
      res.timedOut = true;
      // A test that only compares the result would otherwise fail with an
      // empty output and no word of why.
      ADD_FAILURE() << "the harness's limit of " << opts.timeoutSeconds
                    << " s for a single run was reached; killed: " << what;
      break;
    }
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      // The input is the last entry of p, so closing it here cannot confuse the comparison for an
      // entry still to come.
      if (p[i].fd == s.in.fd) {
        ssize_t w = write(s.in.fd, opts.in.data() + inPos, opts.in.size() - inPos);
        if (w > 0) inPos += static_cast<size_t>(w);
        // An error other than a full pipe, such as EPIPE from a child that stopped reading, counts
        // as all input delivered, and the pipe is closed below.
        if (w < 0 && errno != EAGAIN) inPos = opts.in.size();
        if (inPos == opts.in.size()) s.in.reset();
        continue;
      }
      // A terminal's master side reports EIO once the child's side is closed.
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      bool isOut = p[i].fd == s.out.fd;
      if (got > 0) {
        (isOut ? res.out : res.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  s.in.reset();
  s.out.reset();
  s.err.reset();
  // This wait has no limit of its own: a program that closed its outputs early is waited for until
  // it ends. A run killed at the limit gives 128 + 9 = 137.
  res.status = reap(s.pid);
  std::string failed = setupFailure(s.setup.fd);
  if (res.refused.empty()) res.refused = failed;
  // A child that refused ended with 125; -1 keeps that apart from a program whose own status is
  // 125.
  if (!res.refused.empty()) res.status = -1;
  return res;
}

// cargv and cenv point into the strings of args and strings. Shared pointers keep that storage in
// one place when the std::function is copied; copied vectors would leave the pointers aimed at the
// old strings.
std::function<int()> execBody(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  // Built before the fork: the child only calls execve.
  auto strings = std::make_shared<std::vector<std::string>>();
  for (const auto& [k, v] : env) strings->push_back(k + "=" + v);
  auto args = std::make_shared<std::vector<std::string>>(argv);
  auto cargv = std::make_shared<std::vector<char*>>();
  auto cenv = std::make_shared<std::vector<char*>>();
  for (auto& a : *args) cargv->push_back(a.data());
  cargv->push_back(nullptr);
  for (auto& e : *strings) cenv->push_back(e.data());
  cenv->push_back(nullptr);
  return [path, strings, args, cargv, cenv] {
    execve(path.c_str(), cargv->data(), cenv->data());
    // Reached only when execve failed; 127 is also what a shell gives for a command it cannot
    // find.
    return 127;
  };
}

}  // namespace

// path is what gets executed and argv[0] is just what the program is told, so the two may differ.
// The sanitizer adjustment works on copies, and the caller's argv and options stay as they were.
RunResult runProgram(const std::string& path, const std::vector<std::string>& argvIn,
                     const RunOptions& optsIn) {
  std::vector<std::string> argv = argvIn;
  RunOptions opts = optsIn;
  adjustForSanitizer(path, argv, opts.env, opts.keepFilter);
  return runChild(opts, execBody(path, argv, opts.env), describeCommand(argv));
}

// Does not wait for the program to end: the caller must reap the pid. With refused null, the
// set-up pipe is not read and a child that could not be set up shows only through its exit status.
pid_t startProgram(const std::string& path, const std::vector<std::string>& argvIn,
                   const RunOptions& optsIn, std::string* refused) {
  std::vector<std::string> argv = argvIn;
  RunOptions opts = optsIn;
  adjustForSanitizer(path, argv, opts.env, opts.keepFilter);
  Spawned s;
  spawn(opts, execBody(path, argv, opts.env), false, s);
  if (s.pid > 0 && refused) {
    // A set-up failure ends the child before it runs anything.
    char c;
    // Blocks until a message comes or the last copy of the write end is closed; exec closes the
    // program's copy, and the read then gives 0. The byte taken here is put back in front of the
    // rest of the message.
    if (read(s.setup.fd, &c, 1) == 1) {
      *refused = std::string(1, c) + setupFailure(s.setup.fd);
      reap(s.pid);
      return -1;
    }
  }
  if (refused && s.pid < 0) *refused = s.refused;
  return s.pid;
}

// What fn changes in memory stays in the child. Its output and the low eight bits of its return
// value come back, so 256 reads as 0.
RunResult runFunction(const std::function<int()>& fn, const RunOptions& opts) {
  return runChild(opts, fn, "a function run in a forked child");
}

// For putting into shell text: the parts are joined by spaces and not quoted, and the shell splits
// them again.
std::string kezCommand() {
  std::string s = kezBinary();
  for (const std::string& g : harnessGlobalOptions()) s += " " + g;
  return s;
}

// /dev/full refuses writes with ENOSPC, so this shows how an applet reports output it could not
// write. Nothing arrives in the result's out.
RunResult runToFull(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kez"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.env = baseEnvironment(cwd);
  o.cwd = cwd;
  o.stdoutFile = "/dev/full";
  return runProgram(kezBinary(), argv, o);
}

RunResult shellRun(const std::string& cwd, const std::string& script,
                   const std::vector<std::string>& args, const std::string& in) {
  std::string withOptions;
  const std::string dollar0 = "\"$0\"";
  // The program run is bash, which adjustForSanitizer leaves alone, so the options are put into
  // the script itself: "$0" cat x becomes "$0" --no-seccomp cat x. Just the double-quoted spelling
  // is found. In the last round next is npos, and substr takes the whole rest.
  for (size_t at = 0;;) {
    size_t next = script.find(dollar0, at);
    withOptions += script.substr(at, next - at);
    if (next == std::string::npos) break;
    withOptions += dollar0;
    for (const std::string& g : harnessGlobalOptions()) withOptions += " " + g;
    at = next + dollar0.size();
  }
  RunOptions o;
  o.cwd = cwd;
  o.in = in;
  o.env = baseEnvironment(cwd);
  // The word after the script becomes $0, so the binary is "$0" and args start at $1.
  std::vector<std::string> argv = {"/bin/bash", "-c", withOptions, kezBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram("/bin/bash", argv, o);
}

// ---------------------------------------------------------------------------
// Waiting for a state.

void threadWorkBegins() {
  // Blocks while quietFork holds the mutex, so no thread begins its work between the check and the
  // fork. Each call needs a matching threadWorkEnds, or later forks wait out their 60 seconds.
  std::lock_guard<std::mutex> lock(threadWorkMutex);
  ++threadWork;
}

void threadWorkEnds() {
  std::lock_guard<std::mutex> lock(threadWorkMutex);
  if (--threadWork == 0) threadWorkIdle.notify_all();
}

// The pauses run 1, 2, 4, 8, 16 and then 20 ms. pred is tried before the clock is looked at, so it
// runs at least once even with a deadline of 0, and once more after the last pause.
bool waitUntil(const std::function<bool()>& pred, double deadlineSeconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long pause = 1000000;; pause = std::min(pause * 2, 20000000L)) {
    if (pred()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double spent = static_cast<double>(now.tv_sec - start.tv_sec) +
                   static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (spent >= deadlineSeconds) return false;
    struct timespec ts = {0, pause};
    nanosleep(&ts, nullptr);
  }
}

// Reads to the end instead of asking for the size, which /proc files give as 0. A read that fails
// midway, as when the process goes away, drops what was read, so callers do not see half a file.
std::string readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? "" : out;
}

// A pid of 0 stands for the caller itself. An empty result can mean a process that is gone, a
// missing field or an empty value.
std::string procStatusField(pid_t pid, std::string_view field) {
  const std::string text =
      readProcFile(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  // "Name:\tvalue" lines.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // The colon must follow directly, so "Sig" does not match the line "SigCgt:".
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      size_t v = line.find_first_not_of(" \t", field.size() + 1);
      return v == std::string_view::npos ? "" : std::string(line.substr(v));
    }
  }
  return "";
}

bool procStatusHasSignal(pid_t pid, std::string_view field, int sig) {
  std::string mask = procStatusField(pid, field);
  if (mask.empty() || sig < 1 || sig > 64) return false;
  // The mask is hexadecimal with signal 1 in the lowest bit: SIGTERM, 15, is bit 14 or 0x4000. The
  // range check above keeps the shift within 64 bits.
  unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
  return (bits >> (sig - 1)) & 1;
}

// A zombie counts as ended although it has not been reaped; an empty state means that its /proc
// entry is gone.
static bool ended(pid_t pid) {
  std::string state = procStatusField(pid, "State");
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

bool signalCaught(pid_t pid, int sig) { return procStatusHasSignal(pid, "SigCgt", sig); }

// The wait also stops when the process ends, so a program that died early gives false at once and
// not after the whole deadline. That is why the answer is kept in caught and not taken from
// waitUntil.
bool waitForSignalCaught(pid_t pid, int sig, double deadlineSeconds) {
  bool caught = false;
  waitUntil(
      [&] {
        caught = signalCaught(pid, sig);
        return caught || ended(pid);
      },
      deadlineSeconds);
  return caught;
}

// Gives the number of the system call the process is blocked in, -1 when it is running or in none,
// -2 when it is gone and -3 when the kernel does not let the caller look.
long blockedSyscall(pid_t pid) {
  if (ended(pid)) return -2;
  int fd = open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? -3 : -2;
  char buf[64] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  int e = errno;
  close(fd);
  if (n < 0) return e == EACCES || e == EPERM ? -3 : -2;
  if (strncmp(buf, "running", 7) == 0) return -1;
  char* end = nullptr;
  // The line begins with the call's number and a space. A process blocked outside a system call
  // has -1 there, which fits the meaning of -1 here.
  long nr = strtol(buf, &end, 10);
  return end != buf && (*end == ' ' || *end == '\n') ? nr : -1;
}

// nr must be 0 or above, as the negative answers of blockedSyscall have meanings of their own. A
// process that has gone ends the wait early with false.
bool waitForBlockedIn(pid_t pid, long nr, double deadlineSeconds) {
  bool there = false;
  waitUntil(
      [&] {
        long now = blockedSyscall(pid);
        // Closed to the caller: being asleep is taken instead.
        if (now == -3) now = procStatusField(pid, "State").starts_with("S") ? nr : -1;
        there = now == nr;
        return there || now == -2;
      },
      deadlineSeconds);
  return there;
}

// ---------------------------------------------------------------------------
// The fixture.

void CliTest::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kez-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so it needs a writable, zero-terminated copy.
  // It makes the directory for the owner alone, which is why root_ is among those opened up below.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
  root_ = buf.data();
  work_ = root_ + "/work";
  bin_ = root_ + "/bin";
  ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
  // Reachable for other users, whatever the umask, for runs as user 65534.
  for (const std::string& d : {root_, work_, bin_}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
}

void CliTest::TearDown() {
  // root_ is set only once mkdtemp has succeeded; without it there is nothing to remove.
  if (root_.empty()) return;
  // Tests may leave directories without permissions; give them back first.
  std::error_code ec;
  // A directory is visited before the iterator opens it, so the permissions added in the loop let
  // the next step go down into it. Symbolic links are left out, because the change would reach
  // their targets, which may lie outside root_.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  chmod(root_.c_str(), 0755);
  fs::remove_all(root_, ec);
}

// Puts rel under work_ even when it begins with a slash, unlike pathOf, which keeps an absolute
// path.
std::string CliTest::path(std::string_view rel) const { return work_ + "/" + std::string(rel); }

// The mode is set after the content is written, so the umask does not alter it and a mode without
// write permission does not get in the way. The parent directory must exist.
void CliTest::writeFile(std::string_view rel, std::string_view content, unsigned mode) {
  std::string p = path(rel);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  chmod(p.c_str(), mode);
}

// A missing file reads as an empty string; exists() tells the two apart.
std::string CliTest::readFile(std::string_view rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Missing parents are made too, but mode is applied to the last directory alone.
void CliTest::makeDir(std::string_view rel, unsigned mode) {
  std::string p = path(rel);
  fs::create_directories(p);
  chmod(p.c_str(), mode);
}

// A socket address holds a short path, and the test directory's may be longer. The socket is
// therefore bound through the open directory, as in /proc/self/fd/5/name, and dfd must stay open
// until bind is done. The socket's file remains after its descriptor is closed.
void CliTest::makeSocket(std::string_view rel) {
  const std::string p = path(rel);
  const size_t slash = p.rfind('/');
  int dfd = open(p.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0) << p;
  const std::string name = "/proc/self/fd/" + std::to_string(dfd) + p.substr(slash);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  int r = -1;
  // Strictly less, so that a zero byte of the cleared sun_path still ends the name.
  if (fd >= 0 && name.size() < sizeof sa.sun_path) {
    memcpy(sa.sun_path, name.data(), name.size());
    r = bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  }
  const int code = errno;
  if (fd >= 0) close(fd);
  close(dfd);
  ASSERT_EQ(r, 0) << p << ": " << strerror(code);
}

// rel relative to dir(), or an absolute path as it is.
static std::string pathOf(std::string_view rel, const std::string& work) {
  return rel.starts_with('/') ? std::string(rel) : work + "/" + std::string(rel);
}

// Looks at a link itself, not its target. On failure the test is marked failed but goes on, with a
// zeroed result.
struct stat CliTest::info(std::string_view rel) const {
  struct stat st {};
  std::string p = pathOf(rel, work_);
  if (lstat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << p << ": " << strerror(errno);
    st = {};
  }
  return st;
}

bool CliTest::exists(std::string_view rel) const {
  struct stat st;
  return lstat(pathOf(rel, work_).c_str(), &st) == 0;
}

// The failure value cannot be a real mode, as those are cut to the twelve bits of 07777, set-id
// and sticky bits included.
unsigned CliTest::modeOf(std::string_view rel) const {
  struct stat st;
  if (lstat(pathOf(rel, work_).c_str(), &st) != 0) return 0xffffffff;
  return st.st_mode & 07777;
}

std::string CliTest::linkText(std::string_view rel) const {
  char buf[4096];
  ssize_t n = readlink(pathOf(rel, work_).c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

void CliTest::setTimes(std::string_view rel, time_t atime, long ansec, time_t mtime, long mnsec) {
  struct timespec ts[2] = {{atime, ansec}, {mtime, mnsec}};
  std::string p = pathOf(rel, work_);
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << p << ": " << strerror(errno);
}

// The mode does not keep root out, so a test run by root needs asNobody to see the refusal.
// TearDown gives the permissions back before removing.
void CliTest::makeUnreadableDir(std::string_view rel) {
  std::string p = pathOf(rel, work_);
  std::error_code ec;
  fs::create_directories(p, ec);
  ASSERT_FALSE(ec) << p << ": " << ec.message();
  ASSERT_EQ(chmod(p.c_str(), 0), 0) << p << ": " << strerror(errno);
}

// The test's variables replace those of the same name and are otherwise added: {"TZ", "EST"} takes
// the place of UTC and leaves PATH alone. A base variable can be set empty this way but not
// removed.
RunOptions CliTest::withDefaults(const RunOptions& opts) const {
  RunOptions o = opts;
  std::vector<std::pair<std::string, std::string>> env = baseEnvironment(work_);
  for (const auto& kv : opts.env) {
    bool replaced = false;
    for (auto& e : env) {
      if (e.first == kv.first) {
        e.second = kv.second;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  o.env = std::move(env);
  if (o.cwd.empty()) o.cwd = work_;
  return o;
}

RunResult CliTest::kez(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {"kez"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(kezBinary(), argv, withDefaults(opts));
}

// An empty name gets the link "_". lstat sees the link itself, so one made earlier in the test is
// used again.
std::string CliTest::linkTo(const std::string& name) {
  std::string link = bin_ + "/" + (name.empty() ? "_" : name);
  struct stat st;
  if (lstat(link.c_str(), &st) != 0) symlink(kezBinary().c_str(), link.c_str());
  return link;
}

// Runs beside the test with its streams on /dev/null, apart from a stdoutFile. The set-up pipe is
// closed unread on return, and the pid, -1 when nothing was forked, is to be passed to waitExit.
pid_t CliTest::start(const std::vector<std::string>& args, const RunOptions& optsIn,
                     const std::string& linkName) {
  std::string path = linkName.empty() ? kezBinary() : linkTo(linkName);
  std::vector<std::string> argv = {linkName.empty() ? std::string("kez") : path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts = withDefaults(optsIn);
  adjustForSanitizer(path, argv, opts.env, opts.keepFilter);
  Spawned s;
  spawn(opts, execBody(path, argv, opts.env), false, s);
  return s.pid;
}

int CliTest::waitExit(pid_t pid) { return reap(pid); }

RunResult CliTest::linked(const std::string& name, const std::vector<std::string>& args,
                          const RunOptions& opts) {
  std::string link = linkTo(name);
  std::vector<std::string> argv = {link};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(link, argv, withDefaults(opts));
}

// The command runs twice in the same directory, so the second run sees what the first one changed.
// One that cannot be repeated with the same result belongs in kez() or linked().
RunResult CliTest::run(const std::string& name, const std::vector<std::string>& args,
                       const RunOptions& opts) {
  std::vector<std::string> full = {name};
  full.insert(full.end(), args.begin(), args.end());
  RunResult viaKez = kez(full, opts);
  RunResult viaLink = linked(name, args, opts);
  EXPECT_EQ(viaKez, viaLink) << "'kez " << name << "' and a link named " << name << " differ";
  return viaKez;
}

// args of each case must hold at least the applet's name. The case's input replaces any in opts,
// and the trace puts the case into the message of a failure.
void CliTest::checkCases(const std::vector<Case>& cases, const RunOptions& opts) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c);
    RunOptions o = opts;
    o.in = c.in;
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    RunResult r = run(c.args.at(0), rest, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

RunResult CliTest::runIn(const std::string& name, const std::vector<std::string>& args,
                         std::string in) {
  RunOptions o;
  o.in = std::move(in);
  return run(name, args, o);
}

}  // namespace kez::test
