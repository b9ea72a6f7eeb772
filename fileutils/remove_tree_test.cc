/*
 * Exercises the removal functions on real trees under a fresh temporary directory. Plain removal
 * is checked for what it must leave alone: targets of links, read-only entries, and directories
 * outside the tree while another thread swaps links in. Removal after a move is checked in a fixed
 * order: build a tree, record it with recordTree, change it, call removeCarried, then compare the
 * kept list and what is left on disk. An Error converts to true when something failed, so
 * EXPECT_FALSE on a result means success.
 */
#include "fileutils/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kez-rmtree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not report failure by throwing, so leftovers that
    // cannot be removed do not break the teardown.
    fs::remove_all(root_, ec);
  }
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel) { std::ofstream(p(rel)) << "x"; }
  void dir(const std::string& rel) { fs::create_directories(p(rel)); }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat looks at the name itself, so a dangling link exists here; any lstat failure counts as
    // absent.
    return lstat(p(rel).c_str(), &st) == 0;
  }
  static int openFds() {
    int n = 0;
    // The iterator's own descriptor is counted too, but in both readings that are compared, so the
    // difference stays right.
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
  }
  std::string root_;
};

TEST_F(RemoveTreeTest, RemovesTreeButNotWhatLinksInsidePointTo) {
  dir("outside/sub");
  file("outside/keep");
  file("outside/sub/keep");
  dir("t/a/b/c");
  file("t/f");
  file("t/a/b/g");
  ASSERT_EQ(symlink(p("outside").c_str(), p("t/a/dirlink").c_str()), 0);
  // The target is relative to the link's directory: from t/a, two steps up is the test directory,
  // so it does lead to outside/keep.
  ASSERT_EQ(symlink("../../outside/keep", p("t/a/filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", p("t/a/b/dangling").c_str()), 0);
  // A fifo must go by name: opening one to read would wait for a writer.
  ASSERT_EQ(mkfifo(p("t/a/fifo").c_str(), 0600), 0);

  int before = openFds();
  EXPECT_FALSE(removeTree(p("t")));
  EXPECT_FALSE(exists("t"));
  EXPECT_TRUE(exists("outside/keep"));
  EXPECT_TRUE(exists("outside/sub/keep"));
  // An equal count shows that the walk closed the directory descriptors it opened.
  EXPECT_EQ(openFds(), before);
}

TEST_F(RemoveTreeTest, OperandLinkToDirectoryIsRemovedAsLink) {
  dir("real/x");
  ASSERT_EQ(symlink(p("real").c_str(), p("l").c_str()), 0);
  EXPECT_FALSE(removeTree(p("l")));
  EXPECT_FALSE(exists("l"));
  EXPECT_TRUE(exists("real/x"));
  // A trailing slash names the link, not its target.
  ASSERT_EQ(symlink(p("real").c_str(), p("l2").c_str()), 0);
  // The slashes make the first try by removeOne fail, as l2 is no directory. splitPath then strips
  // them, and the walk removes l2 as a name in its parent.
  EXPECT_FALSE(removeTree(p("l2") + "//"));
  EXPECT_TRUE(exists("real/x"));
}

TEST_F(RemoveTreeTest, MissingIsNoErrorAndDotIsRefused) {
  EXPECT_FALSE(removeTree(p("missing")));
  EXPECT_FALSE(removeTree(p("missing/deeper")));
  EXPECT_FALSE(removeTree(""));
  dir("d/e");
  // "d/e/./" is refused as well, since trailing slashes are dropped before the last component is
  // looked at. The check comes before any removal, so d/e must survive.
  for (std::string bad : {p("d/."), p("d/e/./"), std::string(".")}) {
    Error e = removeTree(bad);
    EXPECT_EQ(e.code(), EINVAL) << bad;
  }
  EXPECT_TRUE(exists("d/e"));
  file("plain");
  EXPECT_FALSE(removeTree(p("plain")));
  EXPECT_FALSE(exists("plain"));
}

TEST_F(RemoveTreeTest, DeepAndWideTrees) {
  // Deeper than the descriptors the walk keeps open, with files at every
  // level, and one directory larger than a single listing buffer.
  std::string rel = "deep";
  // The side branches appear at i = 0, 50, 100, 150, 200 and 250, so the walk must come back to
  // directories high up and still find their remaining entries.
  for (int i = 0; i < 300; ++i) {
    rel += "/d";
    dir(rel);
    file(rel + "/f");
    if (i % 50 == 0) dir(rel + "/side/x");
  }
  dir("deep/wide");
  for (int i = 0; i < 3000; ++i) file("deep/wide/file-with-a-longish-name-" + std::to_string(i));
  int before = openFds();
  EXPECT_FALSE(removeTree(p("deep")));
  EXPECT_FALSE(exists("deep"));
  EXPECT_EQ(openFds(), before);
}

NAMESPACE_TEST_F(RemoveTreeTest, RemovesWhatItCanAndReportsFirstFailure) {
  // A read-only bind mount inside the tree, made in a private mount
  // namespace of a child process.
  dir("t/a");
  dir("t/ro/inner");
  file("t/ro/inner/f");
  file("t/z");
  // Root may mount in a new mount namespace alone; another user needs a user namespace as well to
  // gain that right.
  int flags = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  std::optional<test::RunResult> r = test::inNamespaces(flags, [&] {
    std::string ro = p("t/ro");
    if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    // A bind mount does not take the read-only flag in the first call; it needs this remount.
    if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    // Unlinking t/ro/inner/f is the first thing to fail, with EROFS. The directories above it fail
    // later, and those errors must not replace the first.
    Error e = removeTree(p("t"));
    // Each check sets its own bit, so a status of 3 means the wrong error and leftovers together.
    // The highest sum is 7, which cannot be taken for the skip value 77.
    int code = 0;
    if (e.code() != EROFS) code |= 1;
    if (exists("t/a") || exists("t/z")) code |= 2;
    if (!exists("t/ro/inner/f")) code |= 4;
    return code;
  });
  if (!r) return;  // skipped: no private mount namespace
  if (r->status == 77) GTEST_SKIP() << "no read-only bind mount";
  EXPECT_EQ(r->status, 0)
      << *r << " 1: wrong error, 2: removable entries left, 4: read-only entries gone";
}

TEST_F(RemoveTreeTest, LinksSwappedInDuringTheWalkAreNotFollowed) {
  dir("outside");
  for (int i = 0; i < 20; ++i) file("outside/keep" + std::to_string(i));
  dir("junk");
  const int kDirs = 200;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kDirs; ++i) {
      dir("t/d" + std::to_string(i) + "/sub");
      for (int k = 0; k < 5; ++k) file("t/d" + std::to_string(i) + "/f" + std::to_string(k));
    }
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      // Replaces directories of the tree by links to the outside directory
      // while the removal runs.
      for (int n = 0; !done.load(); n = (n + 7) % kDirs) {
        std::string d = p("t/d" + std::to_string(n));
        // The round is part of the name, so directories moved away in an earlier round do not
        // block the rename in this one.
        std::string away = p("junk/" + std::to_string(round) + "-" + std::to_string(n));
        // The rename fails when the removal got there first; that number is then skipped. Steps of
        // 7 modulo 200 reach all the directories, as the two share no factor.
        if (rename(d.c_str(), away.c_str()) == 0) {
          if (symlink(p("outside").c_str(), d.c_str()) != 0) break;
        }
      }
    });
    Error first = removeTree(p("t"));
    done = true;
    // The swapper must have stopped before the second removal: only with nobody changing the tree
    // is success certain to be expected.
    swapper.join();
    (void)first;  // links added behind the walk may leave the top in place
    EXPECT_FALSE(removeTree(p("t")));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(exists("outside/keep" + std::to_string(i))) << round;
  }
}

TEST_F(RemoveTreeTest, RemoveOneErrors) {
  dir("d/x");
  // unlink fails on a directory, so the error reported is the one from rmdir, ENOTEMPTY.
  EXPECT_EQ(removeOne(p("d")).code(), ENOTEMPTY);
  EXPECT_EQ(removeOne(p("missing")).code(), ENOENT);
  EXPECT_EQ(removeOne(p("d")).str(), "remove " + p("d") + ": directory not empty");
  EXPECT_FALSE(removeOne(p("d/x")));
  EXPECT_FALSE(removeOne(p("d")));
}

// Notes every entry of the tree at root as a copy's walk would have carried
// it, by the path that walk shows.
void recordTree(CarriedRecord& record, const std::string& root) {
  struct stat st;
  // A failed ASSERT leaves only this helper, not the calling test, which would go on with an
  // incomplete record.
  ASSERT_EQ(lstat(root.c_str(), &st), 0);
  record.note(root, st);
  if (!S_ISDIR(st.st_mode)) return;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    ASSERT_EQ(lstat(it->path().c_str(), &st), 0);
    // The path must be spelled as the removal's walk spells it, root and then names joined by
    // slashes, because the record finds entries by a hash of that text. Another spelling would
    // make carried entries look as if they had appeared later.
    record.note(it->path().string(), st);
  }
}

// Whatever is under root, as sorted paths relative to the test's directory.
std::vector<std::string> remaining(const std::string& base, const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // symlink_status does not follow a link, so a root that is a dangling link would still be
  // listed.
  if (!fs::exists(fs::symlink_status(root, ec))) return names;
  // The extra one drops the slash: with base "/tmp/x" and root "/tmp/x/t" the name is "t".
  names.push_back(root.substr(base.size() + 1));
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    names.push_back(it->path().string().substr(base.size() + 1));
  // Directory order is not fixed, so the names are sorted to compare with the rows.
  std::sort(names.begin(), names.end());
  return names;
}

// The removal after a move takes away only what was carried, unchanged; a
// table of what can happen to the tree between the copy and the removal.
TEST_F(RemoveTreeTest, RemovesOnlyWhatWasCarried) {
  // One change and its outcome: change runs between the recording and the removal, kept is what
  // removeCarried must list, and left is what must remain on disk. The directories above a kept
  // entry are in left but not in kept.
  struct Row {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::string, KeptWhy>> kept;
    std::vector<std::string> left;
  };
  // Writing to an existing name keeps its inode. "longer" over "f" changes the size from 1 to 6,
  // so the change is seen even within one tick of the file system's clock.
  auto write = [this](const std::string& rel, const char* text) { std::ofstream(p(rel)) << text; };
  const KeptWhy kNew = KeptWhy::kAppeared, kChanged = KeptWhy::kChanged;
  const std::vector<Row> rows = {
      {"nothing changed", [] {}, {}, {}},
      {"a file came in",
       [&] { write("t/d/new", "n"); },
       {{"t/d/new", kNew}},
       {"t", "t/d", "t/d/new"}},
      {"a file was written to", [&] { write("t/f", "longer"); }, {{"t/f", kChanged}}, {"t", "t/f"}},
      {"a file was saved over",
       [&] {
         write("t/tmp", "saved");
         ASSERT_EQ(rename(p("t/tmp").c_str(), p("t/f").c_str()), 0);
       },
       {{"t/f", kChanged}},
       {"t", "t/f"}},
      {"a directory in the place of a file",
       [&] {
         ASSERT_EQ(unlink(p("t/f").c_str()), 0);
         ASSERT_EQ(mkdir(p("t/f").c_str(), 0755), 0);
       },
       {{"t/f", kChanged}},
       {"t", "t/f"}},
      {"another directory in the place of one",
       [&] {
         // The old directory is moved away and not deleted, so its inode stays in use. Directories
         // are matched by device and inode alone, and a new one that got the freed number would
         // pass for the carried one.
         ASSERT_EQ(rename(p("t/d").c_str(), p("d-away").c_str()), 0);
         dir("t/d");
         write("t/d/g", "x");
       },
       {{"t/d", kChanged}},
       {"t", "t/d", "t/d/g"}},
      {"another link in the place of one",
       [&] {
         ASSERT_EQ(unlink(p("t/l").c_str()), 0);
         // The size of a link is the length of its target, 9 here against 1 before, so even a
         // reused inode number would not hide the change.
         ASSERT_EQ(symlink("elsewhere", p("t/l").c_str()), 0);
       },
       {{"t/l", kChanged}},
       {"t", "t/l"}},
      {"a file moved to a name that was carried",
       [&] { ASSERT_EQ(rename(p("t/d/g").c_str(), p("t/f").c_str()), 0); },
       {{"t/f", kChanged}},
       {"t", "t/f"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    dir("t/d/e");
    write("t/f", "f");
    write("t/d/g", "g");
    write("t/h1", "h");
    // Two more names of one file: each unlink moves the change time of the
    // others on, which is no change of the file.
    ASSERT_EQ(link(p("t/h1").c_str(), p("t/h2").c_str()), 0);
    // With three names, the first two unlinks find a link count above 1 and note the file in the
    // record, which lets the names still to come match despite their newer change time.
    ASSERT_EQ(link(p("t/h1").c_str(), p("t/d/h3").c_str()), 0);
    ASSERT_EQ(symlink("f", p("t/l").c_str()), 0);
    CarriedRecord record;
    recordTree(record, p("t"));
    row.change();
    CarriedRemoval r = removeCarried(p("t"), record);
    // Entries kept on purpose are no failure, so err stays empty in every row.
    EXPECT_FALSE(r.err) << r.err.str();
    std::vector<std::pair<std::string, KeptWhy>> kept;
    for (const KeptEntry& k : r.kept) kept.emplace_back(k.path.substr(root_.size() + 1), k.why);
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(remaining(root_, p("t")), row.left);
    // The next row builds the same names again and must not meet leftovers. Removing d-away when
    // it does not exist is no error.
    fs::remove_all(p("t"));
    fs::remove_all(p("d-away"));
  }
}

// A file operand: removed only as it was carried.
TEST_F(RemoveTreeTest, RemovesACarriedFileOperand) {
  file("f");
  CarriedRecord record;
  recordTree(record, p("f"));
  // The temporary stream closes at the end of this statement, so the file has grown from 1 byte to
  // 5 before the removal looks at it.
  std::ofstream(p("f"), std::ios::app) << "more";
  CarriedRemoval r = removeCarried(p("f"), record);
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0].path, p("f"));
  EXPECT_EQ(r.kept[0].why, KeptWhy::kChanged);
  EXPECT_TRUE(exists("f"));
  // This adds a second entry for the same path and the old one stays. The match goes through all
  // entries with that hash, so the outdated one does not stand in the way.
  recordTree(record, p("f"));
  r = removeCarried(p("f"), record);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(exists("f"));
}

}  // namespace
}  // namespace kez
