/*
 * Runs the identity reports with chosen arguments and compares output, error text and exit status
 * as one RunResult. The id, whoami and uptime cases write small account and /proc files, then hand
 * their paths over in a SystemRoots, so the outcome does not rest on the machine's own accounts. A
 * randomized case sets two ways of reading the account files against each other instead of against
 * fixed text. The later cases go through the commands themselves and take what they expect from
 * uname(), from a host name set in a separate namespace, or from a fresh pseudo-terminal.
 */
#include "sysadmin/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <random>

#include "sysadmin/sysadmin_applets.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

// Two names are built to be confused with ids: 4242x begins with digits, and the account named
// 1001 has uid 1002 while uid 1001 belongs to 4242x. Gid 77 has no line in kGroup, so reports must
// print the number in place of a name.
const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1000:1000::/home/alice:/bin/sh\n"
    "4242x:x:1001:77::/home/n:/bin/sh\n"
    "1001:x:1002:1002::/home/d:/bin/sh\n";
// Alice's groups stand out of numeric order (50, 1000, 29), and her primary group also lists her
// as a member. A correct report therefore has to sort them and print 1000 once.
const char kGroup[] =
    "root:x:0:\n"
    "staff:x:50:alice,bob\n"
    "alice:x:1000:alice\n"
    "audio:x:29:bob,alice\n"
    "nobody:x:65534:\n";

// Shares its name with the header's Identity struct. Inside this unnamed namespace the unqualified
// name finds the fixture first.
class Identity : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("etc");
    makeDir("proc");
    writeFile("etc/passwd", kPasswd);
    writeFile("etc/group", kGroup);
    roots_.passwdFile = path("etc/passwd");
    roots_.groupFile = path("etc/group");
    roots_.procDir = path("proc");
  }
  // Takes the report as a function pointer, so reports with this signature share one path. Cases
  // that must change the environment first call runFunction directly.
  RunResult call(int (*fn)(const Args&, const SystemRoots&), Args args) {
    SystemRoots roots = roots_;
    return test::runFunction([&] { return fn(args, roots); });
  }
  SystemRoots roots_;
};

// For alice, passwd gives gid 1000 and the group file adds 29 and 50, hence groups 1000, 29, 50
// with the primary first. The "-n nosuchuser" row expects the complaint about -n, so options are
// checked before the account is looked up. A lone "-" counts as an operand, which makes the "root"
// after it the extra one.
CLI_TEST_F(Identity, IdReports) {
  struct Row {
    Args args;
    RunResult want;
  } rows[] = {
      {{"alice"},
       {"uid=1000(alice) gid=1000(alice) groups=1000(alice),29(audio),50(staff)\n", "", 0}},
      {{"-Gn", "alice"}, {"alice audio staff\n", "", 0}},
      {{"alice", "-G"}, {"1000 29 50\n", "", 0}},
      {{"-gn", "1001"}, {"77\n", "", 0}},
      {{"-un", "1001"}, {"4242x\n", "", 0}},
      {{"-u", "-u", "root"}, {"0\n", "", 0}},
      // Digits are a user id only, never a name.
      {{"1001"}, {"uid=1001(4242x) gid=77(77) groups=77(77)\n", "", 0}},
      {{"4242"}, {"", "id: user: unknown userid 4242\n", 1}},
      {{"bob"}, {"", "id: user: unknown user bob\n", 1}},
      {{"-G", "-g"}, {"", "id: options -u, -g, and -G are mutually exclusive\n", 1}},
      {{"-n"}, {"", "id: -n requires -u, -g, or -G\n", 1}},
      {{"-n", "nosuchuser"}, {"", "id: -n requires -u, -g, or -G\n", 1}},
      {{"--", "alice"}, {"", "id: invalid option -- '-'\n", 1}},
      {{"-G", "alice", "--"}, {"", "id: invalid option -- '-'\n", 1}},
      {{"--gid"}, {"", "id: invalid option -- '-'\n", 1}},
      {{"-x"}, {"", "id: invalid option -- 'x'\n", 1}},
      {{"alice", "root"}, {"", "id: extra operand \"root\"\n", 1}},
      {{"-", "root"}, {"", "id: extra operand \"root\"\n", 1}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(call(runId, row.args), row.want) << ::testing::PrintToString(row.args);
  }
}

CLI_TEST_F(Identity, CurrentUserFallsBackToEnvironment) {
  // The test's own uid is looked up in a passwd file that lacks it.
  writeFile("etc/passwd", "someone:x:4000000000:1::/:/bin/sh\n");
  // With no groups on file, the process's gid has no name and shows as its own number, and no
  // further membership can be listed.
  writeFile("etc/group", "");
  const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
  struct Row {
    const char *user, *home;
    RunResult want;
  } rows[] = {
      {"carol", "/home/carol", {"carol\n", "", 0}},
      {nullptr, "/h", {"", "whoami: user: unknown userid " + uid + " (USER not set)\n", 1}},
      {"carol", "", {"", "whoami: user: unknown userid " + uid + " (HOME not set)\n", 1}},
      {nullptr,
       nullptr,
       {"", "whoami: user: unknown userid " + uid + " (USER and HOME not set)\n", 1}},
  };
  // Both variables are set or removed for each row, so nothing inherited by the test process
  // decides the result. An empty HOME is expected to be reported as not set.
  for (const Row& row : rows) {
    SystemRoots roots = roots_;
    RunResult r = test::runFunction([&] {
      row.user ? setenv("USER", row.user, 1) : unsetenv("USER");
      row.home ? setenv("HOME", row.home, 1) : unsetenv("HOME");
      return runWhoami({}, roots);
    });
    EXPECT_EQ(r, row.want) << (row.user ? row.user : "-") << " " << (row.home ? row.home : "-");
  }
  RunResult r = test::runFunction([&] {
    setenv("USER", "carol", 1);
    setenv("HOME", "/home/carol", 1);
    return runId({}, roots_);
  });
  EXPECT_EQ(r.out, "uid=" + uid + "(carol) gid=" + gid + "(" + gid + ") groups=" + gid + "(" + gid +
                       ")\n");
}

// id over the look-ups that search the files first, against the plain way
// that answers from the whole files, over random files with duplicates,
// malformed lines, ids with leading zeros and "\r\n" ends.
CLI_TEST_F(Identity, BothWaysAgree) {
  // The fixed seed yields the same files on each run, so a disagreement can be reproduced.
  std::mt19937 rng(5611);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A prefix and a number below n: word("u", 10) gives u0 to u9, and word("0", 12) gives ids such
  // as 07 or 011.
  auto word = [&](const char* prefix, size_t n) {
    std::string w = prefix;
    w.append(std::to_string(pick(n)));
    return w;
  };
  // Forty lines drawn from so few names and ids are bound to repeat some, which tests that both
  // ways settle on the same entry.
  for (int round = 0; round < 5; ++round) {
    std::string passwd, group;
    for (int i = 0; i < 40; ++i) {
      // Ids with a leading zero now and then; a few lines commented out,
      // short of fields or ended by "\r\n".
      if (pick(10) == 0) passwd.push_back('#');
      passwd.append(word("u", 10)).append(":x:").append(word(pick(4) ? "" : "0", 12));
      passwd.append(":").append(word(pick(4) ? "" : "0", 12));
      passwd.append(pick(10) ? ":::" : "").append(pick(6) ? "\n" : "\r\n");
      group.append(word("g", 15)).append(":x:").append(word(pick(4) ? "" : "0", 12));
      // Without this colon the members run straight into the id, as in "g4:x:7u1,". The comma
      // after each member also leaves an empty last one.
      if (pick(10) != 0) group.push_back(':');
      for (size_t k = pick(4); k > 0; --k) group.append(word("u", 10)).push_back(',');
      group.append(pick(6) ? "\n" : "\r\n");
    }
    // Odd rounds leave the last group line without its newline.
    if (round % 2 == 1) group.pop_back();
    writeFile("etc/passwd", passwd);
    writeFile("etc/group", group);
    for (const char* mode : {"", "-Gn", "-gn"}) {
      for (int k = 0; k < 11; ++k) {
        // The last turn asks for a random number from 0 to 11, so look-up by uid is compared as
        // well as by name.
        std::string who = k < 10 ? std::string("u").append(std::to_string(k)) : word("", 12);
        Args args = {who};
        if (*mode != '\0') args.insert(args.begin(), mode);
        RunResult got[2];
        for (bool plain : {false, true}) {
          // Must be set before the call and is put back after it, so that the plain scan does not
          // carry over into later calls.
          forceAccountsPlainScan(plain);
          got[plain] = call(runId, args);
          forceAccountsPlainScan(false);
        }
        // Failures count too: an unknown user must give the same message and status both ways.
        EXPECT_EQ(got[0], got[1]) << "round " << round << " " << ::testing::PrintToString(args);
      }
    }
  }
}

// "x" counts as 0 and so sorts ahead of 7. The rest go by value, 7, 20, 100, where text order
// would put 100 first. The primary 50 is not repeated.
CLI_TEST_F(Identity, OrderGroupIDs) {
  EXPECT_EQ(orderGroupIDs("50", {"100", "50", "7", "x", "20"}),
            (std::vector<std::string>{"50", "x", "7", "20", "100"}));
  EXPECT_EQ(orderGroupIDs("5", {}), (std::vector<std::string>{"5"}));
}

// 90061 seconds is 86400 + 3600 + 60 + 1: one day, one hour, one minute, with the odd second
// dropped. 86700 is a day and 300 seconds, and the pretty form leaves out the zero hours. Unusable
// contents give status 1 with no message, whereas a missing file is named in one.
CLI_TEST_F(Identity, Uptime) {
  struct Row {
    const char* uptime;  // nullptr: no file
    const char* loadavg;
    Args args;
    RunResult want;
  } rows[] = {
      {"90061.73 5.00\n", nullptr, {"-p"}, {"up 1 day(s), 1 hour(s), 1 minute(s)\n", "", 0}},
      {"86700.99 1\n", nullptr, {"--pretty"}, {"up 1 day(s), 5 minute(s)\n", "", 0}},
      {"12.5 1\n", nullptr, {"-p", "-p"}, {"up 0 minute(s)\n", "", 0}},
      {"", nullptr, {"-p"}, {"", "", 1}},
      {"abc 1\n", nullptr, {"-p"}, {"", "", 1}},
      {"nan 1\n", nullptr, {"-p"}, {"", "", 1}},
      {"-5 1\n", nullptr, {"-p"}, {"", "", 1}},
      {"1e300 1\n", nullptr, {"-p"}, {"", "", 1}},
      {"1 1\n", nullptr, {"-x"}, {"", "uptime: unsupported option \"-x\"\n", 1}},
      {nullptr,
       nullptr,
       {},
       {"", "uptime: open " + path("proc/uptime") + ": no such file or directory\n", 1}},
  };
  for (const Row& row : rows) {
    // The rows share one directory, so a file left by the row before would hide the missing-file
    // case.
    unlink(path("proc/uptime").c_str());
    unlink(path("proc/loadavg").c_str());
    if (row.uptime) writeFile("proc/uptime", row.uptime);
    if (row.loadavg) writeFile("proc/loadavg", row.loadavg);
    EXPECT_EQ(call(runUptime, row.args), row.want) << (row.uptime ? row.uptime : "(none)");
  }

  // 3599 seconds shows as 00:59, rounded down. A loadavg file that is absent or has fewer than
  // three fields gives "?".
  struct Default {
    const char *uptime, *loadavg, *pattern;  // pattern: what follows the time
  } defaults[] = {
      {"90061.73 5.00\n", nullptr, " up 1 days, 01:01, load average: ?\n"},
      {"86700 1\n", "0.10 0.20 0.30 1/99 42\n",
       " up 1 days, 00:05, load average: 0.10, 0.20, 0.30\n"},
      {"3599 1\n", "0.1 0.2\n", " up 00:59, load average: ?\n"},
  };
  for (const Default& d : defaults) {
    unlink(path("proc/loadavg").c_str());
    writeFile("proc/uptime", d.uptime);
    if (d.loadavg) writeFile("proc/loadavg", d.loadavg);
    RunResult r = call(runUptime, {});
    ASSERT_EQ(r.status, 0) << r;
    // " HH:MM:SS" of the local time, then the fixed rest.
    ASSERT_GT(r.out.size(), 9u) << r.out;
    for (size_t i : {1, 2, 4, 5, 7, 8}) {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(r.out[i]))) << r.out;
    }
    // Joins characters 0, 3 and 6, the blank and the two colons. The clock time can't be
    // predicted, so its shape is checked and not its value.
    EXPECT_EQ(r.out.substr(0, 1) + r.out[3] + r.out[6], " ::") << r.out;
    EXPECT_EQ(r.out.substr(9), d.pattern);
  }
}

class IdentityCli : public test::CliTest {};

// The expected text is built from this process's own uname() record, so it holds on whichever
// machine runs the test. "-ns" still prints the system name first: the order of fields is fixed
// and not that of the options.
NAMESPACE_TEST_F(IdentityCli, ArgumentsAndFields) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string s = u.sysname, n = u.nodename,
                    all = s + " " + n + " " + u.release + " " + u.version + " " + u.machine +
                          " GNU/Linux\n";
  checkCases({
      {{"uname"}, "", s + "\n", "", 0},
      {{"uname", "--"}, "", s + "\n", "", 0},
      {{"uname", "-ns"}, "", s + " " + n + "\n", "", 0},
      {{"uname", "-n", "--", "-s"}, "", "", "uname: extra operand \"-s\"\n", 1},
      {{"uname", "--", "-sn"}, "", "", "uname: extra operand \"-sn\"\n", 1},
      {{"uname", "x", "-y"}, "", "", "uname: extra operand \"x\"\n", 1},
      {{"uname", "-o"}, "", "GNU/Linux\n", "", 0},
      {{"uname", "-am"}, "", all, "", 0},
      {{"uname", "--version"}, "", "", "uname: invalid option -- '-'\n", 1},
      {{"uname", "-x"}, "", "", "uname: invalid option -- 'x'\n", 1},
      {{"uname", "-"}, "", "", "uname: extra operand \"-\"\n", 1},
      {{"uname", "x"}, "", "", "uname: extra operand \"x\"\n", 1},
      {{"whoami", "x"}, "", "", "whoami: extra operand \"x\"\n", 1},
      {{"tty", "a", "b"}, "", "", "tty: extra operand \"a\"\n", 1},
      {{"tty"}, "", "not a tty\n", "", 1},
      {{"hostname", "-x"}, "", "", "hostname: unsupported operand \"-x\"\n", 1},
      {{"hostname", "--"}, "", n + "\n", "", 0},
      {{"hostname", "--", "-s"}, "", "", "hostname: unsupported operand \"-s\"\n", 1},
      {{"hostname", "-ss"}, "", "", "hostname: unsupported operand \"-ss\"\n", 1},
      {{"sync", "x"}, "", "", "sync: unexpected operand \"x\"\n", 1},
      {{"sync"}, "", "", "", 0},
      {{"uptime", "-a"}, "", "", "uptime: unsupported option \"-a\"\n", 1},
      {{"uptime", "--", "-p"}, "", "", "uptime: unsupported option \"-p\"\n", 1},
      {{"uptime", "-pp"}, "", "", "uptime: unsupported option \"-pp\"\n", 1},
  });
}

NAMESPACE_TEST_F(IdentityCli, HostnameShortForm) {
  struct Row {
    const char* name;
    Args args;
    std::string out;
  } rows[] = {
      {"a.b.c", {"-s"}, "a\n"},
      {"a.b.c", {"--short", "--"}, "a\n"},
      {"a.b.c", {}, "a.b.c\n"},
      {"plain", {"-s"}, "plain\n"},
  };
  for (const Row& row : rows) {
    // The new UTS namespace keeps sethostname from renaming the machine, and the new user
    // namespace grants the privilege it needs. Status 125 marks a failed set-up, which can't pass
    // for the expected 0.
    auto r = test::inNamespaces(CLONE_NEWUSER | CLONE_NEWUTS, [&] {
      if (sethostname(row.name, strlen(row.name)) != 0) return 125;
      return cmdHostname(row.args);
    });
    if (!r) return;  // skipped with the reason
    EXPECT_EQ(*r, (RunResult{row.out, "", 0})) << row.name;
  }
}

NAMESPACE_TEST_F(IdentityCli, TtyNamesThePseudoTerminal) {
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  const std::string pts = name;
  RunResult r = test::runFunction([&] {
    int slave = open(pts.c_str(), O_RDWR | O_NOCTTY);
    // tty reports on standard input, so the slave has to be put on descriptor 0 before cmdTty
    // runs.
    if (slave < 0 || dup2(slave, 0) < 0) return 125;
    return cmdTty({});
  });
  // The master stays open until the command has finished, since closing it would hang up the
  // slave.
  close(master);
  EXPECT_EQ(r, (RunResult{pts + "\n", "", 0}));
}

}  // namespace
}  // namespace kez
