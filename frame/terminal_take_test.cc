#include "frame/terminal_take.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace kez
