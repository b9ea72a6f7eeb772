/*
 * Checks the size arithmetic directly, and the du command through the output, messages and exit
 * status of a run. Expected sizes of existing files come from their own stat records. The trees
 * cover hard and symbolic links, a sparse file, deep nesting and a directory that cannot be read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutils/disk_usage.h"
#include "frame/numbers.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// Sizes are taken with lstat, so a symbolic link is measured itself and not its target. They are
// computed at run time because the blocks a file gets depend on the file system.
class DuTest : public CliTest {
 protected:
  // The allocated kibibytes of a path, rounded up, as du shows them.
  std::string kib(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return std::to_string((allocatedBytes(&st) + 1023) / 1024);
  }
  int64_t bytes(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return allocatedBytes(&st);
  }
};

// Three blocks give 3 * 512 = 1536 whatever st_size says, and the size argument counts only
// without a record. Equal inode numbers on different devices are different files.
TEST(AllocatedBytes, BlocksOrSize) {
  struct stat st {};
  st.st_blocks = 3;
  st.st_size = 100000;
  EXPECT_EQ(allocatedBytes(&st), 1536);
  EXPECT_EQ(allocatedBytes(nullptr, 77), 77);
  struct stat a {
  }, b{};
  a.st_dev = b.st_dev = 5;
  a.st_ino = 9;
  b.st_ino = 9;
  EXPECT_EQ(duIdentity(a), duIdentity(b));
  b.st_dev = 6;
  EXPECT_FALSE(duIdentity(a) == duIdentity(b));
}

// A bad option stops du before any output, while an operand that fails sets the status to 1 and
// lets the next one be counted.
CLI_TEST_F(DuTest, OptionsAndErrors) {
  writeFile("f", "x");
  checkCases({
      {{"du", "-as", "."}, "", "", "du: options -a and -s are mutually exclusive\n", 1},
      {{"du", "-s", "-a", "f"}, "", "", "du: options -a and -s are mutually exclusive\n", 1},
      {{"du", "-sz", "f"}, "", "", "du: invalid option -- 'z'\n", 1},
      {{"du", "-\xc3\xa9"}, "", "", "du: invalid option -- '\xc3\xa9'\n", 1},
      {{"du", "--all"}, "", "", "du: invalid option -- '-'\n", 1},
      {{"du", "missing", "f"},
       "",
       kib("f") + "\tf\n",
       "du: missing: lstat missing: no such file or directory\n",
       1},
      // A path that cannot be examined still gets its (zero) total with -s.
      {{"du", "-sk", "--", "-s"},
       "",
       "0\t-s\n",
       "du: -s: lstat -s: no such file or directory\n",
       1},
      {{"du", "f/x"}, "", "", "du: f/x: lstat f/x: not a directory\n", 1},
  });
}

CLI_TEST_F(DuTest, TreeOrderLinksAndTotals) {
  makeDir("d/e");
  makeDir("d/empty");
  writeFile("d/e/x", std::string(10000, 'x'));
  writeFile("d/a", "a");
  ASSERT_EQ(link(path("d/e/x").c_str(), path("d/z").c_str()), 0);
  ASSERT_EQ(symlink("e/x", path("d/ln").c_str()), 0);
  // x has two names but counts once, under d/e, because e sorts before z; d/z therefore adds
  // nothing to d.
  int64_t e = bytes("d/e") + bytes("d/e/x");
  int64_t d = bytes("d") + bytes("d/a") + e + bytes("d/empty") + bytes("d/ln");
  // Sums are rounded once, at the end: two 512-byte parts show as (1024 + 1023) / 1024 = 1, where
  // rounding each part would give 2.
  auto k = [](int64_t b) { return std::to_string((b + 1023) / 1024); };
  // Entries in name order, a directory after its contents, the second name
  // of the file not counted again.
  std::string all = kib("d/a") + "\td/a\n" + kib("d/e/x") + "\td/e/x\n" + k(e) + "\td/e\n" +
                    kib("d/empty") + "\td/empty\n" + kib("d/ln") + "\td/ln\n" + k(d) + "\td\n";
  checkCases({
      {{"du", "-a", "d"}, "", all, "", 0},
      {{"du", "d"}, "", k(e) + "\td/e\n" + kib("d/empty") + "\td/empty\n" + k(d) + "\td\n", "", 0},
      // Later operands count no file already counted.
      {{"du", "-s", "d/", "d/e", "d/ln"},
       "",
       k(d) + "\td/\n" + kib("d/e") + "\td/e\n" + kib("d/ln") + "\td/ln\n",
       "",
       0},
      {{"du", "-sh", "d/empty"}, "", humanSizeUint64(bytes("d/empty")) + "\td/empty\n", "", 0},
      {{"du", "d/ln"}, "", kib("d/ln") + "\td/ln\n", "", 0},
  });
  // Joined paths are cleaned, the operand stays as typed.
  RunResult r = run("du", {"-a", "./d/./e/"});
  EXPECT_EQ(r.out, kib("d/e/x") + "\td/e/x\n" + k(e) + "\t./d/./e/\n");
  test::RunOptions in;
  in.cwd = path("d/e");
  EXPECT_EQ(run("du", {"-ak"}, in).out, kib("d/e/x") + "\tx\n" + k(e) + "\t.\n");
}

CLI_TEST_F(DuTest, SparseFileCountsAllocatedSpace) {
  int fd = open(path("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  close(fd);
  EXPECT_EQ(run("du", {"sparse"}).out, kib("sparse") + "\tsparse\n");
  // The length is 64 << 20 = 67108864 bytes, so an allocation under 1 MiB shows that the file
  // really has a hole.
  EXPECT_LT(bytes("sparse"), 1 << 20);
}

CLI_TEST_F(DuTest, DeepTree) {
  // Deeper than the walk keeps directories open at once.
  std::string rel = "t";
  makeDir(rel);
  for (int i = 0; i < 300; ++i) {
    rel += "/d";
    makeDir(rel);
  }
  writeFile(rel + "/f", "x");
  RunResult r = run("du", {"t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // One line for t and one for each of the 300 directories below it; f gets none without -a.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 301);
  // The deepest directory comes first and t last, since a directory's line follows its contents.
  std::string first = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_EQ(first.substr(first.find('\t')), "\t" + rel + "\n");
  ASSERT_GE(r.out.size(), 3u);
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\tt\n");
}

CLI_TEST_F(DuTest, UnreadableDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("d/closed/inner");
  writeFile("d/f", "x");
  makeUnreadableDir("d/closed");
  RunOptions o;
  o.asNobody = true;
  RunResult r = kez({"du", "d"}, o);
  // inner is left out because closed cannot be listed, yet closed itself still counts towards d,
  // although it gets no line.
  int64_t total = bytes("d") + bytes("d/closed") + bytes("d/f");
  EXPECT_EQ(r.out, std::to_string((total + 1023) / 1024) + "\td\n");
  EXPECT_EQ(r.err, "du: d/closed: open d/closed: permission denied\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(DuTest, WriteErrorSetsStatus) {
  writeFile("f", "x");
  RunOptions o;
  // Writes to /dev/full fail with ENOSPC, so the counting succeeds and the output alone makes the
  // status 1.
  o.stdoutFile = "/dev/full";
  RunResult r = kez({"du", "f"}, o);
  EXPECT_EQ(r.err, "du: write error: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace kez
