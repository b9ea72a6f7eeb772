#include "sysadmin/login.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sysadmin/sha_crypt.h"
#include "tests/account_files.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/proc_stat.h"
#include "tests/pseudo_terminal.h"
#include "tests/test_kind.h"
#include "tests/user_process.h"

namespace kez {
namespace {

using test::kAliceHash;
const char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";
const char kRootPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

void skipWithoutRoot() { GTEST_SKIP() << "needs root to bind a fixture over /etc and change ids"; }

// A fixture /etc in the test's directory; login runs in its own mount and
// UTS namespaces with that directory bound over /etc and the host name box.
class LoginTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Prints what the session got: groups, directory, mask, environment.
    writeFile("show", "#!/bin/sh\n/usr/bin/id -G\npwd\numask\n", 0755);
    // The sessions print their environment; carol, with alice's password,
    // has groups of her own and a home that is not there.
    test::AccountFiles accounts = test::aliceAccounts("/usr/bin/env");
    accounts.passwd += "carol:x:1001:1000::/nonexistent:" + path("show") + "\n";
    accounts.shadow += std::string("carol:") + kAliceHash + "\n";
    accounts.group += "audio:x:29:alice,carol\nstaff:x:50:carol,alice,carol\n";
    ASSERT_TRUE(test::writeAccountFiles(path("etc"), accounts));
  }

  // In the child of inNamespaces: the fixture's /etc bound over /etc, the
  // host name box, the terminal slave the controlling terminal of a new
  // session and descriptors 0 to 2, no core files; then kez runs with argv
  // (argv[0] its name). The status of the step that failed. asJob: kez runs
  // as a job control shell runs a job, in a child that leads a process
  // group of its own, the terminal's foreground group, while this process
  // leads the session, waits and ends with the job's status. user: the user
  // and group id kez runs with (0: root).
  int execOnTerminal(int slave, const std::vector<std::string>& argv, bool asJob = false,
                     uid_t user = 0) const {
    const std::string etc = path("etc");
    if (int refused = test::bindOverEtc(etc)) return refused;
    if (sethostname("box", 3) != 0) return 121;
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return 122;
    for (int fd = 0; fd < 3; ++fd) {
      if (dup2(slave, fd) != fd) return 123;
    }
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                      setresuid(user, user, user) != 0))
      return 124;
    if (asJob) {
      int go[2];
      if (pipe(go) != 0) return 125;
      pid_t job = fork();
      if (job < 0) return 126;
      if (job == 0) {
        char c;
        close(go[1]);
        if (setpgid(0, 0) != 0 || read(go[0], &c, 1) != 1) _exit(126);
        close(go[0]);
      } else {
        // The shell hands its terminal's foreground to the job.
        close(go[0]);
        signal(SIGTTOU, SIG_IGN);
        if (setpgid(job, job) != 0 && errno != EACCES) return 127;
        if (tcsetpgrp(0, job) != 0) return 127;
        (void)!write(go[1], "g", 1);
        close(go[1]);
        int st = 0;
        while (waitpid(job, &st, 0) < 0) {
          if (errno != EINTR) return 127;
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    std::vector<char*> p;
    for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
    p.push_back(nullptr);
    execv(test::kezBinary().c_str(), p.data());
    return 124;
  }

  // kez login ARGS as root inside the namespaces, with stdinFd (when >= 0)
  // as standard input instead of opts.in.
  std::optional<test::RunResult> login(const std::vector<std::string>& args, test::RunOptions opts,
                                       int stdinFd = -1) {
    if (geteuid() != 0) {
      skipWithoutRoot();
      return std::nullopt;
    }
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.push_back("login");
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string etc = path("etc");
    const std::string bin = test::kezBinary();
    std::vector<std::string> env;
    for (const auto& [k, v] : withDefaults(opts).env) env.push_back(k + "=" + v);
    return test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS,
        [&]() -> int {
          if (int refused = test::bindOverEtc(etc)) return refused;
          if (sethostname("box", 3) != 0) return 121;
          if (stdinFd >= 0 && dup2(stdinFd, 0) != 0) return 122;
          std::vector<char*> p;
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          std::vector<char*> e;
          for (const std::string& v : env) e.push_back(const_cast<char*>(v.c_str()));
          e.push_back(nullptr);
          execve(bin.c_str(), p.data(), e.data());
          return 123;
        },
        withDefaults(opts));
  }
};

TEST(LoginUnits, Arguments) {
  struct Row {
    std::vector<std::string> args;
    std::string name, error;
  };
  const Row rows[] = {
      {{}, "", ""},
      {{""}, "", ""},
      {{"--"}, "", ""},
      {{"--", "alice"}, "alice", ""},
      {{"--", "--"}, "", "invalid user name"},
      {{"a", "b"}, "", "extra operand \"b\""},
      {{"-f"}, "", "invalid user name"},
      {{"a:b"}, "", "invalid user name"},
      {{"a\rb"}, "", "invalid user name"},
      {{"a\n"}, "", "invalid user name"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = parseLoginArgs(r.args);
    EXPECT_EQ(got.err.str(), r.error) << ::testing::PrintToString(r.args);
    EXPECT_EQ(got.value, r.name) << ::testing::PrintToString(r.args);
  }
}

// The decoy costs what a hash passwd makes costs.
TEST(LoginUnits, DecoyIsAPasswdStrengthHash) {
  std::string_view decoy = kLoginDecoyHash;
  EXPECT_EQ(decoy.size(), 120u);
  Result<ShaCryptSetting> s = parseShaCryptSetting(decoy);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value.id, '6');
  EXPECT_EQ(s.value.rounds, 100000u);
  EXPECT_EQ(s.value.salt.size(), 16u);
  Result<bool> ok = verifyLoginPassword(bytesOf(""), decoy);
  EXPECT_TRUE(ok.ok() && !ok.value);
}

class LoginFiles : public test::CliTest {};

NAMESPACE_TEST_F(LoginFiles, Authentication) {
  const time_t now = 86400 * 20000 + 500;
  const std::string secret1000 = shaCryptPassword(bytesOf("secret"), "$6$rounds=1000$abc$").value;
  std::string secret500 = secret1000;
  secret500.replace(secret500.find("1000"), 4, "500");
  writeFile("passwd",
            "# comment\n\nbroken:x:1\n"
            "alice:x:1000:1000::/home/alice:\n"
            "legacy:" +
                secret1000 +
                ":1002:1002::/:/bin/sh\n"
                "low:" +
                secret500 +
                ":1003:1003::/:/bin/sh\n"
                "today:x:1:1::/:/bin/sh\ntomorrow:x:1:1::/:/bin/sh\nzero:x:1:1::/:/bin/sh\n"
                "empty:x:1:1::/:/bin/sh\nlocked:x:1:1::/:/bin/sh\nother:x:1:1::/:/bin/sh\n"
                "noshadow:x:1:1::/:/bin/sh\nbadid:x:2147483648:1::/:/bin/sh\n"
                "badshell:x:1:1::/:bin/sh\nbadexpiry:x:1:1::/:/bin/sh\n"
                "alice:x:7:7::/:/bin/sh\n");
  writeFile("shadow", std::string("alice:") + kAliceHash + "\ntoday:" + kAliceHash +
                          ":1:2:3:4:5:20000:\n"
                          "tomorrow:" +
                          kAliceHash +
                          ":1:2:3:4:5:20001:\n"
                          "zero:" +
                          kAliceHash +
                          "::::::0:\n"
                          "empty:\nlocked:!" +
                          kAliceHash +
                          "\nother:$1$abc$def\n"
                          "badexpiry:" +
                          kAliceHash + "::::::-1:\n");
  struct Row {
    std::string name, password;
    std::string admitted;  // the account's home, or "" for a refusal
    std::string error;
  };
  const Row rows[] = {
      {"alice", "Hello world!", "/home/alice", ""},
      {"alice", "Hello world", "", ""},
      {"nobody", "Hello world!", "", ""},
      {"", "", "", ""},
      {"legacy", "secret", "/", ""},
      {"low", "secret", "", ""},
      {"today", "Hello world!", "", ""},
      {"tomorrow", "Hello world!", "/", ""},
      {"zero", "Hello world!", "", ""},
      {"empty", "", "/", ""},
      {"empty", "x", "", ""},
      {"locked", "Hello world!", "", ""},
      {"other", "x", "", "unsupported password hash"},
      {"noshadow", "x", "", "no shadow entry for noshadow"},
      {"badid", "x", "", "read P: invalid passwd entry for badid"},
      {"badshell", "x", "", "read P: invalid shell for badshell"},
      {"badexpiry", "x", "", "read S: invalid shadow entry for badexpiry"},
  };
  const std::string p = path("passwd"), s = path("shadow");
  for (const Row& r : rows) {
    Result<std::optional<LoginAccount>> got =
        authenticateLoginFiles(p, s, r.name, bytesOf(r.password), now);
    std::string err = got.err.str();
    for (auto [from, to] : {std::pair{p, "P"}, std::pair{s, "S"}}) {
      if (size_t at = err.find(from); at != std::string::npos) err.replace(at, from.size(), to);
    }
    EXPECT_EQ(err, r.error) << r.name;
    EXPECT_EQ(got.ok() && got.value ? got.value->home : "", r.admitted) << r.name;
  }
  Result<std::optional<LoginAccount>> alice = findLoginAccount(p, "alice");
  ASSERT_TRUE(alice.ok() && alice.value);
  EXPECT_EQ(alice.value->shell, "/bin/sh");
  EXPECT_EQ(alice.value->uid, 1000u);
  EXPECT_EQ(authenticateLoginFiles(path("none"), s, "alice", bytesOf(""), now).err.str(),
            "read " + path("none") + ": open " + path("none") + ": no such file or directory");
}

NAMESPACE_TEST_F(LoginFiles, SupplementaryGroups) {
  struct Row {
    std::string file;
    std::vector<gid_t> gids;
    std::string error;
  };
  const Row rows[] = {
      {"audio:x:29:alice\nstaff:x:50:alice\n", {1000, 29, 50}, ""},
      {"a:x:29:bob,alice,alice\nb:x:1000:alice\nc:x:29:alice\nd:x:7:bob\n", {1000, 29}, ""},
      {"bad:x:9x:bob\nshort:x:8\nlong:x:8:alice:\nsp:x:6: alice\n", {1000}, ""},
      {"ok:x:5:alice\nbad:x:2147483648:alice\n", {1000, 5}, "invalid group entry \"bad\""},
  };
  for (const Row& r : rows) {
    writeFile("group", r.file);
    LoginGroups got = loginSupplementaryGroups(path("group"), "alice", 1000);
    EXPECT_EQ(got.gids, r.gids) << r.file;
    EXPECT_EQ(got.err.str(), r.error) << r.file;
  }
  LoginGroups none = loginSupplementaryGroups(path("nogroup"), "alice", 1000);
  EXPECT_EQ(none.gids, std::vector<gid_t>{1000});
  EXPECT_TRUE(none.openFailed);
}

NAMESPACE_TEST_F(LoginTest, Sessions) {
  const std::string env = std::string("SHELL=/usr/bin/env\nPATH=");
  struct Row {
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
  };
  const std::string tooLong = std::string(1025, 'a') + "\nalice\nHello world!\n";
  const Row rows[] = {
      {{},
       "alice\nHello world!\n",
       "box login: Password: HOME=/\nUSER=alice\nLOGNAME=alice\n" + env + kUserPath +
           "\nTERM=xterm\n",
       "",
       0},
      {{"--", "root"},
       "\n",
       "Password: HOME=/root\nUSER=root\nLOGNAME=root\n" + env + kRootPath + "\nTERM=xterm\n",
       "",
       0},
      {{},
       "  carol \t\nHello world!\n",
       "box login: Password: 1000 29 50\n/\n0022\n",
       "login: cannot change directory to /nonexistent: no such file or directory; using /\n",
       0},
      {{}, "alice\nwrong\n", "box login: Password: Login incorrect\nbox login: ", "", 1},
      {{"alice"}, "", "Password: ", "", 1},
      {{}, tooLong, "box login: ", "login: input line is too long\n", 1},
      {{"a", "b"}, "", "", "login: extra operand \"b\"\n", 1},
      {{"-f"}, "", "", "login: invalid user name\n", 1},
  };
  test::RunOptions opts;
  opts.env = {{"TERM", "xterm"}, {"FOO", "1"}};
  for (const Row& r : rows) {
    opts.in = r.in;
    std::optional<test::RunResult> got = login(r.args, opts);
    if (!got) return;
    EXPECT_EQ(*got, (test::RunResult{r.out, r.err, r.status})) << ::testing::PrintToString(r.args);
  }

  // Three refusals, then the end; no TERM given means none in the session.
  opts.in = "alice\nx\nalice\nx\nalice\nHello world!\n";
  opts.env = {{"TERM", ""}};
  std::optional<test::RunResult> got = login({}, opts);
  if (!got) return;
  EXPECT_EQ(got->out,
            "box login: Password: Login incorrect\nbox login: Password: Login incorrect\n"
            "box login: Password: HOME=/\nUSER=alice\nLOGNAME=alice\n" +
                env + kUserPath + "\n");
  opts.in = "alice\nx\nalice\nx\nalice\nx\nalice\nHello world!\n";
  got = login({}, opts);
  EXPECT_EQ(got->status, 1);
  EXPECT_TRUE(got->out.ends_with("Login incorrect\n")) << got->out;
}

NAMESPACE_TEST_F(LoginTest, Nologin) {
  writeFile("etc/nologin", "maintenance");
  test::RunOptions opts;
  opts.in = "alice\nHello world!\n";
  std::optional<test::RunResult> got = login({}, opts);
  if (!got) return;
  EXPECT_EQ(*got, (test::RunResult{"box login: Password: maintenance\n",
                                   "login: system login is disabled\n", 1}));
  opts.in = "\n";
  got = login({"root"}, opts);
  EXPECT_EQ(got->status, 0) << *got;
  EXPECT_TRUE(got->out.starts_with("Password: HOME=/root\n")) << *got;
}

NAMESPACE_TEST_F(LoginTest, NotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  test::RunOptions opts;
  opts.asNobody = true;
  EXPECT_EQ(kez({"login"}, opts), (test::RunResult{"", "login: must be run as root\n", 1}));
}

// On a terminal the password is read with echo off, a newline follows it,
// the terminal goes to the user, and the settings come back after a
// refusal.
NAMESPACE_TEST_F(LoginTest, Terminal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Row {
    std::string password;
    std::string out;
    int status;
  };
  const Row rows[] = {
      {"Hello world!", "box login: Password: \nHOME=/\n", 0},
      {"wrong", "box login: Password: \nLogin incorrect\nbox login: ", 1},
  };
  for (const Row& r : rows) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slavePath = ptsname(master);
    int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    ASSERT_EQ(fchmod(slave, 0620), 0);

    std::thread typist([&] {
      // Typing starts once login has hung the terminal up, which takes
      // away what was typed before (and this test's own descriptor).
      EXPECT_TRUE(test::waitUntil([&] {
        pollfd p{slave, 0, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
      }));
      ASSERT_EQ(write(master, "alice\n", 6), 6);
      // The password goes in only once echo is off, as a person would type it.
      EXPECT_TRUE(test::waitUntil([&] { return test::echoOff(test::terminalSettingsOf(master)); }));
      std::string line = r.password + "\n\x04";
      ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
    std::optional<test::RunResult> got = login({}, {}, slave);
    typist.join();
    if (!got) return;
    EXPECT_TRUE(got->out.starts_with(r.out)) << *got;
    EXPECT_EQ(got->status, r.status) << *got;
    // Only the name was echoed, with the output processing of a terminal's
    // first settings: the hang-up gave them back.
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    std::string echoed(256, '\0');
    ssize_t n = read(master, echoed.data(), echoed.size());
    echoed.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(echoed, "alice\r\n");
    struct stat st {};
    ASSERT_EQ(fstat(slave, &st), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    if (r.status == 0) {
      EXPECT_EQ(st.st_uid, 1000u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
    close(slave);
    close(master);
  }
}

// An ending signal at a password prompt, typed (^C, ^\\) or sent: the
// applet ends by that signal, and the terminal, its controlling terminal,
// echoes again for whoever types next; but login, which leads the
// terminal's session as init starts it, leaves echo off after every ending
// signal (a key's, a hang-up, a kill, an alarm, a broken pipe): no shell
// waits for the terminal, and the rest of a secret typed after it must not
// show. passwd reads with login's reader and restores echo on every signal.
NAMESPACE_TEST_F(LoginTest, SignalAtThePasswordPromptRestoresEcho) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    std::vector<std::string> args;
    std::string prompt;
    int sig;
    std::string key;  // typed to raise it; empty: sent to the applet
    bool echoBack = true;
  };
  const std::vector<Row> rows = {
      {{"login", "alice"}, "Password: ", SIGINT, "\x03", false},
      {{"login", "alice"}, "Password: ", SIGQUIT, "\x1c", false},
      {{"login", "alice"}, "Password: ", SIGINT, "", false},
      {{"login", "alice"}, "Password: ", SIGQUIT, "", false},
      {{"login", "alice"}, "Password: ", SIGTERM, "", false},
      {{"login", "alice"}, "Password: ", SIGHUP, "", false},
      {{"passwd", "alice"}, "New password: ", SIGINT, "\x03"},
      {{"passwd", "alice"}, "New password: ", SIGQUIT, "\x1c"},
      {{"passwd", "alice"}, "New password: ", SIGTERM, ""},
      {{"passwd", "alice"}, "New password: ", SIGHUP, ""},
      // Every other signal that ends a process, as its user may send it.
      {{"login", "alice"}, "Password: ", SIGUSR1, "", false},
      {{"login", "alice"}, "Password: ", SIGALRM, "", false},
      {{"login", "alice"}, "Password: ", SIGPIPE, "", false},
      {{"login", "alice"}, "Password: ", SIGRTMIN + 2, "", false},
      {{"login", "alice"}, "Password: ", SIGUSR2, "", false},
      {{"login", "alice"}, "Password: ", SIGVTALRM, "", false},
      {{"login", "alice"}, "Password: ", SIGXFSZ, "", false},
      {{"passwd", "alice"}, "New password: ", SIGUSR1, ""},
      {{"passwd", "alice"}, "New password: ", SIGPIPE, ""},
      {{"passwd", "alice"}, "New password: ", SIGUSR2, ""},
      {{"passwd", "alice"}, "New password: ", SIGVTALRM, ""},
      {{"passwd", "alice"}, "New password: ", SIGPROF, ""},
      {{"passwd", "alice"}, "New password: ", SIGXCPU, ""},
      {{"passwd", "alice"}, "New password: ", SIGALRM, ""},
  };
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + std::to_string(r.sig));
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok()) << strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);

    std::string stuck;  // what the screen did not come to
    test::threadWorkBegins();
    std::thread person([&] {
      if (!pty.awaitShown(r.prompt)) {
        stuck = r.prompt;
      } else if (!test::waitUntil([&] { return !pty.echoes(); })) {
        stuck = "echo off";
      } else if (!r.key.empty()) {
        if (!pty.type(r.key)) stuck = "typing";
      } else {
        // The applet leads the terminal's session and foreground group.
        pid_t applet = tcgetpgrp(pty.master());
        if (applet <= 1 || kill(applet, r.sig) != 0) stuck = "kill";
      }
      test::threadWorkEnds();
    });
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const int slave = pty.slave();
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS, [&]() -> int { return execOnTerminal(slave, argv); },
        withDefaults({}));
    // Read while the test still holds the slave: its last close resets them.
    // (The master reads the slave's settings; login hung up the test's own
    // descriptor of the slave.)
    termios after{};
    ASSERT_EQ(tcgetattr(pty.master(), &after), 0);
    pty.closeSlave();
    person.join();
    if (!got) return;
    EXPECT_EQ(stuck, "") << pty.shown();
    EXPECT_EQ(got->status, 128 + r.sig) << *got << pty.shown();
    if (r.echoBack) {
      EXPECT_EQ(after.c_lflag, before.c_lflag);
    } else {
      EXPECT_EQ(after.c_lflag, before.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL));
    }
    EXPECT_EQ(readFile("etc/shadow"), shadow);
  }
}

// A secret typed the moment its prompt shows (by a person ahead of the
// screen, a script that waits for the prompt, a password manager's
// auto-type) is never echoed: echo is off before the prompt's first byte
// arrives. Every secret prompt of login and passwd, 40 runs each; passwd
// run by alice asks for her current password first.
NAMESPACE_TEST_F(LoginTest, ASecretTypedAsItsPromptShowsIsNeverEchoed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc and change ids";
  struct Prompt {
    std::string shown, typed;
  };
  struct Row {
    std::vector<std::string> args;
    uid_t user;
    std::vector<Prompt> prompts;
    int status;
  };
  const Row rows[] = {
      {{"login", "alice"}, 0, {{"Password: ", "Hello world!"}}, 0},
      {{"passwd", "alice"},
       0,
       {{"New password: ", "hunter22"}, {"Retype new password: ", "hunter22"}},
       0},
      // alice may not take the lock beside the files: the update fails.
      {{"passwd"},
       1000,
       {{"Current password: ", "Hello world!"},
        {"New password: ", "hunter22"},
        {"Retype new password: ", "hunter22"}},
       1},
  };
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(r.args[0] + " as " + std::to_string(r.user) + ", run " + std::to_string(i + 1));
      writeFile("etc/shadow", shadow);
      test::PseudoTerminal pty;
      ASSERT_TRUE(pty.ok()) << strerror(errno);
      std::string stuck;
      test::threadWorkBegins();
      std::thread person([&] {
        for (const Prompt& p : r.prompts) {
          // The first bytes of the prompt, and at once the secret.
          if (!pty.awaitShown(p.shown.substr(0, 3)) || !pty.type(p.typed + "\n")) {
            stuck = p.shown;
            pid_t applet = tcgetpgrp(pty.master());
            if (applet > 1) kill(applet, SIGKILL);
            break;
          }
        }
        test::threadWorkEnds();
      });
      const int slave = pty.slave();
      std::optional<test::RunResult> got = test::inNamespaces(
          CLONE_NEWNS | CLONE_NEWUTS,
          [&]() -> int { return execOnTerminal(slave, argv, false, r.user); }, withDefaults({}));
      person.join();
      pty.consumeShown();
      pty.closeSlave();
      if (!got) return;
      EXPECT_EQ(stuck, "") << pty.shown();
      EXPECT_EQ(got->status, r.status) << *got << pty.shown();
      for (const Prompt& p : r.prompts) {
        EXPECT_NE(pty.shown().find(p.shown), std::string::npos) << pty.shown();
        EXPECT_EQ(pty.shown().find(p.typed), std::string::npos) << pty.shown();
      }
      if (HasFailure()) return;
    }
  }
}

// login and passwd leading their own session (as init's entries and a
// forced terminal of a remote shell start them) have no job control above
// them: a stop there cannot happen, so ^Z at a secret prompt changes
// nothing: echo stays off (a secret typed right after ^Z never shows), the
// prompt is not printed again, and what was typed after the last ^Z (the
// terminal drops the line before a signal key) is the answer. Twenty ^Z,
// each followed at once by a key of the secret, ten runs each.
NAMESPACE_TEST_F(LoginTest, StopKeyWithoutJobControlChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  struct Row {
    std::vector<std::string> args;
    std::string prompt, answer;
    std::string then;  // typed after the answer, to end
    int status;
  };
  const std::string secret(20, '@');
  const Row rows[] = {
      {{"login", "alice"}, "Password: ", "Login incorrect\r\nPassword: ", "\x04", 1},
      {{"passwd", "alice"}, "New password: ", "Retype new password: ", "@\n", 0},
  };
  const std::string shadow = readFile("etc/shadow");
  for (const Row& r : rows) {
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(r.args[0] + ", run " + std::to_string(i + 1));
      writeFile("etc/shadow", shadow);
      test::PseudoTerminal pty;
      ASSERT_TRUE(pty.ok()) << strerror(errno);
      std::string stuck, between;
      test::threadWorkBegins();
      std::thread person([&] {
        pid_t applet = 0;
        stuck = [&]() -> std::string {
          if (!pty.awaitShown(r.prompt)) return "prompt";
          applet = tcgetpgrp(pty.master());
          // The guard stands; the stop key is ignored at a secret's prompt.
          if (applet <= 1 || !test::waitForSignalCaught(applet, SIGCONT) ||
              !test::procStatusHasSignal(applet, "SigIgn", SIGTSTP))
            return "stop handler";
          if (!test::waitUntil([&] { return !pty.echoes(); })) return "echo off";
          pty.consumeShown();
          const size_t at = pty.shown().size();
          for (char c : secret)
            if (!pty.type("\x1a") || !pty.type(std::string(1, c))) return "typing";
          if (!pty.type("\n") || !pty.awaitShown(r.answer)) return "answer";
          between = pty.shown().substr(at);
          between.resize(between.rfind(r.answer));
          if (!pty.type(r.then)) return "typing";
          return "";
        }();
        if (!stuck.empty() && applet > 1) kill(applet, SIGKILL);
        test::threadWorkEnds();
      });
      const int slave = pty.slave();
      std::optional<test::RunResult> got = test::inNamespaces(
          CLONE_NEWNS | CLONE_NEWUTS, [&]() -> int { return execOnTerminal(slave, argv); },
          withDefaults({}));
      person.join();
      pty.consumeShown();
      pty.closeSlave();
      if (!got) return;
      EXPECT_EQ(stuck, "") << pty.shown();
      EXPECT_EQ(got->status, r.status) << *got << pty.shown();
      EXPECT_EQ(between.find('@'), std::string::npos) << between;
      EXPECT_EQ(between.find(r.prompt), std::string::npos) << between;
      if (r.args[0] == "passwd") {
        EXPECT_NE(readFile("etc/shadow"), shadow);
      }
      if (HasFailure()) return;
    }
  }
}

// A terminal left to its last user (uid 1001, owner and mode 0600), with a
// descriptor of it still open in a process of that user: by the time login
// prompts, the terminal is root's with mode 0600, that descriptor reads
// nothing and writes nowhere, the user cannot open the terminal again, and
// the name typed reaches login alone. Login leads the terminal's session,
// is started by a shell that does (as init starts it), or is a job of a
// job-control shell (a process group's leader, which cannot start a
// session where it stands).
NAMESPACE_TEST_F(LoginTest, TheTerminalIsTakenFromItsLastUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc and change ids";
  const std::string bin = test::kezBinary();
  std::string kezWords = bin;
  for (const std::string& o : test::harnessGlobalOptions()) kezWords += " " + o;
  struct Row {
    std::string how;
    std::vector<std::string> argv;
    bool asJob = false;
  };
  std::vector<std::string> direct = {bin};
  for (const std::string& o : test::harnessGlobalOptions()) direct.push_back(o);
  direct.push_back("login");
  const Row rows[] = {
      {"leads the session", direct},
      {"under a shell", {bin, "sh", "-c", kezWords + " login"}},
      {"a job of a job-control shell", direct, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok()) << strerror(errno);
    const std::string slavePath = ptsname(pty.master());
    ASSERT_EQ(chown(slavePath.c_str(), 1001, 1000), 0);
    ASSERT_EQ(chmod(slavePath.c_str(), 0600), 0);

    // The last user's process: opens the terminal, reads it until the
    // read ends, and once told, tries it again.
    test::UserProcess spy([&](test::UserProcess& me) {
      int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
      me.say(fd >= 0 ? "opened\n" : "cannot open\n");
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      me.say("first read " + std::to_string(n) + (n > 0 ? " " + std::string(buf, n) : "") + "\n");
      me.awaitGo();
      n = read(fd, buf, sizeof buf);
      me.say("second read " + std::to_string(n) + (n > 0 ? " " + std::string(buf, n) : "") + "\n");
      me.say(std::string("write ") + (write(fd, "x", 1) < 0 ? strerror(errno) : "went") + "\n");
      int again = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
      me.say(std::string("open ") + (again < 0 ? strerror(errno) : "opened") + "\n");
    });
    ASSERT_TRUE(spy.started());
    ASSERT_TRUE(spy.awaitSaid("opened\n")) << spy.said();

    std::string stuck;
    struct stat atPrompt {};
    test::threadWorkBegins();
    std::thread person([&] {
      if (!pty.awaitShown("box login: ")) {
        stuck = "login prompt";
      } else if (stat(slavePath.c_str(), &atPrompt) != 0) {
        stuck = "stat";
      } else if (!pty.type("alice\n") || !pty.awaitShown("Password: ")) {
        stuck = "password prompt";
      } else if (!test::waitUntil([&] { return !pty.echoes(); })) {
        stuck = "echo off";
      } else if (!pty.type("\x04")) {
        stuck = "typing";
      }
      test::threadWorkEnds();
    });
    const int slave = pty.slave();
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS, [&]() -> int { return execOnTerminal(slave, r.argv, r.asJob); },
        withDefaults({}));
    pty.closeSlave();
    person.join();
    spy.go();
    const bool reported = spy.awaitSaid("open ");
    if (!got) return;
    EXPECT_EQ(stuck, "") << pty.shown();
    EXPECT_EQ(got->status, 1) << *got << pty.shown();
    EXPECT_EQ(atPrompt.st_uid, 0u);
    EXPECT_EQ(atPrompt.st_mode & 0777, 0600u);
    ASSERT_TRUE(reported) << spy.said();
    EXPECT_EQ(spy.said(),
              "opened\nfirst read 0\nsecond read 0\nwrite Input/output error\n"
              "open Permission denied\n");
  }
}

// A login that runs as a job of a job-control shell leaves the job's process
// group for a session of its own: a signal sent to the job reaches the
// login in the session through the job's process, which then ends as the
// login ended. Any signal that would end the job, not only the usual ones
// (SIGALRM, sent by whoever may signal it, would otherwise end the job's
// process alone and leave the login running).
NAMESPACE_TEST_F(LoginTest, AJobPassesOnSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
  for (int sig : {SIGTERM, SIGALRM}) {
    SCOPED_TRACE(sig);
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok()) << strerror(errno);
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.push_back("login");
    std::string stuck;
    pid_t session = -1;  // the login that leads the terminal's session
    test::threadWorkBegins();
    std::thread person([&] {
      if (!pty.awaitShown("box login: ")) {
        stuck = "login prompt";
      } else {
        session = tcgetpgrp(pty.master());
        // The job is the session's parent.
        std::optional<test::ProcStat> st =
            session > 1 ? test::procStat(session) : std::optional<test::ProcStat>();
        if (!st || st->ppid <= 1 || kill(static_cast<pid_t>(st->ppid), sig) != 0) stuck = "the job";
      }
      test::threadWorkEnds();
    });
    const int slave = pty.slave();
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS, [&]() -> int { return execOnTerminal(slave, argv, true); },
        withDefaults({}));
    pty.closeSlave();
    person.join();
    if (!got) return;
    EXPECT_EQ(stuck, "") << pty.shown();
    EXPECT_EQ(got->status, 128 + sig) << *got << pty.shown();
    // The job's process collected the login before it ended.
    const bool gone =
        session > 1 && test::waitUntil([&] { return kill(session, 0) != 0 && errno == ESRCH; });
    EXPECT_TRUE(gone);
    if (!gone && session > 1) kill(session, SIGKILL);
  }
}

// Standard input opened through a node every user shares: login works on
// the terminal's own node and never changes the shared one. Through /dev/tty
// it takes the pseudo-terminal behind it and hands that to the user; a
// pseudo-terminal's master has no node of its own and is refused before any
// prompt. The shared nodes are the test's own: a node of /dev/tty's number
// on a file system of the namespace bound over /dev/tty, and the master
// device of a pseudo-terminal file system of the namespace.
NAMESPACE_TEST_F(LoginTest, ThroughASharedNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind nodes and change ids";
  struct Row {
    std::string how;
    std::string shown;      // awaited on the screen at the end
    std::string nodeAfter;  // the shared node's owner and mode after login
    int status;
  };
  const Row rows[] = {
      {"/dev/tty", "USER=alice", "0 666", 0},
      {"a master", "login: cannot find the device node of this terminal\n", "0 666", 1},
  };
  const std::string bin = test::kezBinary();
  std::vector<std::string> argv = {"kez"};
  for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
  argv.push_back("login");
  makeDir("dev");
  makeDir("pts");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how);
    const bool master = r.how == "a master";
    test::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok()) << strerror(errno);
    const std::string slavePath = ptsname(pty.master());
    std::string stuck;
    struct stat atPrompt {};
    test::threadWorkBegins();
    std::thread person([&] {
      if (master) {
        if (!pty.awaitShown(r.shown)) stuck = r.shown;
      } else if (!pty.awaitShown("box login: ")) {
        stuck = "login prompt";
      } else if (stat(slavePath.c_str(), &atPrompt) != 0) {
        stuck = "stat";
      } else if (!pty.type("alice\n") || !pty.awaitShown("Password: ")) {
        stuck = "password prompt";
      } else if (!test::waitUntil([&] { return !pty.echoes(); })) {
        stuck = "echo off";
      } else if (!pty.type("Hello world!\n") || !pty.awaitShown(r.shown)) {
        stuck = r.shown;
      }
      test::threadWorkEnds();
    });
    const int slave = pty.slave();
    const std::string etc = path("etc"), dev = path("dev"), pts = path("pts"),
                      nodes = path("nodes");
    std::optional<test::RunResult> got = test::inNamespaces(
        CLONE_NEWNS | CLONE_NEWUTS,
        [&]() -> int {
          if (int refused = test::bindOverEtc(etc)) return refused;
          if (sethostname("box", 3) != 0) return 121;
          std::string shared = dev + "/tty";
          if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
              mknod(shared.c_str(), S_IFCHR | 0666, makedev(5, 0)) != 0 ||
              chmod(shared.c_str(), 0666) != 0 ||
              mount(shared.c_str(), "/dev/tty", nullptr, MS_BIND, nullptr) != 0)
            return 122;
          if (master) {
            if (mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0)
              return 123;
            shared = pts + "/ptmx";
          }
          if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) return 124;
          if (dup2(slave, 1) != 1 || dup2(slave, 2) != 2) return 124;
          int in = open(master ? shared.c_str() : "/dev/tty", O_RDWR | O_NOCTTY);
          if (in < 0 || dup2(in, 0) != 0) return 125;
          close(in);
          pid_t child = fork();
          if (child == 0) {
            std::vector<char*> p;
            for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
            p.push_back(nullptr);
            char* envp[] = {const_cast<char*>("TERM=xterm"), nullptr};
            execve(bin.c_str(), p.data(), envp);
            _exit(126);
          }
          int st = 0;
          while (waitpid(child, &st, 0) < 0) {
            if (errno != EINTR) return 127;
          }
          struct stat after {};
          if (stat(shared.c_str(), &after) != 0) return 127;
          FILE* out = fopen(nodes.c_str(), "w");
          if (out == nullptr) return 127;
          fprintf(out, "%u %o", after.st_uid, after.st_mode & 07777);
          fclose(out);
          return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        },
        withDefaults({}));
    pty.closeSlave();
    person.join();
    if (!got) return;
    EXPECT_EQ(stuck, "") << pty.shown();
    EXPECT_EQ(got->status, r.status) << *got << pty.shown();
    EXPECT_EQ(readFile("nodes"), r.nodeAfter);
    if (!master) {
      EXPECT_EQ(atPrompt.st_uid, 0u);
      EXPECT_EQ(atPrompt.st_mode & 0777, 0600u);
      struct stat st {};
      ASSERT_EQ(stat(slavePath.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1000u);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// A system root holding nothing but kez and the account files: a login on a
// pseudo-terminal there reaches the account's shell, which runs commands as
// the user in the account's home.
NAMESPACE_TEST_F(LoginTest, SessionInARootOfKezAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a root directory and change ids";
  if (!test::staticBuild()) GTEST_SKIP() << "a copied kez runs only as the static build";
  makeDir("root");
  makeDir("root/bin");
  makeDir("root/etc");
  makeDir("root/home");
  makeDir("root/home/alice", 0700);
  // Where login finds its terminal by name again.
  makeDir("root/dev");
  makeDir("root/dev/pts");
  ASSERT_EQ(chown(path("root/home/alice").c_str(), 1000, 1000), 0);
  std::filesystem::copy_file(test::kezBinary(), path("root/bin/kez"));
  ASSERT_EQ(chmod(path("root/bin/kez").c_str(), 0755), 0);
  for (const char* link : {"sh", "login"}) {
    ASSERT_EQ(symlink("kez", path(std::string("root/bin/") + link).c_str()), 0);
  }
  writeFile("root/etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  writeFile("root/etc/shadow",
            "root:!:19000::::::\nalice:" +
                shaCryptPassword(bytesOf("secret"), "$6$rounds=1000$pepper$").value +
                ":19000::::::\n",
            0600);
  writeFile("root/etc/group", "root:x:0:\nalice:x:1000:\n");

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);

  // What a person at the terminal sees and types, each answer only once
  // its question is on the screen.
  std::string screen;
  std::string stuck;  // what was awaited when the screen stopped short
  test::threadWorkBegins();
  std::thread person([&] {
    size_t from = 0;
    auto await = [&](const std::string& want) {
      char buf[512];
      for (;;) {
        if (size_t at = screen.find(want, from); at != std::string::npos) {
          from = at + want.size();
          return true;
        }
        test::threadWorkEnds();
        pollfd p{master, POLLIN, 0};
        int ready = poll(&p, 1, 60000);
        ssize_t n = ready > 0 ? read(master, buf, sizeof buf) : -1;
        test::threadWorkBegins();
        if (n <= 0) {
          stuck = want;
          return false;
        }
        // The hang-up at login gave the terminal its first settings, which
        // turn each line end into a carriage return and a line feed.
        for (ssize_t i = 0; i < n; ++i)
          if (buf[i] != '\r') screen.push_back(buf[i]);
      }
    };
    auto type = [&](const std::string& line) {
      return write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    const std::pair<std::string, std::string> steps[] = {
        {"box login: ", "alice\n"},     {"Password: ", "secret\n"}, {"$ ", "echo ready\n"},
        {"\nready\n$ ", "kez id -u\n"}, {"\n1000\n$ ", "pwd\n"},    {"\n/home/alice\n$ ", "exit\n"},
    };
    for (const auto& [want, answer] : steps) {
      if (!await(want)) break;
      // The password goes in only once echo is off.
      if (want == "Password: " &&
          !test::waitUntil([&] { return test::echoOff(test::terminalSettingsOf(master)); })) {
        stuck = "echo off";
        break;
      }
      if (!type(answer)) break;
    }
    test::threadWorkEnds();
  });

  const std::string root = path("root");
  std::optional<test::RunResult> got =
      test::inNamespaces(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS, [&]() -> int {
        if (sethostname("box", 3) != 0) return 120;
        if (mount("/dev/pts", (root + "/dev/pts").c_str(), nullptr, MS_BIND, nullptr) != 0)
          return 125;
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) return 121;
        // The terminal becomes the session's own, as a terminal line's is.
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0) return 122;
        for (int fd = 0; fd < 3; ++fd) {
          if (dup2(slave, fd) != fd) return 123;
        }
        char* argv[] = {const_cast<char*>("login"), nullptr};
        char* envp[] = {const_cast<char*>("TERM=xterm"), nullptr};
        execve("/bin/login", argv, envp);
        return 124;
      });
  // With the terminal's last descriptor gone, whoever waits on the screen
  // sees it end.
  close(slave);
  person.join();
  close(master);
  if (!got) return;
  EXPECT_EQ(stuck, "") << screen;
  EXPECT_EQ(got->status, 0) << *got << screen;
}

}  // namespace
}  // namespace kez
