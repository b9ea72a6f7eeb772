#include "frame/terminal_take.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frame/unique_fd.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Each failed step names itself and the terminal.
TEST(TerminalTake, StepErrors) {
  struct Row {
    TerminalTakeStep step;
    int err;
    std::string text;
  };
  const Row rows[] = {
      {TerminalTakeStep::kDone, 0, ""},
      {TerminalTakeStep::kInspect, ENOTTY,
       "stat terminal /dev/pts/1: inappropriate ioctl for device"},
      {TerminalTakeStep::kOwner, EPERM, "set terminal owner /dev/pts/1: operation not permitted"},
      {TerminalTakeStep::kMode, EROFS, "set terminal mode /dev/pts/1: read-only file system"},
      {TerminalTakeStep::kSession, EPERM, "start session for /dev/pts/1: operation not permitted"},
      {TerminalTakeStep::kControl, EPERM,
       "set controlling terminal /dev/pts/1: operation not permitted"},
      {TerminalTakeStep::kHangUp, EPERM, "hang up terminal /dev/pts/1: operation not permitted"},
      {TerminalTakeStep::kOpen, ENOENT, "open /dev/pts/1: no such file or directory"},
      {TerminalTakeStep::kDiscipline, EINVAL,
       "set line discipline of /dev/pts/1: invalid argument"},
      {TerminalTakeStep::kChanged, 0, "terminal /dev/pts/1 changed"},
      {TerminalTakeStep::kStandard, EBADF,
       "set standard descriptors to /dev/pts/1: bad file descriptor"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(terminalTakeError({r.step, r.err}, "/dev/pts/1").str(), r.text);
  }
}

// A terminal's own node is named, also under a line discipline that
// answers no terminal request; a pipe or a master without a node of its own
// is not.
TEST(TerminalTake, NodeNames) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string name = ptsname(master);
  int slave = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  Result<std::string> got = terminalNodeName(slave);
  EXPECT_EQ(got.err.str(), "");
  EXPECT_EQ(got.value, name);
  // The discipline that passes nothing, which any holder of a terminal may
  // set (when the kernel has it).
  int discipline = 27;
  if (ioctl(slave, TIOCSETD, &discipline) == 0) {
    got = terminalNodeName(slave);
    EXPECT_EQ(got.err.str(), "");
    EXPECT_EQ(got.value, name);
    discipline = N_TTY;
    EXPECT_EQ(ioctl(slave, TIOCSETD, &discipline), 0);
  }
  // The slave is no session's terminal, so the master leads nowhere.
  EXPECT_EQ(terminalNodeName(master).err.str(), "cannot find the device node of this terminal");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(terminalNodeName(p[0]).err.str(),
            "find terminal device: inappropriate ioctl for device");
  close(p[0]);
  close(p[1]);
  close(slave);
  close(master);
}

// The node picked by number for a terminal reached through a shared node:
// outside the pseudo-terminal numbers the one node with the number wherever
// it stands (a kernel console no session holds); a pseudo-terminal's only
// when it opens the caller's session's terminal, since another
// pseudo-terminal file system has a node of the same number; a shared node
// never.
TEST(TerminalTake, NodeChosenByNumber) {
  const dev_t tty1 = makedev(4, 1), serial = makedev(4, 64), pts3 = makedev(136, 3);
  const std::vector<TerminalNode> kernelConsoles = {
      {"/dev/console", makedev(5, 1)}, {"/dev/tty", makedev(5, 0)},
      {"/dev/tty0", makedev(4, 0)},    {"/dev/tty1", tty1},
      {"/dev/tty2", makedev(4, 2)},    {"/dev/ttyS0", serial},
  };
  struct Row {
    const char* what;
    dev_t device;
    std::vector<TerminalNode> nodes;
    std::string want;  // "" for none
  };
  const Row rows[] = {
      {"virtual console", tty1, kernelConsoles, "/dev/tty1"},
      {"serial console", serial, kernelConsoles, "/dev/ttyS0"},
      {"first of two nodes", tty1, {{"/dev/tty1", tty1}, {"/dev/vc1", tty1}}, "/dev/tty1"},
      {"no node", makedev(4, 9), kernelConsoles, ""},
      {"the shared console node", makedev(5, 1), kernelConsoles, ""},
      {"another file system's pseudo-terminal", pts3, {{"/dev/pts/3", pts3}}, ""},
      {"the session's pseudo-terminal", pts3, {{"/dev/pts/3", pts3, true}}, "/dev/pts/3"},
      {"a pseudo-terminal bound at /dev/console",
       pts3,
       {{"/dev/pts/3", pts3}, {"/dev/console", pts3, true}},
       "/dev/console"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = chooseTerminalNode(r.device, r.nodes);
    if (r.want.empty()) {
      EXPECT_EQ(got.err.str(), "cannot find the device node of this terminal") << r.what;
    } else {
      EXPECT_EQ(got.err.str(), "") << r.what;
      EXPECT_EQ(got.value, r.want) << r.what;
    }
  }
}

class TerminalIdentityTest : public test::CliTest {};

// Which terminal a descriptor is. A second pseudo-terminal file system
// numbers its terminals from 0 as well: its pts/0 is not the first one's.
// A terminal reached through its node bound elsewhere is itself; through
// /dev/tty, which tells no file system, it counts as any of its number.
NAMESPACE_TEST_F(TerminalIdentityTest, PseudoTerminalsOfTwoFileSystems) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount pseudo-terminal file systems";
  const std::string first = path("first"), second = path("second"), bound = path("bound");
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  writeFile("bound", "");
  std::optional<test::RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    // pts/0 of each file system, opened by its node; 126: not granted.
    auto terminal = [](const std::string& dir) {
      if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0600") != 0) return -1;
      const int master = open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY);
      int unlock = 0;
      if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0) return -1;
      return open((dir + "/0").c_str(), O_RDWR | O_NOCTTY);
    };
    const int one = terminal(first), other = terminal(second);
    if (one < 0 || other < 0) return 126;
    if (mount((first + "/0").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return 2;
    const int throughBind = open(bound.c_str(), O_RDWR | O_NOCTTY);
    if (setsid() < 0 || ioctl(other, TIOCSCTTY, 0) != 0) return 3;
    const int throughTty = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (throughBind < 0 || throughTty < 0) return 4;
    const struct {
      const char* what;
      int a, b;
      bool same;
    } rows[] = {
        {"pts/0 of two file systems", one, other, false},
        {"a node bound elsewhere", one, throughBind, true},
        {"/dev/tty of the session's terminal", other, throughTty, true},
        {"/dev/tty and another of its number", one, throughTty, true},
        {"itself", other, other, true},
    };
    int failed = 0;
    for (const auto& row : rows) {
      if (sameTerminal(terminalIdentity(row.a), terminalIdentity(row.b)) != row.same) {
        printf("%s: not %s\n", row.what, row.same ? "the same" : "another");
        failed = 1;
      }
    }
    if (terminalIdentity(one).device != terminalIdentity(other).device) {
      printf("pts/0 of two file systems: numbers differ\n");
      failed = 1;
    }
    return failed;
  });
  if (!r) return;
  if (r->status == 126) GTEST_SKIP() << "the kernel refused a pseudo-terminal file system";
  EXPECT_EQ(r->status, 0) << *r;
}

// A pseudo-terminal tells nothing of what its other side read, so a wait
// for its output to show lasts until its moment, unless that side is
// closed: then nothing will be read, and the wait ends at once.
TEST(TerminalTake, NoWaitForAClosedReader) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  UniqueFd slave(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());
  ASSERT_EQ(write(slave.get(), "unread\n", 7), 7);
  timespec past{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &past), 0);
  EXPECT_FALSE(awaitTerminalOutputShown(slave.get(), past));
  master.reset();
  timespec far = past;
  far.tv_sec += 600;
  EXPECT_FALSE(awaitTerminalOutputShown(slave.get(), far));
  timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
  EXPECT_LT(now.tv_sec, far.tv_sec);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(awaitTerminalOutputShown(p[1], far));
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace kez
