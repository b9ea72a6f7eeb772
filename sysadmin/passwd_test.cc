#include "sysadmin/passwd.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/accounts.h"
#include "sysadmin/account_database.h"
#include "sysadmin/sha_crypt.h"
#include "sysadmin/sysadmin_applets.h"
#include "tests/account_files.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/proc_stat.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Splits at every c, into copies that outlive s.
std::vector<std::string> fields(std::string_view s, char c) {
  std::vector<std::string_view> f = splitAccountFields(s, c);
  return {f.begin(), f.end()};
}

void skipWithoutRoot() { GTEST_SKIP() << "needs root to bind a fixture over /etc"; }

// The statuses with which a child that makes a set-ID copy tells a refused
// set-up step; whether status was one (the test is then skipped).
bool skipIfSetupRefused(int status) {
  if (status < 120 || status > 125) return false;
  [status] {
    GTEST_SKIP() << "the machine refused a step of making the set-ID copy (" << status << ")";
  }();
  return true;
}

// A capability set of this process ("CapEff", "CapBnd") from its status.
unsigned long long capabilitySet(std::string_view field) {
  return std::strtoull(test::procStatusField(0, field).c_str(), nullptr, 16);
}

// The account files of every run: /etc of the test's own mount namespace is
// dir()/etc, so nothing of the machine's /etc is read or written.
class PasswdTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    oldHash_ = shaCryptPassword(bytesOf("old"), "$6$rounds=1000$aliceSalt$").value;
    bobHash_ = shaCryptPassword(bytesOf("bobpw"), "$5$rounds=1000$bobSalt$").value;
    makeDir("etc");
    writeFile("etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "# people\n\n"
              "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
              "bob:x:1001:1001::/home/bob:/bin/sh\n"
              "legacy:" +
                  oldHash_ + ":1002:1002::/home/legacy:\n");
    shadow_ = "root:!:19000:0:99999:7:::\n# kept\nalice:" + oldHash_ +
              ":19000:1:99999:7:3:40000:\nbob:" + bobHash_ + ":19000:0:99999:7:::";
    writeFile("etc/shadow", shadow_, 0640);
    writeFile("etc/group", "root:x:0:\n");
  }

  // kez passwd ARGS with /etc bound to dir()/etc, as root or as bob (1001).
  std::optional<test::RunResult> passwd(const std::vector<std::string>& args, const std::string& in,
                                        bool asBob = false) {
    if (geteuid() != 0) {
      skipWithoutRoot();
      return std::nullopt;
    }
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.push_back("passwd");
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string etc = path("etc");
    const std::string bin = test::kezBinary();
    test::RunOptions opts = withDefaults({});
    opts.in = in;
    return test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          if (int refused = test::bindOverEtc(etc)) return refused;
          if (asBob && (setgroups(0, nullptr) != 0 || setresgid(1001, 1001, 1001) != 0 ||
                        setresuid(1001, 1001, 1001) != 0))
            return 121;
          std::vector<char*> p;
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          execv(bin.c_str(), p.data());
          return 122;
        },
        opts);
  }

  std::string oldHash_, bobHash_, shadow_;
};

// An ordinary user's passwd as it is installed: a copy of kez with a set-ID
// bit. Each run makes it in a tmpfs of its own mount namespace, where no other
// process can reach it and no nosuid mount of the machine stands in its way,
// with links named after applets beside it, and starts it as bob (1001).
class SetIdPasswdTest : public PasswdTest {
 protected:
  void SetUp() override {
    PasswdTest::SetUp();
    // Without these the set-up would fail where the machine merely does not
    // allow the test: skipped, with the reason.
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to make a set-user-ID copy and start it as another user";
    struct Power {
      int cap;
      const char* name;
    };
    const unsigned long long effective = capabilitySet("CapEff");
    for (const Power& p : {Power{CAP_SYS_ADMIN, "CAP_SYS_ADMIN (mounts)"},
                           Power{CAP_CHOWN, "CAP_CHOWN (the shadow file's group)"},
                           Power{CAP_SETUID, "CAP_SETUID (starting it as bob)"},
                           Power{CAP_SETGID, "CAP_SETGID (starting it as bob)"}}) {
      if (!((effective >> p.cap) & 1)) GTEST_SKIP() << "root here lacks " << p.name;
    }
    makeDir("bin");
  }

  // In the child, as root: binds the fixture's /etc, makes the copy with
  // mode (owned by root) and its links, and drops to bob. 0, or the status
  // the child ends with when a step fails.
  int prepare(unsigned mode) const {
    const std::string bin = path("bin"), etc = path("etc");
    if (int refused = test::bindOverEtc(etc)) return refused;
    if (mount("tmpfs", bin.c_str(), "tmpfs", 0, "mode=0755") != 0) return 123;
    int from = open(test::kezBinary().c_str(), O_RDONLY | O_CLOEXEC);
    int to = open((bin + "/kez").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (from < 0 || to < 0) return 124;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
      if (write(to, buf, static_cast<size_t>(n)) != n) return 124;
    }
    // The owner first: a change of owner clears the set-ID bits.
    if (n < 0 || fchown(to, 0, 0) != 0 || fchmod(to, mode) != 0) return 124;
    close(from);
    close(to);
    for (const char* link : {"passwd", "sh", "cat", "ls"}) {
      if (symlink("kez", (bin + "/" + link).c_str()) != 0) return 125;
    }
    if (setgroups(0, nullptr) != 0 || setresgid(1001, 1001, 1001) != 0 ||
        setresuid(1001, 1001, 1001) != 0)
      return 121;
    return 0;
  }

  // bob runs bin/PROGRAM ARGS (PROGRAM is kez or a link), the copy having mode.
  // In the child, as root: starts the 4755 copy as bob in a process of its
  // own, its standard input the pipe in[1] writes and its output the pipe
  // out[0] reads; the process ID, or -1.
  pid_t startPasswdAsBob(int in[2], int out[2]) const {
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
      close(in[1]);
      close(out[0]);
      if (int failed = prepare(04755)) _exit(failed);
      const std::string file = path("bin/passwd");
      execl(file.c_str(), file.c_str(), nullptr);
      _exit(122);
    }
    close(in[0]);
    close(out[1]);
    return pid;
  }

  // beforeExec runs as bob just before the start.
  std::optional<test::RunResult> setIdRun(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& in, unsigned mode = 04755,
                                          const std::function<int()>& beforeExec = {}) {
    if (geteuid() != 0) {
      skipWithoutRoot();
      return std::nullopt;
    }
    const std::string file = path("bin/" + program);
    std::vector<std::string> argv = {file};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunOptions opts = withDefaults({});
    opts.in = in;
    std::optional<test::RunResult> r = test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          if (int failed = prepare(mode)) return failed;
          if (beforeExec) {
            if (int failed = beforeExec()) return failed;
          }
          std::vector<char*> p;
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          execv(file.c_str(), p.data());
          return 122;
        },
        opts);
    if (r && skipIfSetupRefused(r->status)) return std::nullopt;
    return r;
  }
};

NAMESPACE_TEST_F(SetIdPasswdTest, EveryOtherStartIsRefused) {
  struct Row {
    std::string program;
    std::vector<std::string> args;
    unsigned mode;
    std::string refused;
  };
  const Row rows[] = {
      {"sh", {"-c", "cat /etc/shadow"}, 04755, "\"sh\""},
      {"cat", {"/etc/shadow"}, 04755, "\"cat\""},
      {"ls", {"/root"}, 04755, "\"ls\""},
      {"kez", {"cat", "/etc/shadow"}, 04755, "\"cat\""},
      {"kez", {"sh"}, 04755, "\"sh\""},
      {"kez", {"--seccomp=off", "passwd"}, 04755, "\"--seccomp=off\""},
      {"passwd", {"--no-seccomp"}, 04755, "\"--no-seccomp\""},
      {"kez", {"--list"}, 04755, "\"--list\""},
      {"kez", {"help", "passwd"}, 04755, "\"help\""},
      {"kez", {}, 04755, "\"kez\""},
      // Set-group-ID alone is refused the same way.
      {"cat", {"/etc/shadow"}, 02755, "\"cat\""},
      {"kez", {"--no-seccomp", "sh"}, 02755, "\"--no-seccomp\""},
  };
  for (const Row& r : rows) {
    std::optional<test::RunResult> got = setIdRun(r.program, r.args, "", r.mode);
    if (!got) return;
    const std::string err =
        "kez: only passwd may run set-user-ID or set-group-ID (refusing " + r.refused + ")\n";
    EXPECT_EQ(*got, (test::RunResult{"", err, 1}))
        << r.program << " " << ::testing::PrintToString(r.args) << " mode " << std::oct << r.mode;
  }
  EXPECT_EQ(readFile("etc/shadow"), shadow_);
}

NAMESPACE_TEST_F(SetIdPasswdTest, BobChangesHisOwnPasswordOnly) {
  // Only root may read the shadow file: bob gets there through the copy.
  ASSERT_EQ(chown(path("etc/shadow").c_str(), 0, 42), 0);
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
  };
  const Row refusals[] = {
      {"passwd", {"alice"}, "", "", "passwd: permission denied\n", 1},
      {"kez",
       {"passwd"},
       "wrong\nn\nn\n",
       "Current password: ",
       "passwd: authentication failure\n",
       1},
      {"passwd", {"--help"}, "", std::string(kPasswdHelp) + "\n", "", 0},
  };
  for (const Row& r : refusals) {
    std::optional<test::RunResult> got = setIdRun(r.program, r.args, r.in);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{r.out, r.err, r.status}))
        << r.program << " " << ::testing::PrintToString(r.args);
  }
  EXPECT_EQ(readFile("etc/shadow"), shadow_);

  const std::string changed =
      "Current password: New password: Retype new password: "
      "Password changed.\n";
  const Row changes[] = {
      {"passwd", {}, "bobpw\nfirst\nfirst\n", changed, "", 0},
      {"kez", {"passwd", "bob"}, "first\nsecond\nsecond\n", changed, "", 0},
  };
  for (const Row& r : changes) {
    std::optional<test::RunResult> got = setIdRun(r.program, r.args, r.in);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{r.out, r.err, r.status}))
        << r.program << " " << ::testing::PrintToString(r.args);
  }
  std::vector<std::string> lines = fields(readFile("etc/shadow"), '\n');
  std::vector<std::string> want = fields(shadow_, '\n');
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  std::vector<std::string> f = fields(lines.back(), ':');
  ASSERT_EQ(f.size(), 9u) << lines.back();
  EXPECT_EQ(f[0], "bob");
  Result<bool> ok = verifyLoginPassword(bytesOf("second"), f[1]);
  EXPECT_TRUE(ok.ok() && ok.value) << f[1];
  struct stat st = info("etc/shadow");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

NAMESPACE_TEST_F(SetIdPasswdTest, PasswdKeepsItsHardening) {
  if (geteuid() != 0) return skipWithoutRoot();
  // While passwd waits for the current password, its process shows
  // no-new-privileges, the filter and no core dumps; the child reads that
  // as root and reports it on its standard output.
  test::RunOptions opts = withDefaults({});
  std::optional<test::RunResult> r = test::inNamespaces(
      CLONE_NEWNS,
      [&]() -> int {
        int in[2], out[2];
        const pid_t pid = startPasswdAsBob(in, out);
        if (pid < 0) return 126;
        std::string shown;
        char buf[256];
        ssize_t n;
        while (shown.find("Current password: ") == std::string::npos &&
               (n = read(out[0], buf, sizeof buf)) > 0)
          shown.append(buf, static_cast<size_t>(n));
        std::string report;
        if (shown.find("Current password: ") != std::string::npos) {
          const std::string proc = "/proc/" + std::to_string(pid);
          for (const char* field : {"NoNewPrivs", "Seccomp"})
            report += std::string(field) + ": " + test::procStatusField(pid, field) + "\n";
          std::string line;
          std::istringstream limits(test::readProcFile(proc + "/limits"));
          while (std::getline(limits, line)) {
            if (line.starts_with("Max core file size")) {
              std::istringstream words(line.substr(18));
              std::string soft, hard;
              words >> soft >> hard;
              report += "core: " + soft + "/" + hard + "\n";
            }
          }
        }
        close(in[1]);  // passwd now meets the end of its input
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st)) return 127;
        if (WEXITSTATUS(st) >= 120) return WEXITSTATUS(st);
        (void)!write(1, report.data(), report.size());
        return 0;
      },
      opts);
  if (!r || skipIfSetupRefused(r->status)) return;
  EXPECT_EQ(*r, (test::RunResult{"NoNewPrivs: 1\nSeccomp: 2\ncore: 0/0\n",
                                 "passwd: unexpected end of input\n", 0}));
}

// The user and system clock ticks process pid has used, from its stat
// record; -1 once it has ended (or cannot be read).
long processorTicks(pid_t pid) {
  std::optional<test::ProcStat> st = test::procStat(pid);
  if (!st || (st->state != 'R' && st->state != 'S' && st->state != 'D')) return -1;
  return static_cast<long>(st->utime + st->stime);
}

// What a user may do to their own set-user-ID passwd while it writes the
// shadow file: lower its file-size or CPU-time limit first, or kill it at
// any moment. /etc then holds the account files, old or wholly new, and
// nothing else.
class SetIdPasswdEndsTest : public SetIdPasswdTest {
 protected:
  // The names in etc/, sorted.
  std::vector<std::string> etcNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path("etc")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every line but bob's as before, and bob's hash one of the passwords
  // given; the password it takes.
  std::string bobsPassword(const std::vector<std::string>& candidates) const {
    std::vector<std::string> lines = fields(readFile("etc/shadow"), '\n');
    std::vector<std::string> want = fields(shadow_, '\n');
    EXPECT_EQ(lines.size(), want.size());
    if (lines.size() != want.size()) return "";
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    std::vector<std::string> f = fields(lines.back(), ':');
    if (f.size() < 2 || f[0] != "bob") return "";
    for (const std::string& c : candidates) {
      Result<bool> ok = verifyLoginPassword(bytesOf(c), f[1]);
      if (ok.ok() && ok.value) return c;
    }
    return "";
  }

  const std::vector<std::string> kAccountFiles = {".pwd.lock", "group", "passwd", "shadow"};
};

// Whether this machine lets root raise a hard resource limit (the
// capability may be missing from every process's bounding set).
bool rootMayRaiseHardLimits() { return (capabilitySet("CapBnd") >> CAP_SYS_RESOURCE) & 1; }

NAMESPACE_TEST_F(SetIdPasswdEndsTest, ItsCallersLimitsEndNoWrite) {
  ASSERT_EQ(chown(path("etc/shadow").c_str(), 0, 42), 0);
  // Where the limits can be lifted the change goes through; where they
  // cannot, a file too large is a failed write, said as one.
  const bool lifted = rootMayRaiseHardLimits();
  const std::string asked = "Current password: New password: Retype new password: ";
  const test::RunResult changed{asked + "Password changed.\n", "", 0};
  const test::RunResult tooLarge{
      asked, "passwd: update /etc/shadow: write /etc/shadow: file too large\n", 1};
  struct Row {
    int resource;
    rlim_t limit;
  };
  const rlim_t size = shadow_.size();
  const Row rows[] = {
      {RLIMIT_FSIZE, 0},
      {RLIMIT_FSIZE, 1},
      {RLIMIT_FSIZE, size - 1},
      {RLIMIT_CPU, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.resource) + " " + std::to_string(r.limit));
    writeFile("etc/shadow", shadow_, 0640);
    ASSERT_EQ(chown(path("etc/shadow").c_str(), 0, 42), 0);
    std::optional<test::RunResult> got =
        setIdRun("passwd", {}, "bobpw\nnew\nnew\n", 04755, [&]() -> int {
          struct rlimit low {
            r.limit, r.limit
          };
          return setrlimit(r.resource, &low) == 0 ? 0 : 125;
        });
    if (!got) return;
    if (lifted || got->status == 0) {
      EXPECT_EQ(*got, changed);
      EXPECT_EQ(bobsPassword({"new"}), "new");
    } else if (r.resource == RLIMIT_FSIZE) {
      EXPECT_EQ(*got, tooLarge);
      EXPECT_EQ(bobsPassword({"bobpw"}), "bobpw");
    } else {
      // A hard CPU-time limit that stays ends the run by SIGKILL, wherever
      // it is.
      EXPECT_EQ(got->status, 128 + SIGKILL) << *got;
      EXPECT_NE(bobsPassword({"bobpw", "new"}), "");
    }
    EXPECT_EQ(etcNames(), kAccountFiles);
    struct stat st = info("etc/shadow");
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 42u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// What a run stopped between naming its new shadow file and renaming it, then
// killed, leaves beside the account files, the next run removes: however
// often a user does it, such copies never pile up in /etc.
NAMESPACE_TEST_F(SetIdPasswdEndsTest, TheNextRunRemovesWhatAKilledOneLeft) {
  writeFile("etc/.kez-passwd-0123456789", shadow_, 0640);
  writeFile("etc/.kez-passwd-9876543210", shadow_, 0640);
  std::optional<test::RunResult> got = setIdRun("passwd", {}, "bobpw\nnew\nnew\n");
  if (!got) return;
  EXPECT_EQ(got->status, 0) << *got;
  EXPECT_EQ(bobsPassword({"new"}), "new");
  EXPECT_EQ(etcNames(), kAccountFiles);
}

NAMESPACE_TEST_F(SetIdPasswdEndsTest, KilledAnywhereItLeavesOnlyTheAccountFiles) {
  if (geteuid() != 0) return skipWithoutRoot();
  // Each round starts the copy as bob with all its answers given, and once
  // it asks for the last one kills it when it has used a random part of the
  // processor time a whole run took (read from its own accounting, so the
  // point is one of its progress however busy the machine); the first
  // round is not killed and sets that time.
  // The seed is printed with every failure; KEZ_TEST_SEED=N replays it (the
  // kill points are then the same parts of the whole run's time).
  constexpr int kRounds = 16;
  const char* given = getenv("KEZ_TEST_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("KEZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  long wholeTicks = 0;
  int killedBeforeTheEnd = 0;
  for (int round = 0; round <= kRounds; ++round) {
    // The point in thousandths of the whole run's time, so that a replay
    // draws the same points on a machine of another speed.
    const long thousandths = round == 0 ? -1 : std::uniform_int_distribution<long>(0, 1000)(random);
    const long atTicks = round == 0 ? -1 : wholeTicks * thousandths / 1000;
    SCOPED_TRACE("round " + std::to_string(round) + ": killed at " + std::to_string(thousandths) +
                 "/1000 of the run, " + std::to_string(atTicks) + " of " +
                 std::to_string(wholeTicks) + " clock ticks");
    test::RunOptions opts = withDefaults({});
    std::optional<test::RunResult> r = test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          int in[2], out[2];
          const pid_t pid = startPasswdAsBob(in, out);
          if (pid < 0) return 126;
          const std::string answers = "bobpw\nnew\nnew\n";
          if (write(in[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
            return 126;
          std::string shown;
          char buf[256];
          ssize_t n;
          while (shown.find("Retype new password: ") == std::string::npos &&
                 (n = read(out[0], buf, sizeof buf)) > 0)
            shown.append(buf, static_cast<size_t>(n));
          if (atTicks >= 0) {
            // Until it has run that long, or has ended.
            while (true) {
              long ticks = processorTicks(pid);
              if (ticks < 0 || ticks >= atTicks) break;
              sched_yield();
            }
            kill(pid, SIGKILL);
          }
          int st = 0;
          struct rusage used {};
          wait4(pid, &st, 0, &used);
          if (WIFEXITED(st) && WEXITSTATUS(st) >= 120) return WEXITSTATUS(st);
          const long tick = 1000000 / sysconf(_SC_CLK_TCK);
          const long micros = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000 +
                              used.ru_utime.tv_usec + used.ru_stime.tv_usec;
          const std::string report =
              std::to_string(micros / tick) + (WIFSIGNALED(st) ? " killed" : " ended");
          (void)!write(1, report.data(), report.size());
          return 0;
        },
        opts);
    if (!r || skipIfSetupRefused(r->status)) return;
    ASSERT_EQ(r->status, 0) << *r;
    if (round == 0) {
      ASSERT_TRUE(r->out.ends_with(" ended")) << *r;
      wholeTicks = std::stol(r->out);
    } else if (r->out.ends_with(" killed")) {
      ++killedBeforeTheEnd;
    }
    const std::string now = bobsPassword({"bobpw", "new"});
    EXPECT_NE(now, "");
    EXPECT_EQ(etcNames(), kAccountFiles);
    if (now != "bobpw") writeFile("etc/shadow", shadow_, 0640);
  }
  // Most kills land before the run's end.
  EXPECT_GT(killedBeforeTheEnd, 0);
}

TEST(PasswdUnits, Arguments) {
  struct Row {
    std::vector<std::string> args;
    std::string name, error;
  };
  const Row rows[] = {
      {{}, "", ""},
      {{"alice"}, "alice", ""},
      {{"--", "alice"}, "alice", ""},
      {{"--"}, "", ""},
      {{"--", "--"}, "", "invalid user name"},
      {{"a", "b"}, "", "extra operand \"b\""},
      {{"--", "a", "b"}, "", "extra operand \"b\""},
      {{"-h"}, "", "invalid user name"},
      {{""}, "", "invalid user name"},
      {{"a:b"}, "", "invalid user name"},
      {{"a\r"}, "", "invalid user name"},
      {{"a\nb"}, "", "invalid user name"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = parsePasswdArgs(r.args);
    EXPECT_EQ(got.err.str(), r.error) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got.value, r.name) << ::testing::PrintToString(r.args);
  }
  EXPECT_TRUE(constantTimeBytesEqual(bytesOf("abc"), bytesOf("abc")));
  EXPECT_FALSE(constantTimeBytesEqual(bytesOf("abc"), bytesOf("abd")));
  EXPECT_FALSE(constantTimeBytesEqual(bytesOf("abc"), bytesOf("ab")));
  EXPECT_TRUE(constantTimeBytesEqual(bytesOf(""), bytesOf("")));
}

TEST(PasswdUnits, LineUpdater) {
  const time_t now = 86400 * 20000 + 5;
  struct Row {
    std::string content, name;
    bool shadow;
    std::string want, error;
  };
  const Row rows[] = {
      {"a:old:1:2:3:4:5:6:\n", "a", true, "a:H:20000:2:3:4:5:6:\n", ""},
      {"a:old", "a", true, "a:H:20000", ""},
      {"a", "a", true, "", "no entry for a"},
      {"#c\n\nb:x\na:old:1\n", "a", true, "#c\n\nb:x\na:H:20000\n", ""},
      {"a:1:2:3:4:5:6:7:8:9\n", "a", true, "", "invalid shadow entry for a"},
      {"a:x:1:1:c:/h:/s\n", "a", false, "a:H:1:1:c:/h:/s\n", ""},
      {"a:x:1:1:c:/h\n", "a", false, "", "invalid passwd entry for a"},
      {"a:x\na:y\n", "a", true, "", "duplicate entry for a"},
      {"b:x\r\na:x\n", "a", true, "", "invalid carriage return in database"},
      {"a:x\nb:x\r", "a", true, "", "invalid carriage return in database"},
      {"", "a", true, "", "no entry for a"},
      {"ab:x\n", "a", true, "", "no entry for a"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = updatedPasswordDatabase(r.content, r.name, "H", r.shadow, now);
    EXPECT_EQ(got.err.str(), r.error) << r.content;
    EXPECT_EQ(got.value, r.want) << r.content;
  }
}

NAMESPACE_TEST_F(PasswdTest, RootChangesAlice) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("etc/shadow").c_str(), 0, 42), 0);
  }
  std::optional<test::RunResult> r = passwd({"alice"}, "pw1\npw1\n");
  if (!r) return;
  EXPECT_EQ(r->out, "New password: Retype new password: Password changed.\n") << *r;
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->status, 0);
  const long today = static_cast<long>(time(nullptr) / 86400);
  std::vector<std::string> lines = fields(readFile("etc/shadow"), '\n');
  std::vector<std::string> want = fields(shadow_, '\n');
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(lines[i], want[i]);
      continue;
    }
    std::vector<std::string> f = fields(lines[i], ':');
    ASSERT_EQ(f.size(), 9u) << lines[i];
    EXPECT_EQ(f[1].size(), 120u) << f[1];
    EXPECT_TRUE(f[1].starts_with("$6$rounds=100000$")) << f[1];
    Result<bool> ok = verifyLoginPassword(bytesOf("pw1"), f[1]);
    EXPECT_TRUE(ok.ok() && ok.value) << f[1];
    // The day may turn between the run and this check.
    EXPECT_TRUE(f[2] == std::to_string(today) || f[2] == std::to_string(today - 1)) << f[2];
    EXPECT_EQ(lines[i].substr(lines[i].find(':', f[0].size() + f[1].size() + 2)),
              ":1:99999:7:3:40000:");
  }
  struct stat st = info("etc/shadow");
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

NAMESPACE_TEST_F(PasswdTest, RefusalsLeaveTheFilesAlone) {
  struct Row {
    std::vector<std::string> args;
    std::string in, out, err;
  };
  const std::string tooLong = std::string(1025, 'a') + "\n";
  const Row rows[] = {
      {{"alice"},
       "a\nb\n",
       "New password: Retype new password: ",
       "passwd: passwords do not match\n"},
      {{"alice"}, "\n", "New password: ", "passwd: empty passwords are not allowed\n"},
      {{"alice"},
       "abc\n",
       "New password: Retype new password: ",
       "passwd: unexpected end of input\n"},
      {{"alice"}, "", "New password: ", "passwd: unexpected end of input\n"},
      {{"alice"}, tooLong, "New password: ", "passwd: input line is too long\n"},
      {{"alice"},
       "pw\n" + tooLong,
       "New password: Retype new password: ",
       "passwd: input line is too long\n"},
      {{"a", "b"}, "", "", "passwd: extra operand \"b\"\n"},
      {{"-h"}, "", "", "passwd: invalid user name\n"},
      {{"nosuch"}, "", "", "passwd: unknown user \"nosuch\"\n"},
  };
  for (const Row& r : rows) {
    std::optional<test::RunResult> got = passwd(r.args, r.in);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{r.out, r.err, 1})) << ::testing::PrintToString(r.args);
    EXPECT_EQ(readFile("etc/shadow"), shadow_);
  }
  EXPECT_FALSE(exists("etc/.pwd.lock"));  // nothing got as far as the update
}

NAMESPACE_TEST_F(PasswdTest, UpdateRules) {
  const std::string passwdFile = readFile("etc/passwd");
  struct Row {
    std::string name, shadow, err;
    std::string wantPrefix;  // of the changed shadow file
  };
  const Row rows[] = {
      {"alice", "root:!:1::::::\r\nalice:old:1::::::\n",
       "passwd: update /etc/shadow: invalid carriage return in database\n", ""},
      {"alice", "alice:1:2:3:4:5:6:7:8:9\n",
       "passwd: update /etc/shadow: invalid shadow entry for alice\n", ""},
      {"alice", "root:!:1::::::\n", "passwd: update /etc/shadow: no entry for alice\n", ""},
      {"alice", "#c\n\nalice:oldhash", "", "#c\n\nalice:$6$rounds=100000$"},
  };
  for (const Row& r : rows) {
    writeFile("etc/shadow", r.shadow, 0600);
    std::optional<test::RunResult> got = passwd({r.name}, "n\nn\n");
    if (!got) return;
    EXPECT_EQ(got->err, r.err) << r.shadow;
    EXPECT_EQ(got->status, r.err.empty() ? 0 : 1) << r.shadow;
    std::string now = readFile("etc/shadow");
    if (r.err.empty()) {
      EXPECT_TRUE(now.starts_with(r.wantPrefix)) << now;
      std::vector<std::string> f = fields(now.substr(now.rfind('\n') + 1), ':');
      ASSERT_EQ(f.size(), 3u) << now;
      EXPECT_EQ(f[2], std::to_string(time(nullptr) / 86400));
    } else {
      EXPECT_EQ(now, r.shadow);
    }
  }
  EXPECT_EQ(readFile("etc/passwd"), passwdFile);

  // A legacy account's hash lives in passwd: only its field 2 changes there.
  const std::string shadowBefore = readFile("etc/shadow");
  std::optional<test::RunResult> got = passwd({"legacy"}, "n\nn\n");
  if (!got) return;
  EXPECT_EQ(got->status, 0) << *got;
  std::string after = readFile("etc/passwd");
  size_t at = after.find("legacy:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(after.substr(0, at), passwdFile.substr(0, at));
  std::vector<std::string> f = fields(after.substr(at), ':');
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[6], "\n");
  EXPECT_TRUE(verifyLoginPassword(bytesOf("n"), f[1]).value);
  EXPECT_EQ(after.substr(at + 7 + f[1].size()), ":1002:1002::/home/legacy:\n");
  EXPECT_EQ(readFile("etc/shadow"), shadowBefore);

  // The look-up follows a linked passwd; the update never writes through it.
  writeFile("passwd.real", after);
  ASSERT_EQ(unlink(path("etc/passwd").c_str()), 0);
  ASSERT_EQ(symlink(path("passwd.real").c_str(), path("etc/passwd").c_str()), 0);
  got = passwd({"legacy"}, "n\nn\n");
  if (!got) return;
  EXPECT_EQ(*got, (test::RunResult{
                      "New password: Retype new password: ",
                      "passwd: update /etc/passwd: too many levels of symbolic links\n", 1}));
  EXPECT_EQ(readFile("passwd.real"), after);
  EXPECT_EQ(linkText("etc/passwd"), path("passwd.real"));
}

NAMESPACE_TEST_F(PasswdTest, OrdinaryUser) {
  struct Row {
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
  };
  const Row rows[] = {
      {{"alice"}, "", "", "passwd: permission denied\n", 1},
      {{}, "wrong\n", "Current password: ", "passwd: authentication failure\n", 1},
      {{"bob"}, "", "Current password: ", "passwd: unexpected end of input\n", 1},
      {{"bob"},
       "bobpw\nnew\nother\n",
       "Current password: New password: Retype new password: ",
       "passwd: passwords do not match\n",
       1},
  };
  ASSERT_EQ(chmod(path("etc/shadow").c_str(), 0644), 0);
  for (const Row& r : rows) {
    std::optional<test::RunResult> got = passwd(r.args, r.in, true);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{r.out, r.err, r.status})) << ::testing::PrintToString(r.args);
  }
  // With a shadow file only root may read, bob cannot even check his
  // password.
  ASSERT_EQ(chmod(path("etc/shadow").c_str(), 0600), 0);
  ASSERT_EQ(chown(path("etc/shadow").c_str(), 0, 0), 0);
  std::optional<test::RunResult> got = passwd({}, "", true);
  if (!got) return;
  EXPECT_EQ(*got, (test::RunResult{
                      "", "passwd: read /etc/shadow: open /etc/shadow: permission denied\n", 1}));
}

NAMESPACE_TEST_F(PasswdTest, BusyLock) {
  int fd = open(path("etc/.pwd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::optional<test::RunResult> got = passwd({"alice"}, "n\nn\n");
  close(fd);
  if (!got) return;
  EXPECT_EQ(got->err, "passwd: update /etc/shadow: password database is busy\n");
  EXPECT_EQ(got->status, 1);
  EXPECT_EQ(readFile("etc/shadow"), shadow_);
}

}  // namespace
}  // namespace kez
