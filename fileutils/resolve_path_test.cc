/*
 * Checks link resolution against a real directory tree that is built afresh for each test. The
 * fixture sets up relative, absolute, chained, looping and dangling links, and the tests compare
 * results with paths below its root. Some tests change the working directory, so the fixture
 * remembers the old one and goes back to it before deleting the tree.
 */
#include "fileutils/resolve_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kez {
namespace {

namespace fs = std::filesystem;

class ResolvePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kez-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The temporary directory itself may sit behind links.
    root_ = fs::canonical(tmpl).string();
    fs::create_directories(root_ + "/data/t/sub");
    std::ofstream(root_ + "/data/file") << "x";
    link("data/t", "t");           // relative link to a directory
    link(root_ + "/data", "abs");  // absolute link
    // Read from data/t, the text "sub/.." leads back to data/t itself.
    link("sub/..", "data/t/up");   // link whose text climbs
    link("loop2", "loop1");
    link("loop1", "loop2");
    link("missing", "dangling");
    link("t/sub", "chain");  // a link through a link
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
  }
  void TearDown() override {
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + name).c_str()), 0);
  }
  std::string root_, oldCwd_;
};

TEST_F(ResolvePathTest, Table) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"/t", "/data/t"},
      {"/t/", "/data/t"},
      {"/t/sub/../..", "/data"},  // the link is resolved before ".." applies
      {"/abs/t/./sub", "/data/t/sub"},
      {"/data/t/up", "/data/t"},
      {"/chain/..", "/data/t"},
      {"/data/file", "/data/file"},
      {"/t//sub///", "/data/t/sub"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = resolvePath(root_ + r.in);
    ASSERT_TRUE(got.ok()) << r.in << ": " << got.err.str();
    EXPECT_EQ(got.value, root_ + r.want) << r.in;
  }
  Result<std::string> root = resolvePath("/../..");
  EXPECT_EQ(root.value, "/");
}

TEST_F(ResolvePathTest, Failures) {
  Result<std::string> r = resolvePath(root_ + "/t/nope/x");
  // The message shows the path as resolved so far: t has already become data/t.
  EXPECT_EQ(r.err.str(), "lstat " + root_ + "/data/t/nope: no such file or directory");
  r = resolvePath(root_ + "/data/file/x");
  EXPECT_EQ(r.err.str(), "not a directory");
  // Nothing follows the slash, yet it demands a directory.
  r = resolvePath(root_ + "/data/file/");
  EXPECT_EQ(r.err.code(), ENOTDIR);
  r = resolvePath(root_ + "/loop1");
  // The two links point at each other, so only the link limit ends the walk.
  EXPECT_EQ(r.err.str(), "too many links");
  r = resolvePath(root_ + "/dangling");
  EXPECT_EQ(r.err.code(), ENOENT);
}

TEST_F(ResolvePathTest, RelativeInputs) {
  ASSERT_EQ(chdir((root_ + "/data/t").c_str()), 0);
  EXPECT_EQ(resolvePath("sub/..").value, ".");
  // At "../../t" the link's name is dropped from dest, leaving "../..", and its target "data/t" is
  // walked from there.
  EXPECT_EQ(resolvePath("../../t/sub").value, "../../data/t/sub");
  EXPECT_EQ(resolvePath("up").value, ".");
  EXPECT_EQ(resolveAbsolutePath("up").value, root_ + "/data/t");
  EXPECT_EQ(resolveAbsolutePath("").value, root_ + "/data/t");
  // The absolute target replaces the relative prefix, so the result no longer depends on the
  // current directory.
  EXPECT_EQ(resolveAbsolutePath("../../abs").value, root_ + "/data");
}

TEST_F(ResolvePathTest, ProspectivePaths) {
  EXPECT_EQ(resolveProspectivePath(root_ + "/t/new/x").value, root_ + "/data/t/new/x");
  // The link's target fails lstat, so "dangling" is set aside and appended unchanged to the
  // resolved root.
  EXPECT_EQ(resolveProspectivePath(root_ + "/dangling").value, root_ + "/dangling");
  // A regular file in the middle fails with ENOTDIR. The shorter prefix "abs/file" then resolves,
  // and "under" is appended to it.
  EXPECT_EQ(resolveProspectivePath(root_ + "/abs/file/under").value, root_ + "/data/file/under");
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // Cleaning cancels "a/.." as text before the walk begins, so the missing "a" does no harm.
  EXPECT_EQ(resolveProspectivePath("t/a/../b").value, root_ + "/data/t/b");
  EXPECT_EQ(resolveProspectivePath("").value, root_);
}

}  // namespace
}  // namespace kez
