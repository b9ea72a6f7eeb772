#include "frame/descriptors.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// The checks run in a forked child, which may close its standard
// descriptors; each failing check ends it with its own number.
constexpr int kPassed = 0;

bool failsWith(long result, int code) { return result == -1 && errno == code; }

// Descriptor n, held by a stand-in, is closed for every use and for every
// program; the other two standard descriptors are as they were; whatever is
// opened next lands above 2. procThere: /proc is mounted, so the reopen by
// name can be tried.
int standInHolds(int n, bool procThere) {
  int flags = fcntl(n, F_GETFD);
  if (flags == -1 || (flags & FD_CLOEXEC) == 0) return 11;
  if (!standardClosed(n) || standardForProgram(n) != -1) return 12;
  for (int m = 0; m <= 2; ++m) {
    if (m != n && (standardClosed(m) || standardForProgram(m) != m)) return 13;
  }
  char c = 0;
  if (!failsWith(read(n, &c, 1), EBADF)) return 14;
  if (!failsWith(write(n, "x", 1), EBADF)) return 15;
  struct termios t;
  if (!failsWith(ioctl(n, TCGETS, &t), EBADF)) return 16;
  if (procThere) {
    const std::string byName = "/proc/self/fd/" + std::to_string(n);
    if (open(byName.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 17;
    if (open(byName.c_str(), O_WRONLY | O_CLOEXEC) >= 0) return 18;
  }
  int fds[2];
  if (open("/", O_RDONLY | O_CLOEXEC) <= 2) return 19;
  if (pipe2(fds, O_CLOEXEC) != 0 || fds[0] <= 2 || fds[1] <= 2) return 20;
  if (socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) <= 2) return 21;
  if (eventfd(0, EFD_CLOEXEC) <= 2) return 22;
  // A second hold leaves the stand-in as it is.
  struct stat before, after;
  if (fstat(n, &before) != 0 || holdClosedStandardDescriptors() || fstat(n, &after) != 0) return 23;
  if (before.st_ino != after.st_ino || before.st_dev != after.st_dev) return 24;
  return kPassed;
}

// Makes open_tree fail as on a kernel without it (the filter stays with the
// forked child that installs it).
bool refuseOpenTree() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open_tree, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(StandardDescriptors, ClosedOnesAreHeld) {
  for (int n = 0; n <= 2; ++n) {
    SCOPED_TRACE("descriptor " + std::to_string(n));
    test::RunResult r = test::runFunction([n] {
      close(n);
      if (holdClosedStandardDescriptors()) return 10;
      return standInHolds(n, true);
    });
    EXPECT_EQ(r.status, kPassed) << r;
  }
}

TEST(StandardDescriptors, AllClosedAreHeldEach) {
  test::RunResult r = test::runFunction([] {
    for (int n = 0; n <= 2; ++n) close(n);
    if (holdClosedStandardDescriptors()) return 10;
    for (int n = 0; n <= 2; ++n) {
      if (!standardClosed(n)) return 11 + n;
    }
    return open("/", O_RDONLY | O_CLOEXEC) > 2 ? kPassed : 14;
  });
  EXPECT_EQ(r.status, kPassed) << r;
}

TEST(StandardDescriptors, OpenOnesStayAsTheyAre) {
  test::RunResult r = test::runFunction([] {
    struct stat before[3], after[3];
    for (int n = 0; n <= 2; ++n) {
      if (fstat(n, &before[n]) != 0) return 10;
    }
    if (holdClosedStandardDescriptors()) return 11;
    for (int n = 0; n <= 2; ++n) {
      if (fstat(n, &after[n]) != 0 || after[n].st_ino != before[n].st_ino) return 12;
      if (standardClosed(n) || standardForProgram(n) != n) return 13;
    }
    return kPassed;
  });
  EXPECT_EQ(r.status, kPassed) << r;
}

// Closing puts a stand-in in place; placing puts a file there for real (not
// close-on-exec, as a standard file is); any path-only handle counts as
// closed, a stand-in's saved copy put back included.
TEST(StandardDescriptors, CloseAndPlace) {
  test::RunResult r = test::runFunction([] {
    if (closeStandard(0) != 0 || !standardClosed(0)) return 10;
    char c = 0;
    if (!failsWith(read(0, &c, 1), EBADF)) return 11;
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (saved <= 2 || null <= 2 || placeOnStandard(null, 0) != 0) return 12;
    if (standardClosed(0) || (fcntl(0, F_GETFD) & FD_CLOEXEC) != 0) return 13;
    if (read(0, &c, 1) != 0) return 14;
    if (placeOnStandard(saved, 0) != 0 || !standardClosed(0)) return 15;
    int path = open("/", O_PATH | O_CLOEXEC);
    if (placeOnStandard(null, 0) != 0 || placeOnStandard(path, 0) != 0 || !standardClosed(0))
      return 16;
    if (standardClosed(3) || standardClosed(-1)) return 17;
    return kPassed;
  });
  EXPECT_EQ(r.status, kPassed) << r;
}

// Where the kernel refuses open_tree, the stand-in is made through /proc;
// without /proc too, from the root directory. Both hold alike.
TEST(StandardDescriptors, HeldWithoutOpenTree) {
  for (int n = 0; n <= 2; ++n) {
    SCOPED_TRACE("descriptor " + std::to_string(n));
    test::RunResult r = test::runFunction([n] {
      if (!refuseOpenTree()) return 9;
      close(n);
      if (holdClosedStandardDescriptors()) return 10;
      return standInHolds(n, true);
    });
    EXPECT_EQ(r.status, kPassed) << r;
  }
}

NAMESPACE_TEST(StandardDescriptors, HeldWithoutOpenTreeOrProc) {
  for (int n = 0; n <= 2; ++n) {
    SCOPED_TRACE("descriptor " + std::to_string(n));
    std::optional<test::RunResult> r = test::inNamespaces(CLONE_NEWUSER | CLONE_NEWNS, [n] {
      if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 126;
      if (!refuseOpenTree()) return 9;
      close(n);
      if (holdClosedStandardDescriptors()) return 10;
      return standInHolds(n, false);
    });
    if (!r) return;
    if (r->status == 126) GTEST_SKIP() << "the kernel refused a tmpfs over /proc";
    EXPECT_EQ(r->status, kPassed) << *r;
  }
}

}  // namespace
}  // namespace kez
