// A standard descriptor the caller closed, through every applet that starts
// programs: the program finds it closed (never a pipe or event descriptor
// of the applet's own in its place), the applet's status is the program's,
// the applet's own signals still reach it, and its own reads and writes
// through the closed descriptor fail as they always did.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

// Writes to the file named by its argument one letter per standard
// descriptor, 0 to 2: "o" open, "c" closed. Only shell builtins, so that
// nothing it runs opens a descriptor before it looks.
constexpr const char* kProbe =
    "s=\n"
    "for n in 0 1 2; do if [ -e /proc/$$/fd/$n ]; then s=${s}o; else s=${s}c; fi; done\n"
    "echo $s > \"$1\"\n";

// What the probe writes when descriptor n alone is closed.
std::string closedOnly(int n) {
  std::string s = "ooo";
  s[static_cast<size_t>(n)] = 'c';
  return s;
}

class ClosedStandard : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    writeFile("probe", kProbe);
  }
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
};

CLI_TEST_F(ClosedStandard, ProgramsFindItClosed) {
  struct Row {
    std::string runner;  // "$0" and the words before the probe's command
    std::string command = "/bin/sh probe seen";
    bool readsInput = false;  // reads standard input itself first
  };
  const std::vector<Row> rows = {
      {"env"},
      {"env -i PATH=/nowhere"},
      {"xargs", "/bin/sh probe seen", true},
      {"timeout 1000"},
      {"watch -t -n 1000", "/bin/sh -c '/bin/sh probe seen; kill -TERM $PPID'"},
      {"sh -c", "'/bin/sh probe seen'"},
      {"init"},
      {"init --"},
  };
  for (const Row& row : rows) {
    for (int n = 0; n <= 2; ++n) {
      SCOPED_TRACE(row.runner + " " + row.command + ", descriptor " + std::to_string(n));
      std::remove(path("seen").c_str());
      RunResult r = sh("\"$0\" " + row.runner + " " + row.command + " </dev/null " +
                       std::to_string(n) + "<&-; echo $? >status");
      if (row.readsInput && n == 0) {
        // Its own read of the closed input fails, and nothing runs.
        EXPECT_EQ(readFile("status"), "1\n") << r;
        EXPECT_FALSE(exists("seen"));
        continue;
      }
      EXPECT_EQ(readFile("status"), "0\n") << r;
      EXPECT_EQ(readFile("seen"), closedOnly(n) + "\n") << r;
    }
  }
}

// With standard input closed, timeout's own pipes are not the command's
// input: a shell reading it ends at once, and a signal sent to timeout
// reaches the command.
CLI_TEST_F(ClosedStandard, TimeoutKeepsItsPipes) {
  struct Row {
    std::string command;
    std::string status;
  };
  // The sleeps never end by themselves: only the signal timeout passes on
  // ends the command.
  const std::vector<Row> rows = {
      {"/bin/sh", "0\n"},
      {"/bin/sh -c 'read x; kill -TERM $PPID; exec sleep 1000'", "255\n"},
      {"/bin/sh -c 'kill -INT $PPID; read x; exec sleep 1000'", "255\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    RunResult r = sh("\"$0\" timeout 1000 " + row.command + " 0<&-; echo $?");
    EXPECT_EQ(r.out, row.status) << r;
  }
}

// The applets' own reads and writes through the closed descriptor fail as
// before: a write error with its message and status.
CLI_TEST_F(ClosedStandard, OwnWritesStillFail) {
  const std::vector<test::Case> cases = {
      {{"sh", "-c", "echo x"},
       "",
       "",
       "echo: write error: write /dev/stdout: bad file descriptor\n",
       1},
      {{"sh", "-c", "pwd"},
       "",
       "",
       "sh: pwd: write error: write /dev/stdout: bad file descriptor\n",
       1},
  };
  for (const test::Case& c : cases) {
    SCOPED_TRACE(c);
    std::string words;
    for (const std::string& a : c.args) words += " '" + a + "'";
    RunResult r = sh("\"$0\"" + words + " >&-");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// init as process 1 with a descriptor closed and no console or null device
// to fill it from: its entries (a waited boot entry and a supervised
// service) find it closed, not init's signal pipe.
NAMESPACE_TEST_F(ClosedStandard, InitEntriesFindItClosed) {
  for (int n = 0; n <= 2; ++n) {
    SCOPED_TRACE("descriptor " + std::to_string(n));
    const std::string boot = "boot" + std::to_string(n), svc = "svc" + std::to_string(n);
    writeFile("inittab", "::sysinit:/bin/sh " + path("probe") + " " + path(boot) + "\n" +
                             "::respawn:/bin/sh " + path("probe") + " " + path(svc) +
                             "; kill -USR2 1\n");
    std::vector<std::string> argv{test::kezBinary()};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    for (const char* w : {"init", "-f"}) argv.emplace_back(w);
    argv.push_back(path("inittab"));
    std::optional<RunResult> r =
        test::inNamespaces(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID, [&] {
          if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) return 126;
          close(n);
          std::vector<char*> p;
          for (std::string& w : argv) p.push_back(w.data());
          p.push_back(nullptr);
          execv(p[0], p.data());
          return 127;
        });
    if (!r) return;
    EXPECT_EQ(r->status, 130) << *r;
    EXPECT_EQ(readFile(boot), closedOnly(n) + "\n") << *r;
    EXPECT_EQ(readFile(svc), closedOnly(n) + "\n");
  }
}

}  // namespace
}  // namespace kez
