// Every formatter on a real block device: an unused loop device is formatted
// without the force option, the file system mounts in the test's own mount
// namespace, a file and a directory written there land on the device, and
// the image stays clean for the file system's own checker.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::LoopDevice;
using test::RunResult;

struct LoopMountRow {
  std::string type;  // the kernel's name, and the formatter's mkfs.TYPE
  off_t size;        // the image: the smallest size the formatter takes, or more
  // The machine's tools: the checker (status 0: clean), and the one that
  // shows the written file; "IMG" stands for the image.
  std::vector<std::string> check, look;
  std::string shows;  // what look prints about the file
  bool whole;         // shows is all of look's output, not a part of it
};

void PrintTo(const LoopMountRow& row, std::ostream* os) { *os << row.type; }

class LoopMountTest : public test::CliTest, public ::testing::WithParamInterface<LoopMountRow> {
 protected:
  // Runs the machine's tool argv[0] with IMG replaced by image.
  RunResult tool(std::vector<std::string> argv, const std::string& image) {
    for (std::string& a : argv)
      if (a == "IMG") a = image;
    return test::runProgram(test::systemTool(argv[0]), argv, withDefaults({}));
  }
};

NAMESPACE_TEST_P(LoopMountTest, FormatsMountsAndStaysClean) {
  const LoopMountRow& row = GetParam();
  for (const std::string& t : {row.check[0], row.look[0]})
    if (test::systemTool(t).empty())
      GTEST_SKIP() << t << " is not installed (scripts/install-deps.sh)";
  std::ifstream fs("/proc/filesystems");
  std::string filesystems((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
  if (filesystems.find("\t" + row.type + "\n") == std::string::npos)
    GTEST_SKIP() << "the kernel has no " << row.type;
  test::makeImage(path("img"), "", row.size);
  std::optional<LoopDevice> loop = LoopDevice::attach(path("img"));
  if (!loop) return;
  ASSERT_EQ(kez({"mkfs." + row.type, loop->path()}), (RunResult{"", "", 0}));
  makeDir("mnt");
  const std::string dev = loop->path(), mnt = path("mnt");
  std::optional<RunResult> w = test::inNamespaces(CLONE_NEWNS, [&] {
    if (mount(dev.c_str(), mnt.c_str(), row.type.c_str(), 0, nullptr) != 0) {
      // A kernel may keep its block devices from being mounted at all; a
      // file system it cannot read (EINVAL and the like) is kez's fault.
      int e = errno;
      printf("mount: %s\n", strerror(e));
      return e == EPERM || e == EACCES || e == EBUSY ? 100 : 1;
    }
    FILE* f = fopen((mnt + "/hello").c_str(), "w");
    if (!f || fputs("written inside\n", f) < 0 || fclose(f) != 0) return 2;
    if (mkdir((mnt + "/sub").c_str(), 0755) != 0) return 3;
    return umount(mnt.c_str()) == 0 ? 0 : 4;
  });
  if (!w) return;
  if (w->status == 100) GTEST_SKIP() << "the kernel refuses the mount: " << w->out;
  ASSERT_EQ(w->status, 0) << *w;
  loop.reset();
  RunResult clean = tool(row.check, path("img"));
  EXPECT_EQ(clean.status, 0) << clean;
  RunResult look = tool(row.look, path("img"));
  if (row.whole)
    EXPECT_EQ(look.out, row.shows) << look;
  else
    EXPECT_NE(look.out.find(row.shows), std::string::npos) << look;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, LoopMountTest,
    ::testing::Values(LoopMountRow{"ext4",
                                   128 << 20,
                                   {"e2fsck", "-fn", "IMG"},
                                   {"debugfs", "-R", "cat /hello", "IMG"},
                                   "written inside\n",
                                   true},
                      LoopMountRow{"xfs",
                                   off_t{1} << 30,
                                   {"xfs_repair", "-n", "-f", "IMG"},
                                   {"xfs_db", "-r", "-c", "ls /", "IMG"},
                                   "hello",
                                   false},
                      LoopMountRow{"btrfs",
                                   256 << 20,
                                   {"btrfs", "check", "IMG"},
                                   {"btrfs", "inspect-internal", "dump-tree", "-t", "5", "IMG"},
                                   "name: hello",
                                   false}),
    [](const ::testing::TestParamInfo<LoopMountRow>& info) { return info.param.type; });

}  // namespace
}  // namespace kez
