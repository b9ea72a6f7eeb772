#include "fileutils/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kez-rmtree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel) { std::ofstream(p(rel)) << "x"; }
  void dir(const std::string& rel) { fs::create_directories(p(rel)); }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(p(rel).c_str(), &st) == 0;
  }
  static int openFds() {
    int n = 0;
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
  ASSERT_EQ(symlink("../../outside/keep", p("t/a/filelink").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", p("t/a/b/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(p("t/a/fifo").c_str(), 0600), 0);

  int before = openFds();
  EXPECT_FALSE(removeTree(p("t")));
  EXPECT_FALSE(exists("t"));
  EXPECT_TRUE(exists("outside/keep"));
  EXPECT_TRUE(exists("outside/sub/keep"));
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
  EXPECT_FALSE(removeTree(p("l2") + "//"));
  EXPECT_TRUE(exists("real/x"));
}

TEST_F(RemoveTreeTest, MissingIsNoErrorAndDotIsRefused) {
  EXPECT_FALSE(removeTree(p("missing")));
  EXPECT_FALSE(removeTree(p("missing/deeper")));
  EXPECT_FALSE(removeTree(""));
  dir("d/e");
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
  int flags = geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
  std::optional<test::RunResult> r = test::inNamespaces(flags, [&] {
    std::string ro = p("t/ro");
    if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    Error e = removeTree(p("t"));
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
        std::string away = p("junk/" + std::to_string(round) + "-" + std::to_string(n));
        if (rename(d.c_str(), away.c_str()) == 0) {
          if (symlink(p("outside").c_str(), d.c_str()) != 0) break;
        }
      }
    });
    Error first = removeTree(p("t"));
    done = true;
    swapper.join();
    (void)first;  // links added behind the walk may leave the top in place
    EXPECT_FALSE(removeTree(p("t")));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(exists("outside/keep" + std::to_string(i))) << round;
  }
}

TEST_F(RemoveTreeTest, RemoveOneErrors) {
  dir("d/x");
  EXPECT_EQ(removeOne(p("d")).code(), ENOTEMPTY);
  EXPECT_EQ(removeOne(p("missing")).code(), ENOENT);
  EXPECT_EQ(removeOne(p("d")).str(), "remove " + p("d") + ": directory not empty");
  EXPECT_FALSE(removeOne(p("d/x")));
  EXPECT_FALSE(removeOne(p("d")));
}

}  // namespace
}  // namespace kez
