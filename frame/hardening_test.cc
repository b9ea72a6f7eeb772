#include "frame/hardening.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "frame/seccomp_amd64.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

TEST(Hardening, MeasuresByProfile) {
  struct Row {
    AppletProfile profile;
    bool option;
    pid_t pid;
    HardeningProfile want;
  };
  const HardeningProfile neither{false, false}, nnp{true, false}, both{true, true};
  using P = AppletProfile;
  const Row rows[] = {
      // Program starters: neither, whatever the option or the process number.
      {P::kStarter, true, 100, neither},
      {P::kStarter, false, 100, neither},
      {P::kStarter, true, 1, neither},
      // init: unrestricted only as process 1.
      {P::kInit, true, 1, neither},
      {P::kInit, false, 1, neither},
      {P::kInit, true, 2, nnp},
      // Network clients and kernel fronts: no-new-privileges alone.
      {P::kUnfiltered, true, 100, nnp},
      {P::kUnfiltered, false, 100, nnp},
      {P::kUnfiltered, true, 1, nnp},
      // Everything else: both while the option is on.
      {P::kFiltered, true, 100, both},
      {P::kFiltered, false, 100, nnp},
      {P::kFiltered, true, 1, both},
  };
  for (const Row& r : rows) {
    HardeningProfile got = hardeningForProfile(r.profile, r.option, r.pid);
    EXPECT_EQ(got, r.want) << int(r.profile) << " option " << r.option << " pid " << r.pid;
  }
}

TEST(Hardening, FilterProgram) {
  // code, jt, jf, k
  const sockFilter want[] = {
      {0x20, 0, 0, 4},          {0x15, 1, 0, 0xC000003E}, {0x06, 0, 0, 0x80000000},
      {0x20, 0, 0, 0},          {0x54, 0, 0, 0x40000000}, {0x15, 1, 0, 0},
      {0x06, 0, 0, 0x80000000}, {0x20, 0, 0, 0},          {0x15, 0, 8, 41},
      {0x20, 0, 0, 16},         {0x15, 0, 5, 16},         {0x20, 0, 0, 32},
      {0x15, 2, 0, 0},          {0x15, 1, 0, 12},         {0x15, 0, 1, 4},
      {0x06, 0, 0, 0x7FFF0000}, {0x06, 0, 0, 0x80000000}, {0x20, 0, 0, 0},
      {0x15, 18, 0, 59},        {0x15, 17, 0, 322},       {0x15, 16, 0, 101},
      {0x15, 15, 0, 53},        {0x15, 14, 0, 42},        {0x15, 13, 0, 43},
      {0x15, 12, 0, 288},       {0x15, 11, 0, 50},        {0x15, 10, 0, 165},
      {0x15, 9, 0, 166},        {0x15, 8, 0, 155},        {0x15, 7, 0, 175},
      {0x15, 6, 0, 313},        {0x15, 5, 0, 176},        {0x15, 4, 0, 246},
      {0x15, 3, 0, 320},        {0x15, 2, 0, 310},        {0x15, 1, 0, 311},
      {0x06, 0, 0, 0x7FFF0000}, {0x06, 0, 0, 0x80000000},
  };
  auto got = seccompProgram();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, want[i].code) << "instruction " << i;
    EXPECT_EQ(got[i].jt, want[i].jt) << "instruction " << i;
    EXPECT_EQ(got[i].jf, want[i].jf) << "instruction " << i;
    EXPECT_EQ(got[i].k, want[i].k) << "instruction " << i;
  }
}

// Runs body in a forked child after applying profile; the child ends with
// body's result through a raw exit_group, so that no exit-time code of the
// runtime (a leak check in the sanitizer build) runs under the filter. Returns
// the exit status, or 128 + the signal that ended the child.
int inChild(const HardeningProfile& profile, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (applyHardeningProfile(profile)) syscall(SYS_exit_group, 99);
    syscall(SYS_exit_group, body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

constexpr int kKilled = 128 + SIGSYS;

TEST(Hardening, FilterKillsDeniedCallsAndForeignSockets) {
  const HardeningProfile both{true, true};
  auto openSocket = [](int domain, int type, int protocol) {
    return [=] {
      int fd = socket(domain, type, protocol);
      return fd >= 0 ? 0 : 10;
    };
  };
  struct Row {
    const char* what;
    std::function<int()> body;
    int want;
  };
  const Row rows[] = {
      {"netlink route", openSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE), 0},
      {"netlink netfilter", openSocket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER), 0},
      {"netlink sock_diag", openSocket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG), 0},
      {"netlink audit", openSocket(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT), kKilled},
      {"inet stream", openSocket(AF_INET, SOCK_STREAM, 0), kKilled},
      {"inet datagram", openSocket(AF_INET, SOCK_DGRAM, 0), kKilled},
      {"inet6", openSocket(AF_INET6, SOCK_DGRAM, 0), kKilled},
      {"unix", openSocket(AF_UNIX, SOCK_STREAM, 0), kKilled},
      {"socketpair",
       [] {
         int sv[2];
         return socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 ? 0 : 10;
       },
       kKilled},
      {"execve",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         char* envp[] = {nullptr};
         execve("/bin/true", argv, envp);
         return 10;
       },
       kKilled},
      {"ptrace", [] { return syscall(SYS_ptrace, 0 /*PTRACE_TRACEME*/, 0, 0, 0) == 0 ? 0 : 10; },
       kKilled},
      {"x32 numbering of getpid", [] { return syscall(39 | 0x40000000) >= 0 ? 0 : 10; }, kKilled},
      {"allowed calls",
       [] {
         int fd = open("/dev/null", O_RDONLY);
         struct timespec ts;
         bool ok =
             fd >= 0 && close(fd) == 0 && clock_gettime(CLOCK_MONOTONIC, &ts) == 0 && getpid() > 0;
         return ok ? 0 : 10;
       },
       0},
  };
  for (const Row& r : rows) EXPECT_EQ(inChild(both, r.body), r.want) << r.what;
  // Without the filter the same calls work: the deaths above are its doing.
  EXPECT_EQ(inChild({true, false}, openSocket(AF_INET, SOCK_STREAM, 0)), 0);
}

TEST(Hardening, FilterReachesThreadsThatExistAlready) {
  int status = inChild({false, false}, [] {
    int ready[2];
    if (pipe(ready) != 0) return 10;
    std::thread t([&] {
      char c;
      if (read(ready[0], &c, 1) != 1) return;
      (void)socket(AF_INET, SOCK_STREAM, 0);
      syscall(SYS_exit_group, 11);
    });
    if (applyHardeningProfile({true, true})) return 12;
    (void)!write(ready[1], "x", 1);
    t.join();
    return 13;
  });
  EXPECT_EQ(status, kKilled);
}

TEST(Hardening, ProfileStepsShowInTheProcess) {
  // What each profile leaves behind: no-new-privileges, the filter mode and
  // core dumps off, which every profile switches off.
  auto state = [] {
    struct rlimit rl {};
    getrlimit(RLIMIT_CORE, &rl);
    int nnp = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    int mode = prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
    int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    bool coreOff = rl.rlim_cur == 0 && rl.rlim_max == 0 && dumpable == 0;
    return nnp * 100 + mode * 10 + (coreOff ? 1 : 0);
  };
  EXPECT_EQ(inChild({false, false}, state), 1);
  EXPECT_EQ(inChild({true, false}, state), 101);
  EXPECT_EQ(inChild({true, true}, state), 121);
}

TEST(Hardening, RaisedPrivilegesAreSeen) {
  EXPECT_FALSE(startedWithRaisedPrivileges());
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take other real IDs";
  // A real ID other than the effective one, as a set-ID start leaves it.
  struct Row {
    const char* what;
    std::function<int()> become;
  };
  const Row rows[] = {
      {"real user", [] { return setresuid(4242, 0, 0); }},
      {"real group", [] { return setresgid(4242, 0, 0); }},
  };
  for (const Row& r : rows) {
    int status = inChild({false, false}, [&] {
      if (r.become() != 0) return 10;
      return startedWithRaisedPrivileges() ? 0 : 11;
    });
    EXPECT_EQ(status, 0) << r.what;
  }
}

TEST(Hardening, FatalMessage) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    syscall(SYS_exit_group, hardeningFatal("no_new_privs", Error::sys(EINVAL)));
  }
  close(p[1]);
  std::string err;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(err, "kez: cannot enable no_new_privs protection: invalid argument\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

// The dispatcher applies the profile before the applet runs: a running
// sleep shows it in /proc.
class HardenedApplet : public test::CliTest {};

struct ProcState {
  std::string noNewPrivs, seccomp, core;
};

ProcState readProcState(pid_t pid) {
  ProcState s;
  s.noNewPrivs = test::procStatusField(pid, "NoNewPrivs");
  s.seccomp = test::procStatusField(pid, "Seccomp");
  std::string line;
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  while (std::getline(limits, line)) {
    if (line.starts_with("Max core file size")) {
      std::istringstream in(line.substr(18));
      std::string soft, hard;
      in >> soft >> hard;
      s.core = soft + "/" + hard;
    }
  }
  return s;
}

CLI_TEST_F(HardenedApplet, RunningSleepShowsItsProfile) {
  struct Row {
    std::vector<std::string> args;
    std::string link;
    std::string noNewPrivs, seccomp;
  };
  const Row rows[] = {
      {{"sleep", "1000"}, "", "1", "2"},
      {{"1000"}, "sleep", "1", "2"},
      {{"--seccomp=off", "sleep", "1000"}, "", "1", "0"},
      {{"--no-seccomp", "1000"}, "sleep", "1", "0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args) + " link " + r.link);
    test::RunOptions o;
    o.keepFilter = true;  // the filter is what is looked at
    pid_t pid = start(r.args, o, r.link);
    ASSERT_GT(pid, 0);
    // Every step runs before the applet: once sleep has begun its pause, all
    // have shown, and a step too many would have shown too.
    EXPECT_TRUE(test::waitForBlockedIn(pid, SYS_clock_nanosleep));
    ProcState s = readProcState(pid);
    kill(pid, SIGKILL);  // our own child; its pause outlasts any test
    waitExit(pid);
    EXPECT_EQ(s.noNewPrivs, r.noNewPrivs);
    EXPECT_EQ(s.seccomp, r.seccomp);
    EXPECT_EQ(s.core, "0/0");
  }
}

}  // namespace
}  // namespace kez
