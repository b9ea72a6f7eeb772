// The harness's run options and its waits for a state.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez::test {
namespace {

class Harness : public CliTest {};

CLI_TEST_F(Harness, StandardOutputOnATerminal) {
  // test -t 1 tells whether descriptor 1 is a terminal.
  EXPECT_EQ(kez({"test", "-t", "1"}, {.terminal = true}).status, 0);
  EXPECT_EQ(kez({"test", "-t", "1"}).status, 1);
  RunResult r = linked("echo", {"a", "b"}, {.terminal = true, .terminalColumns = 40});
  EXPECT_EQ(r.out, "a b\n") << r;  // no "\r\n"
  EXPECT_EQ(r.status, 0);
  // The width is the terminal's.
  r = runFunction(
      [] {
        struct winsize ws {};
        ioctl(1, TIOCGWINSZ, &ws);
        printf("%d %d %d\n", isatty(1), ws.ws_col, ws.ws_row);
        return 0;
      },
      {.terminal = true, .terminalColumns = 33});
  EXPECT_EQ(r.out, "1 33 24\n") << r;
}

CLI_TEST_F(Harness, StandardOutputOnAFile) {
  RunResult r = kez({"echo", "x"}, {.stdoutFile = "/dev/full"});
  EXPECT_EQ(r.err, "echo: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(runToFull(dir(), {"echo", "x"}), r);
  kez({"echo", "kept"}, {.stdoutFile = path("f")});
  EXPECT_EQ(readFile("f"), "kept\n");
}

CLI_TEST_F(Harness, AsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  RunResult r = runFunction(
      [] {
        gid_t groups[4];
        printf("%d %d %d\n", static_cast<int>(getuid()), static_cast<int>(getgid()),
               getgroups(4, groups));
        return 0;
      },
      {.asNobody = true});
  EXPECT_EQ(r.out, "65534 65534 0\n") << r;
  // dir() is reachable, an unreadable directory in it is not.
  writeFile("f", "visible\n");
  makeDir("closed/inner");
  makeUnreadableDir("closed");
  EXPECT_EQ(modeOf("closed"), 0u);
  r = run("cat", {"f"}, {.asNobody = true});
  EXPECT_EQ(r.out, "visible\n") << r;
  r = kez({"ls", "closed"}, {.asNobody = true});
  EXPECT_EQ(r.err, "ls: cannot open directory 'closed': Permission denied\n") << r;
  EXPECT_EQ(kez({"ls", "closed"}).out, "inner\n");  // root may
}

CLI_TEST_F(Harness, FunctionsReportByStatusAndOutput) {
  RunResult r = runFunction(
      [] {
        // Standard input ends: the child holds no writing end of it.
        for (int c; (c = getchar()) != EOF;) putchar(c);
        fputs("out", stdout);
        fputs("err", stderr);
        return 7;
      },
      {.in = "in:"});
  EXPECT_EQ(r.out, "in:out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.refused, "");
  r = runFunction([] { return raise(SIGTERM); });
  EXPECT_EQ(r.status, 128 + SIGTERM);
  r = runFunction(
      [] {
        printf("%s\n", getcwd(nullptr, 0));
        return 0;
      },
      {.cwd = "/"});
  EXPECT_EQ(r.out, "/\n");
}

// A run that reaches the harness's limit is killed, and the test fails with
// a message naming the limit and the command, not only with an empty result.
CLI_TEST_F(Harness, ARunPastItsLimitSaysSo) {
  ::testing::TestPartResultArray failures;
  RunResult r;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    r = kez({"sleep", "1000"}, {.timeoutSeconds = 1});
  }
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("limit of 1 s for a single run was reached"), std::string::npos)
      << message;
  EXPECT_NE(message.find("'sleep' '1000'"), std::string::npos) << message;
}

CLI_TEST_F(Harness, ShellScriptsRunKezWithTheHarnessOptions) {
  RunResult r =
      shellRun(dir(), "\"$0\" echo \"$1\" && PWD=/ \"$0\" pwd; exec \"$0\" cat", {"one"}, "in\n");
  EXPECT_EQ(r.out, "one\n" + dir() + "\nin\n") << r;
  EXPECT_EQ(r.status, 0);
}

CLI_TEST_F(Harness, FileHelpers) {
  writeFile("f", "x", 0640);
  ASSERT_EQ(symlink("f", path("l").c_str()), 0);
  EXPECT_TRUE(exists("f"));
  EXPECT_TRUE(exists("l"));
  EXPECT_TRUE(exists(path("f")));
  EXPECT_FALSE(exists("missing"));
  EXPECT_EQ(modeOf("f"), 0640u);
  EXPECT_EQ(modeOf("missing"), 0xffffffffu);
  EXPECT_EQ(linkText("l"), "f");
  EXPECT_EQ(linkText(path("l")), "f");
  EXPECT_EQ(linkText("f"), "<none>");
  setTimes("f", 100, 1, 200, 2);
  EXPECT_EQ(info("f").st_atim.tv_sec, 100);
  EXPECT_EQ(info("f").st_atim.tv_nsec, 1);
  EXPECT_EQ(info("f").st_mtim.tv_sec, 200);
  EXPECT_EQ(info("f").st_mtim.tv_nsec, 2);
  setMtime("l", 300, 3);  // the link itself
  EXPECT_EQ(info("l").st_mtim.tv_sec, 300);
  EXPECT_EQ(info("l").st_atim.tv_nsec, 3);
  EXPECT_EQ(info("f").st_mtim.tv_sec, 200);
  setTimes("f", 5, 6);
  EXPECT_EQ(info("f").st_atim.tv_sec, 5);
  EXPECT_EQ(info("f").st_mtim.tv_nsec, 0);
  EXPECT_TRUE(S_ISLNK(info("l").st_mode));
}

CLI_TEST_F(Harness, WaitsForASignalHandler) {
  pid_t pid = start({"sleep", "1000"});  // ended by the test, never by itself
  ASSERT_GT(pid, 0);
  // Every applet catches SIGPIPE before it runs.
  EXPECT_TRUE(waitForSignalCaught(pid, SIGPIPE));
  EXPECT_TRUE(signalCaught(pid, SIGPIPE));
  EXPECT_FALSE(signalCaught(pid, SIGUSR1));
  EXPECT_TRUE(waitForBlockedIn(pid, SYS_clock_nanosleep));
  kill(pid, SIGKILL);  // our own child
  EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
  // A process that ends first ends the wait, with false.
  pid = start({"false"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitUntil([&] { return blockedSyscall(pid) == -2; }));
  EXPECT_FALSE(waitForSignalCaught(pid, SIGUSR1));
  EXPECT_FALSE(waitForBlockedIn(pid, SYS_clock_nanosleep));
  EXPECT_EQ(waitExit(pid), 1);
}

CLI_TEST_F(Harness, WaitUntilStopsAtItsDeadline) {
  int calls = 0;
  EXPECT_FALSE(waitUntil([&] { return ++calls < 0; }, 0.05));
  EXPECT_GT(calls, 1);
  calls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kez::test
