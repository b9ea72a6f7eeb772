/*
 * Tests the scan behind ncdu on real directory trees, and the fixed layout of its sizes. A tree is
 * made in the test's directory, walked, and turned into indented text by dump(), so that names,
 * order, marks and item counts are compared in one go. Byte sums are checked against what stat
 * reports for the same files, because the size of a directory itself depends on the file system.
 * Entries belong to the ncduScan that made them, so each scan stays in scope while its entries are
 * read.
 */
#include "process/ncdu_scan.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

// Stepping starts at 1000 and not at 1024, which keeps the number to three digits before the
// point: 1000 bytes are 0.98 KiB, shown as 1.0. Two rows go beyond that. UINT64_MAX stops at the
// last unit, and 999999 with si is 999.999 after one step, too small for another, and is then
// rounded up by the format.
TEST(NcduSize, Layout) {
  struct Row {
    uint64_t bytes;
    bool si;
    const char* want;
  } rows[] = {
      {0, false, "  0.0   B"},
      {999, false, "999.0   B"},
      {1000, false, "  1.0 KiB"},
      {1536, false, "  1.5 KiB"},
      {123456789, false, "117.7 MiB"},
      {uint64_t{1} << 50, false, "  1.0 PiB"},
      {UINT64_MAX, false, "16384.0 PiB"},
      {1000, true, "  1.0 kB"},
      {0, true, "  0.0  B"},
      {999999, true, "1000.0 kB"},
      {1500000000, true, "  1.5 GB"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ncduSize(r.bytes, r.si), r.want) << r.bytes << (r.si ? " si" : "");
}

// The tree as lines: names indented by depth, "/" after a directory, "@"
// after a link, "!" after a failed entry, and the item count.
void dump(const ncduEntry& e, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  // The root is printed as "." so that the text does not depend on where the tree lies.
  out += depth == 0 ? "." : e.name;
  if (e.directory) out += '/';
  if (e.symlink) out += '@';
  if (e.failed) out += '!';
  out.append(" ").append(std::to_string(e.items)).append("\n");
  for (const ncduEntry* c : e.children) {
    // A wrong parent pointer shows up as an extra line, so every comparison of a dump checks the
    // links upwards too.
    if (c->parent != &e) out += "(bad parent)\n";
    dump(*c, depth + 1, out);
  }
}

std::string scanDump(const std::string& root, bool oneFileSystem = false,
                     std::vector<std::string> excludes = {}) {
  ncduScan s = newNcduScan(root, false, oneFileSystem, false, std::move(excludes));
  std::string out;
  dump(*s.walk(root), 0, out);
  return out;
}

const ncduEntry* child(const ncduEntry& e, const std::string& name) {
  for (const ncduEntry* c : e.children)
    if (c->name == name) return c;
  return nullptr;
}

class NcduScanTest : public CliTest {
 protected:
  // writeFile with the missing directories above rel made first.
  void put(const std::string& rel, std::string_view content) {
    // rel needs a slash: without one rfind() gives npos and the whole name would be made a
    // directory.
    makeDir(rel.substr(0, rel.rfind('/')));
    writeFile(rel, content);
  }
  uint64_t sizeOf(const std::string& rel) { return static_cast<uint64_t>(info(rel).st_size); }
  uint64_t diskOf(const std::string& rel) {
    // st_blocks counts units of 512 bytes on Linux, whatever the block size of the file system.
    return static_cast<uint64_t>(info(rel).st_blocks) * 512;
  }
};

// The walk is sorted, so a is met before b and carries the weight of the shared file. b weighs
// nothing but is still an item, which makes 3 items while the sums hold the megabyte once.
CLI_TEST_F(NcduScanTest, HardLinksCountOnce) {
  makeDir("t");
  put("t/a", std::string(1 << 20, 'x'));
  ASSERT_EQ(::link(path("t/a").c_str(), path("t/b").c_str()), 0);
  put("t/c", "12345");
  ncduScan s = newNcduScan(path("t"), false, false, false, {});
  ncduEntry* root = s.walk(path("t"));
  // walk() names the root by its last component alone. The full path is put there because path()
  // joins the names from the root down.
  root->name = path("t");
  ASSERT_EQ(root->children.size(), 3u);
  const ncduEntry* a = child(*root, "a");
  const ncduEntry* b = child(*root, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, uint64_t{1} << 20);
  EXPECT_EQ(a->disk, diskOf("t/a"));
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(b->disk, 0u);
  EXPECT_EQ(root->items, 3);
  EXPECT_EQ(root->size, sizeOf("t") + (1 << 20) + 5);
  EXPECT_EQ(root->disk, diskOf("t") + diskOf("t/a") + diskOf("t/c"));
  EXPECT_EQ(a->path(), path("t/a"));
}

// Names are in byte order, so "B" (0x42) comes before "a" (0x61). Each directory counts its own
// size as well as those below it: d is itself, e, and the 3 and 4 bytes of the files.
CLI_TEST_F(NcduScanTest, SumsAndOrder) {
  makeDir("t/d/e");
  put("t/d/e/f", "123");
  put("t/d/g", "4567");
  put("t/B", "1");
  put("t/a", "");
  ASSERT_EQ(::symlink("d", path("t/link").c_str()), 0);
  ncduScan s = newNcduScan(path("t"), false, false, false, {});
  ncduEntry* root = s.walk(path("t"));
  root->name = path("t");
  std::string out;
  dump(*root, 0, out);
  EXPECT_EQ(out,
            "./ 7\n"
            "  B 0\n"
            "  a 0\n"
            "  d/ 3\n"
            "    e/ 1\n"
            "      f 0\n"
            "    g 0\n"
            "  link@ 0\n");
  const ncduEntry* d = child(*root, "d");
  const ncduEntry* link = child(*root, "link");
  ASSERT_TRUE(d && link);
  EXPECT_EQ(d->size, sizeOf("t/d") + sizeOf("t/d/e") + 3 + 4);
  EXPECT_EQ(d->disk, diskOf("t/d") + diskOf("t/d/e") + diskOf("t/d/e/f") + diskOf("t/d/g"));
  EXPECT_EQ(link->size, 1u);  // the link's own length, never entered
  EXPECT_FALSE(link->directory);
  EXPECT_EQ(root->size, sizeOf("t") + d->size + 1 + 1);
  EXPECT_EQ(d->children[0]->children[0]->path(), path("t/d/e/f"));
}

// Without patterns there are 12 entries, as the last row shows. Excluding "build" takes away
// three: the directory, the file inside it, which is never visited, and the file src/build, since
// patterns apply to names at every depth. "|" separates alternatives within one pattern.
CLI_TEST_F(NcduScanTest, Excludes) {
  for (const char* f : {"t/x.o", "t/y.a", "t/keep.c", "t/src/z.o", "t/src/build", "t/src/w.c",
                        "t/build/inside", "t/src/deep/lib.a", "t/src/deep/main.c"})
    put(f, "data");
  struct Row {
    std::vector<std::string> excludes;
    std::string want;
  } rows[] = {
      {{"*.o|*.a"},
       "./ 8\n  build/ 1\n    inside 0\n  keep.c 0\n  src/ 4\n    build 0\n    deep/ 1\n"
       "      main.c 0\n    w.c 0\n"},
      {{"build"},
       "./ 9\n  keep.c 0\n  src/ 5\n    deep/ 2\n      lib.a 0\n      main.c 0\n    w.c 0\n"
       "    z.o 0\n  x.o 0\n  y.a 0\n"},
      {{"*.o|*.a", "build"},
       "./ 5\n  keep.c 0\n  src/ 3\n    deep/ 1\n      main.c 0\n    w.c 0\n"},
      // A malformed alternative matches nothing; the others still do.
      {{"[|*.c"},
       "./ 9\n  build/ 1\n    inside 0\n  src/ 4\n    build 0\n    deep/ 1\n      lib.a 0\n"
       "    z.o 0\n  x.o 0\n  y.a 0\n"},
      // Names only: a pattern with a slash never matches.
      {{"src/*"},
       "./ 12\n  build/ 1\n    inside 0\n  keep.c 0\n  src/ 6\n    build 0\n    deep/ 2\n"
       "      lib.a 0\n      main.c 0\n    w.c 0\n    z.o 0\n  x.o 0\n  y.a 0\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(scanDump(path("t"), false, r.excludes), r.want) << r.want;
}

// Mode 0444 lets another user list listonly but not examine what is in it, so its file never
// becomes an entry and the item count stays 0. locked cannot even be opened. The scan must run as
// another user because root passes such permission checks. The failure marks only the directory
// concerned, not those above it.
CLI_TEST_F(NcduScanTest, UnreadableDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the scan as another user";
  makeDir("t/open");
  put("t/open/f", "1");
  put("t/locked/secret", "1234");
  makeUnreadableDir("t/locked");
  put("t/listonly/a", "12");
  ASSERT_EQ(::chmod(path("t/listonly").c_str(), 0444), 0);
  const std::string root = path("t");
  RunResult r = test::runFunction(
      [&] {
        ncduScan s = newNcduScan(root, false, false, false, {});
        const ncduEntry* e = s.walk(root);
        std::string out;
        dump(*e, 0, out);
        for (const ncduEntry* c : e->children)
          out += c->name + " " + std::to_string(c->size) + "\n";
        std::fputs(out.c_str(), stdout);
        return 0;
      },
      {.asNobody = true});
  ASSERT_EQ(r.status, 0) << r;
  // A directory that cannot be listed, and one whose entries cannot be
  // examined, both count only themselves.
  EXPECT_EQ(r.out,
            "./ 4\n  listonly/! 0\n  locked/! 0\n  open/ 1\n    f 0\n"
            "listonly " +
                std::to_string(sizeOf("t/listonly")) + "\n" + "locked " +
                std::to_string(sizeOf("t/locked")) + "\n" + "open " +
                std::to_string(sizeOf("t/open") + 1) + "\n");
}

NAMESPACE_TEST_F(NcduScanTest, OneFileSystemLeavesMountsOut) {
  put("t/here", "1");
  makeDir("t/sub/mnt");
  const std::string root = path("t");
  const std::string mnt = path("t/sub/mnt");
  // The mount is made in a mount namespace of its own, so it does not show outside. The return
  // values 2 and 3 tell which step of the setup failed.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWNS, [&] {
    if (::mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) return 2;
    std::FILE* f = std::fopen((mnt + "/inside").c_str(), "w");
    if (!f) return 3;
    std::fclose(f);
    std::string both = scanDump(root, false) + "--\n" + scanDump(root, true);
    std::fputs(both.c_str(), stdout);
    return 0;
  });
  if (!r) return;
  ASSERT_EQ(r->status, 0) << *r;
  // The mount point is left out together with its contents, because examining it gives the device
  // of the mounted file system. That is why sub has no items in the second scan.
  EXPECT_EQ(r->out,
            "./ 4\n  here 0\n  sub/ 2\n    mnt/ 1\n      inside 0\n--\n"
            "./ 2\n  here 0\n  sub/ 0\n");
}

}  // namespace
}  // namespace kez
