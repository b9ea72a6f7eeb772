#include "frame/terminal_take.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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
      {TerminalTakeStep::kChanged, 0, "terminal /dev/pts/1 changed"},
      {TerminalTakeStep::kStandard, EBADF,
       "set standard descriptors to /dev/pts/1: bad file descriptor"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(terminalTakeError({r.step, r.err}, "/dev/pts/1").str(), r.text);
  }
}

// A terminal's own node is named; a pipe or a master without a node of its
// own is not.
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

}  // namespace
}  // namespace kez
