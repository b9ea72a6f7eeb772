#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "frame/output.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {

struct DfRow {
  std::string source, size, used, available, percent, target;
};
DfRow dfRowFromCounts(uint64_t blocks, uint64_t free, uint64_t avail, uint64_t blockSize,
                      const std::string& source, const std::string& fstype,
                      const std::string& mountpoint, bool human);

namespace {

using test::CliTest;
using test::RunResult;

TEST(DfRowFromCounts, SizesAndCeilingPercent) {
  DfRow r = dfRowFromCounts(1000, 400, 300, 4096, "/dev/x", "ext4", "/m", false);
  EXPECT_EQ(r.size, "4000");
  EXPECT_EQ(r.used, "2400");
  EXPECT_EQ(r.available, "1200");
  EXPECT_EQ(r.percent, "67%");
  r = dfRowFromCounts(1000, 400, 300, 4096, "", "tmpfs", "/m", true);
  EXPECT_EQ(r.source, "tmpfs");
  EXPECT_EQ(r.size, "4.0M");
  EXPECT_EQ(r.used, "2.4M");
  EXPECT_EQ(r.percent, "67%");
  EXPECT_EQ(dfRowFromCounts(0, 0, 0, 0, "s", "t", "/", false).percent, "0%");
  EXPECT_EQ(dfRowFromCounts(3, 1, 1, 512, "s", "t", "/", false).size, "2");  // 1536 bytes round up
  EXPECT_EQ(dfRowFromCounts(100, 0, 0, 1024, "s", "t", "/", false).percent, "100%");
}

class DfTest : public CliTest {};

const std::string kHeader = "Filesystem     1K-blocks  Used Available Use% Mounted on\n";

NAMESPACE_TEST_F(DfTest, OperandsAndErrors) {
  writeFile("f", "x");
  // The numbers of a busy filesystem change between runs: one way only.
  RunResult r = kez({"df", ".", "f"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.err, "");
  size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string header = r.out.substr(0, nl + 1);
  EXPECT_EQ(header.substr(0, 10), "Filesystem");
  EXPECT_NE(header.find("1K-blocks"), std::string::npos);
  EXPECT_EQ(header.substr(header.size() - 17), " Use% Mounted on\n");
  std::string rows = r.out.substr(nl + 1);
  size_t mid = rows.find('\n');
  ASSERT_NE(mid, std::string::npos);
  // One filesystem, two rows of the same source and mount point.
  std::string row1 = rows.substr(0, mid + 1), row2 = rows.substr(mid + 1);
  EXPECT_EQ(row1.substr(0, row1.find(' ')), row2.substr(0, row2.find(' ')));
  EXPECT_EQ(row1.substr(row1.find("% ")), row2.substr(row2.find("% ")));
  // Right-aligned columns: every line is as long as the header up to "Use%".
  EXPECT_EQ(rows.find('%'), header.find("%"));

  checkCases({
      {{"df", "missing", "--", "-h"},
       "",
       kHeader,
       "df: missing: No such file or directory\ndf: -h: No such file or directory\n",
       1},
      {{"df", "-x"}, "", "", "df: invalid option \"-x\"\n", 1},
      {{"df", "-hk"}, "", "", "df: invalid option \"-hk\"\n", 1},
      {{"df", "f/x"}, "", kHeader, "df: f/x: Not a directory\n", 1},
  });
  std::string human = linked("df", {"-h", "-k", "-P", "--human-readable", "."}).out;
  EXPECT_EQ(human.substr(0, 10), "Filesystem");
  EXPECT_NE(human.find("  Size  Used Avail Use% Mounted on\n"), std::string::npos) << human;
}

NAMESPACE_TEST_F(DfTest, AllMountsSkipPseudoAndDuplicates) {
  // The numbers of a busy filesystem change between runs: one way only.
  RunResult plain = kez({"df"});
  RunResult all = linked("df", {"-a"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(plain.out.find(" /proc\n"), std::string::npos);
  EXPECT_NE(all.out.find(" /proc\n"), std::string::npos);
  EXPECT_LT(plain.out.size(), all.out.size());
}

// A mount with a space and a bind mount of it, in a private mount namespace.
NAMESPACE_TEST_F(DfTest, DecodesMountPointsAndListsBindMountsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  makeDir("a b");
  makeDir("bind");
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    std::string ab = path("a b"), bind = path("bind");
    if (mount("kez df test", ab.c_str(), "tmpfs", 0, "size=4m") != 0) return 77;
    if (mount((ab).c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    std::string sub = path("a b/sub");
    if (mkdir(sub.c_str(), 0755) != 0) return 1;
    // kez runs as a child of this one, in the same namespaces.
    printf("%s--\n%s", kez({"df", sub}).out.c_str(), kez({"df"}).out.c_str());
    return 0;
  });
  if (!r) return;  // skipped: no private mount namespace
  if (r->status == 77) GTEST_SKIP() << "no tmpfs mount";
  std::string out = r->out;
  size_t sep = out.find("--\n");
  ASSERT_NE(sep, std::string::npos) << out;
  std::string one = out.substr(0, sep), listing = out.substr(sep + 3);
  std::string want =
      strf("\nkez df test         4096     0      4096   0%% %s\n", path("a b").c_str());
  EXPECT_NE(one.find(want), std::string::npos) << one;
  // The bind mount shows the same device again: listed once.
  EXPECT_NE(listing.find(strf(" %s\n", path("a b").c_str())), std::string::npos) << listing;
  EXPECT_EQ(listing.find(strf(" %s\n", path("bind").c_str())), std::string::npos) << listing;
}

}  // namespace
}  // namespace kez
