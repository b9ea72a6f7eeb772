// Service supervision with a clock the test moves and real children: the
// back-off, the reset after a long run, reloads, and askfirst terminals.
// Also the tables of the small helpers.
#include "sysadmin/init_supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(InitSupervise, RespawnDelay) {
  struct {
    int failures;
    long seconds;
  } cases[] = {{-1, 0}, {0, 0},  {1, 1},  {2, 2},  {3, 4},
               {4, 8},  {5, 16}, {6, 32}, {7, 32}, {1000, 32}};
  for (const auto& c : cases) EXPECT_EQ(respawnDelay(c.failures).count(), c.seconds) << c.failures;
}

TEST(InitSupervise, WaitStatusExitCode) {
  struct {
    int status;
    int want;
  } cases[] = {{3 << 8, 3},     {0, 0},
               {255 << 8, 255}, {(SIGSTOP << 8) | 0x7f, 1},
               {SIGKILL, 137},  {SIGTERM | 0x80, 143}};
  for (const auto& c : cases) EXPECT_EQ(waitStatusExitCode(c.status), c.want) << c.status;
}

// Captures init's messages (descriptor 2) in a file of the test.
class Supervision : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    saved_ = dup(2);
    int fd = open(path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    tables_.now = [this] { return now_; };
  }
  void TearDown() override {
    for (auto& [pid, service] : tables_.children) kill(-pid, SIGKILL);
    int status;
    while (waitpid(-1, &status, 0) > 0) {
    }
    dup2(saved_, 2);
    close(saved_);
    CliTest::TearDown();
  }
  // The messages logged since the last call.
  std::string log() {
    std::string all = readFile("log");
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  // Waits until pid has ended, leaving it to be collected; its waitid record.
  static siginfo_t ended(pid_t pid) {
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    return info;
  }
  const std::shared_ptr<InitService>& only() {
    EXPECT_EQ(tables_.services.size(), 1u);
    return tables_.services.begin()->second;
  }

  InitServiceTables tables_;
  InitTime now_ = InitTime{} + std::chrono::hours(100);

 private:
  int saved_ = -1;
  size_t seen_ = 0;
};

CLI_TEST_F(Supervision, ShortRunsBackOff) {
  reconcileInitServices({{"", "", "respawn", "true", 4}}, tables_);
  for (long delay : {1, 2, 4, 8, 16, 32, 32}) {
    pid_t pid = only()->pid;
    ASSERT_NE(pid, 0);
    ended(pid);
    reapSystemChildren(tables_);
    EXPECT_EQ(log(), "init: true exited after 0s; respawning in " + std::to_string(delay) + "s\n");
    EXPECT_EQ(only()->pid, 0);
    EXPECT_TRUE(tables_.children.empty());
    now_ += seconds(delay) - milliseconds(1);
    startDueInitServices(tables_);
    EXPECT_EQ(only()->pid, 0) << "started before its time";
    now_ += milliseconds(1);
    startDueInitServices(tables_);
  }
  // The run time is shown to the millisecond.
  now_ += std::chrono::microseconds(1234567);
  ended(only()->pid);
  reapSystemChildren(tables_);
  EXPECT_EQ(log(), "init: true exited after 1.235s; respawning in 32s\n");
  EXPECT_EQ(only()->failures, 8);
}

CLI_TEST_F(Supervision, LongRunRestartsAtOnce) {
  reconcileInitServices({{"", "", "respawn", "true", 1}}, tables_);
  only()->failures = 3;
  pid_t first = only()->pid;
  ended(first);
  now_ += seconds(10);
  reapSystemChildren(tables_);
  EXPECT_EQ(only()->failures, 0);
  startDueInitServices(tables_);
  EXPECT_NE(only()->pid, 0);
  EXPECT_NE(only()->pid, first);
  EXPECT_EQ(log(), "");
}

CLI_TEST_F(Supervision, Reload) {
  InittabEntry kept{"", "", "respawn", "exec sleep 1000", 2};
  InittabEntry edited{"", "", "respawn", "exec sleep 1001", 3};
  reconcileInitServices({kept, edited}, tables_);
  pid_t keptPid = tables_.services.at(serviceKey(kept))->pid;
  pid_t editedPid = tables_.services.at(serviceKey(edited))->pid;
  ASSERT_NE(keptPid, 0);
  ASSERT_NE(editedPid, 0);

  InittabEntry moved = kept, replacement{"", "", "respawn", "exec sleep 1002", 8};
  moved.line = 7;
  reconcileInitServices({moved, replacement}, tables_);
  ASSERT_EQ(tables_.services.size(), 2u);
  EXPECT_EQ(tables_.services.at(serviceKey(kept))->pid, keptPid);
  EXPECT_EQ(tables_.services.at(serviceKey(kept))->entry.line, 7);
  EXPECT_NE(tables_.services.at(serviceKey(replacement))->pid, 0);
  siginfo_t info = ended(editedPid);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGTERM);
  // The dropped child is collected silently and never started again.
  reapSystemChildren(tables_);
  EXPECT_EQ(tables_.children.count(editedPid), 0u);
  now_ += seconds(100);
  startDueInitServices(tables_);
  EXPECT_EQ(tables_.children.size(), 2u);
  EXPECT_EQ(log(), "");
}

CLI_TEST_F(Supervision, IdenticalLinesAreOneService) {
  InittabEntry a{"", "", "respawn", "exec sleep 1000", 1}, b = a;
  b.line = 2;
  reconcileInitServices({a, b, {"", "", "once", "exec sleep 1000", 3}}, tables_);
  EXPECT_EQ(only()->entry.line, 2);
  EXPECT_EQ(tables_.children.size(), 1u);
}

CLI_TEST_F(Supervision, Askfirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the entry's terminal is given to root first";
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string id = std::string(ptsname(master)).substr(5);

  reconcileInitServices({{id, "", "askfirst", "/bin/sh", 5}}, tables_);
  EXPECT_EQ(log(), "init: press Enter on " + id + " to activate /bin/sh\n");
  std::string screen;
  ASSERT_TRUE(test::waitUntil([&] {
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) screen.append(buf, n);
    return screen.find("Please press Enter to activate this console.") != std::string::npos;
  })) << screen;
  ASSERT_EQ(write(master, "\nexit 0\n", 8), 8);
  ended(only()->pid);
  reapSystemChildren(tables_);
  // The end is told once the terminal is given back, by a child that init
  // does not wait for; the run is timed from the end of the take.
  ASSERT_EQ(tables_.releases.size(), 1u);
  ended(tables_.releases.begin()->first);
  reapSystemChildren(tables_);
  EXPECT_TRUE(tables_.releases.empty());
  // The run took as long as the shell did, on the real clock.
  const std::string said = log();
  EXPECT_TRUE(said.starts_with("init: /bin/sh exited after ") &&
              said.ends_with("; respawning in 1s\n"))
      << said;
  close(master);
}

// A terminal that cannot be opened: the message at every try, and the
// back-off.
CLI_TEST_F(Supervision, AskfirstOnATerminalThatCannotOpen) {
  reconcileInitServices({{"ttyNOSUCH", "", "askfirst", "/bin/sh", 6}}, tables_);
  now_ += seconds(1);
  startDueInitServices(tables_);
  std::string tryOnce =
      "init: press Enter on ttyNOSUCH to activate /bin/sh\n"
      "init: line 6: open terminal /dev/ttyNOSUCH: no such file or directory; retrying in ";
  EXPECT_EQ(log(), tryOnce + "1s\n" + tryOnce + "2s\n");
}

}  // namespace
}  // namespace kez
