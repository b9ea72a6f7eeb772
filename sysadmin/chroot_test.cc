#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "frame/applet.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

class ChrootCli : public test::CliTest {
 protected:
  // A root directory holding a copy of kez as /kez (the static build runs
  // from a copy alone).
  void makeRoot(const std::string& rel) {
    makeDir(rel);
    std::filesystem::copy_file(test::kezBinary(), path(rel + "/kez"));
    chmod(path(rel + "/kez").c_str(), 0755);
  }
};

CLI_TEST_F(ChrootCli, ArgumentErrors) {
  checkCases({
      {{"chroot"}, "", "", "chroot: missing new root\n", 1},
      {{"chroot", "--"}, "", "", "chroot: missing new root\n", 1},
      {{"switch_root"}, "", "", "switch_root: expected NEW_ROOT NEW_INIT [ARG]...\n", 1},
      {{"switch_root", "/a"}, "", "", "switch_root: expected NEW_ROOT NEW_INIT [ARG]...\n", 1},
      {{"switch_root", "/a", "/b"}, "", "", "switch_root: must be run as PID 1\n", 1},
  });
}

// chroot inside a user namespace of the test: the root changes for that
// process alone.
NAMESPACE_TEST_F(ChrootCli, RunsInsideTheNewRoot) {
  if (!test::staticBuild()) GTEST_SKIP() << "a copied kez runs only as the static build";
  makeRoot("r");
  writeFile("r/plain", "not executable\n", 0644);
  writeFile("r/garbage",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0garbage\n",
                        17),
            0755);
  writeFile("r/script", "/kez echo ran $0 $1\nexit 3\n", 0755);
  const test::RunOptions ns{.env = {{"PATH", "/"}}, .newNamespaces = CLONE_NEWUSER};
  struct Row {
    Args args;
    RunResult want;
  } rows[] = {
      {{"chroot", "/nonexistent"}, {"", "chroot: /nonexistent: no such file or directory\n", 1}},
      {{"chroot", path("r/plain")}, {"", "chroot: " + path("r/plain") + ": not a directory\n", 1}},
      {{"chroot", path("r"), "/kez", "uname"}, {"Linux\n", "", 0}},
      {{"chroot", "--", path("r"), "kez", "echo", "found through PATH"},
       {"found through PATH\n", "", 0}},
      {{"chroot", path("r"), "./kez", "pwd"}, {"/\n", "", 0}},
      {{"chroot", path("r"), "nosuch"},
       {"", "chroot: exec: \"nosuch\": executable file not found in $PATH\n", 127}},
      {{"chroot", path("r"), "/plain"}, {"", "chroot: exec /plain: permission denied\n", 127}},
      {{"chroot", path("r"), "/missing"},
       {"", "chroot: exec /missing: no such file or directory\n", 127}},
      {{"chroot", path("r")}, {"", "chroot: exec /bin/sh: no such file or directory\n", 127}},
      {{"chroot", path("r"), "/garbage"}, {"", "chroot: exec /garbage: exec format error\n", 126}},
      // A text file without an interpreter line runs in kez's shell, though
      // the new root has no /proc and no kez where the old one had it.
      {{"chroot", path("r"), "/script", "a"}, {"ran /script a\n", "", 3}},
      {{"chroot", path("r"), "script", "b"}, {"ran /script b\n", "", 3}},
  };
  for (const Row& row : rows) {
    RunResult r = kez(row.args, ns);
    if (test::skipIfRefused(r)) return;
    EXPECT_EQ(r, row.want) << ::testing::PrintToString(row.args);
  }
}

// switch_root as process 1 of a user, mount and PID namespace of the test.
NAMESPACE_TEST_F(ChrootCli, SwitchRootAsProcessOne) {
  if (!test::staticBuild()) GTEST_SKIP() << "a copied kez runs only as the static build";
  makeRoot("nr");
  makeRoot("stale");
  makeDir("stale/.kez-old-root");
  writeFile("file", "");
  const test::RunOptions ns{.newNamespaces = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID};
  struct Row {
    Args args;
    RunResult want;
  } rows[] = {
      {{"switch_root", path("nr") + "/./", "/kez", "readlink", "/proc/self"}, {"1\n", "", 0}},
      {{"switch_root", path("file"), "/kez"},
       {"", "switch_root: " + path("file") + " is not a directory\n", 1}},
      {{"switch_root", path("stale"), "/kez"},
       {"", "switch_root: mkdir " + path("stale/.kez-old-root") + ": file exists\n", 1}},
  };
  for (const Row& row : rows) {
    RunResult r = kez(row.args, ns);
    if (test::skipIfRefused(r)) return;
    EXPECT_EQ(r, row.want) << ::testing::PrintToString(row.args);
  }
  EXPECT_FALSE(exists("nr/.kez-old-root"));
  EXPECT_TRUE(exists("nr/proc"));
  EXPECT_TRUE(exists("stale/.kez-old-root"));

  // The new init gets its arguments as given.
  RunResult r = kez({"switch_root", path("nr"), "/kez", "echo", "single", "-n"}, ns);
  EXPECT_EQ(r, (RunResult{"single -n\n", "", 0}));
}

}  // namespace
}  // namespace kez
