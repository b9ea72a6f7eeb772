// Extraction and the compressors onto file systems kez does not control:
// one without hard links and without the rename that keeps an existing
// name (as FAT and exFAT, many FUSE and network file systems), one that
// refuses to rename an open file (as some network shares): every output
// still arrives whole under its name, what must not be replaced is not, and
// no temporary name stays.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/temp_file.h"
#include "tests/cli.h"
#include "tests/fault_fs.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

class NoLinkFs : public test::CliTest {
 protected:
  // The temporary names anywhere below rel.
  std::string leftovers(const std::string& rel) const {
    std::string found;
    std::vector<std::string> todo = {path(rel)};
    while (!todo.empty()) {
      std::string d = todo.back();
      todo.pop_back();
      DIR* dir = opendir(d.c_str());
      if (!dir) continue;
      while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (isTempName(n)) found += d + "/" + n + " ";
        if (e->d_type == DT_DIR) todo.push_back(d + "/" + n);
      }
      closedir(dir);
    }
    return found;
  }
};

struct Step {
  std::string cwd;                // below the mount point
  std::vector<std::string> args;  // the applet and its arguments
  std::string err;
  int status;
};

// Runs each step as kez on the fault file system o describes and checks that
// every one ended with its status and said exactly its standard error. False
// when the file system could not be had (the test is skipped then).
bool expectStepsOnFaultFs(const test::FaultFsOptions& o, const std::vector<Step>& steps) {
  const std::string mnt = o.mountPoint;
  std::optional<RunResult> r = test::withFaultFs(o, [&]() -> int {
    // One line per step: its status and standard error.
    for (const Step& s : steps) {
      test::RunOptions opts;
      opts.cwd = s.cwd.empty() ? mnt : mnt + "/" + s.cwd;
      std::vector<std::string> argv = {"kez"};
      for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
      argv.insert(argv.end(), s.args.begin(), s.args.end());
      RunResult got = test::runProgram(test::kezBinary(), argv, opts);
      printf("%d %s", got.status, got.err.c_str());
    }
    return 0;
  });
  if (!r) return false;
  std::string want;
  for (const Step& s : steps) want += std::to_string(s.status) + " " + s.err;
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->status, 0) << *r;
  return true;
}

// The steps run one after another in one mount, each with its standard
// error and status compared; then what the backing directory holds.
NAMESPACE_TEST_F(NoLinkFs, ExtractAndCompress) {
  // A large member takes the way that judges its target first, a small
  // one the way that names it only when complete.
  std::string big;
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  makeDir("src/d");
  writeFile("src/d/a.txt", "alpha\n");
  writeFile("src/d/b.bin", big);
  writeFile("src/f", "to be compressed\n");
  test::RunOptions in;
  in.cwd = path("src");
  ASSERT_EQ(kez({"tar", "-cf", path("a.tar"), "d"}, in).status, 0);
  in.in = "d\nd/a.txt\nd/b.bin\n";
  ASSERT_EQ(kez({"cpio", "-o", "-F", path("a.cpio")}, in).status, 0);
  in.in.clear();
  ASSERT_EQ(kez({"zip", "-r", path("a.zip"), "d"}, in).status, 0);
  ASSERT_EQ(kez({"gzip", "-k", "f"}, in).status, 0);
  // Cut inside the large member's data.
  std::string whole = readFile("a.tar");
  writeFile("cut.tar", whole.substr(0, 20000));

  makeDir("back/t");
  makeDir("back/c");
  makeDir("back/z");
  makeDir("back/g");
  makeDir("back/cut");
  makeDir("mnt");
  writeFile("back/g/f.gz", readFile("src/f.gz"));
  writeFile("back/g/f2", "second\n");

  const std::string a = dir() + "/";
  const std::vector<Step> steps = {
      {"", {"tar", "-xf", a + "a.tar", "-C", "t"}, "", 0},
      // Over its own earlier extraction: replaced.
      {"", {"tar", "-xf", a + "a.tar", "-C", "t"}, "", 0},
      {"",
       {"tar", "-xkf", a + "a.tar", "-C", "t"},
       "tar: refusing to replace existing path \"d/a.txt\"\n",
       1},
      {"", {"tar", "-xf", a + "cut.tar", "-C", "cut"}, "tar: unexpected EOF\n", 1},
      {"c", {"cpio", "-i", "-F", a + "a.cpio"}, "", 0},
      {"", {"unzip", a + "a.zip", "-d", "z"}, "", 0},
      {"", {"gunzip", "-k", "g/f.gz"}, "", 0},
      {"", {"gzip", "-k", "g/f2"}, "", 0},
      {"", {"gzip", "-k", "g/f2"}, "gzip: g/f2: output file exists\n", 1},
      {"", {"gzip", "-kf", "g/f2"}, "", 0},
  };

  test::FaultFsOptions o;
  o.backing = path("back");
  o.mountPoint = path("mnt");
  o.refuseLinks = true;
  o.refuseRenameFlags = true;
  if (!expectStepsOnFaultFs(o, steps)) return;

  for (const char* d : {"t", "c", "z"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(readFile(std::string("back/") + d + "/d/a.txt"), "alpha\n");
    EXPECT_TRUE(readFile(std::string("back/") + d + "/d/b.bin") == big);
  }
  EXPECT_EQ(readFile("back/g/f"), "to be compressed\n");
  EXPECT_EQ(readFile("back/g/f2"), "second\n");
  EXPECT_TRUE(exists("back/g/f2.gz"));
  EXPECT_FALSE(exists("back/cut/d/b.bin"));
  EXPECT_EQ(leftovers("back"), "");
}

// An extraction ended by a signal while a member waits under its
// temporary name leaves nothing there, on such a file system too. The
// signal goes when the name is seen in the backing directory (every call
// of the file system is slowed, so that the member is long in writing).
NAMESPACE_TEST_F(NoLinkFs, SignalLeavesNothing) {
  makeDir("src/d");
  writeFile("src/d/big", std::string(16 << 20, 'x'));
  test::RunOptions in;
  in.cwd = path("src");
  ASSERT_EQ(kez({"tar", "-cf", path("a.tar"), "d"}, in).status, 0);
  makeDir("back/t");
  makeDir("mnt");
  test::FaultFsOptions o;
  o.backing = path("back");
  o.mountPoint = path("mnt");
  o.refuseLinks = true;
  o.refuseRenameFlags = true;
  o.delayMicros = 500;
  const std::string mnt = o.mountPoint, back = path("back/t/d"), archive = path("a.tar");
  std::optional<RunResult> r = test::withFaultFs(o, [&]() -> int {
    std::vector<std::string> argv = {"kez"};
    for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
    argv.insert(argv.end(), {"tar", "-xf", archive, "-C", "t"});
    test::RunOptions opts;
    opts.cwd = mnt;
    pid_t pid = test::startProgram(test::kezBinary(), argv, opts);
    if (pid < 0) return 2;
    // Until the pending member has its name, or the run ended first.
    for (bool seen = false; !seen;) {
      if (DIR* d = opendir(back.c_str())) {
        while (dirent* e = readdir(d)) seen = seen || isTempName(e->d_name);
        closedir(d);
      }
      int status;
      if (!seen && waitpid(pid, &status, WNOHANG) == pid) {
        printf("ended before the signal\n");
        return 3;
      }
      if (!seen) sched_yield();
    }
    kill(pid, SIGTERM);
    printf("%d\n", test::CliTest::waitExit(pid));
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out, std::to_string(128 + SIGTERM) + "\n") << *r;
  EXPECT_FALSE(exists("back/t/d/big"));
  EXPECT_EQ(leftovers("back"), "");
}

// A share that refuses to rename a file still open ("device or resource
// busy", as some network shares do): every writer closes its file before
// the rename that gives it its name, on the way with links and on the way
// without, and over an existing file too. faultfs says each refusal on
// its standard error, which must stay silent.
using OpenRenameFs = NoLinkFs;

NAMESPACE_TEST_F(OpenRenameFs, WritersCloseBeforeTheRename) {
  makeDir("src/d");
  writeFile("src/d/a.txt", "alpha\n");
  writeFile("src/f", "to be compressed\n");
  test::RunOptions in;
  in.cwd = path("src");
  ASSERT_EQ(kez({"tar", "-cf", path("a.tar"), "d"}, in).status, 0);
  in.in = "d\nd/a.txt\n";
  ASSERT_EQ(kez({"cpio", "-o", "-F", path("a.cpio")}, in).status, 0);
  in.in.clear();
  ASSERT_EQ(kez({"zip", "-r", path("a.zip"), "d"}, in).status, 0);
  ASSERT_EQ(kez({"gzip", "-k", "f"}, in).status, 0);
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "links" : "no links");
    const std::string back = links ? "back1" : "back2";
    for (const char* d : {"/t", "/c", "/z", "/g"}) makeDir(back + d);
    makeDir("mnt");
    writeFile(back + "/g/f.gz", readFile("src/f.gz"));
    writeFile(back + "/g/f2", "second\n");
    const std::string a = dir() + "/";
    // Each twice: the second run replaces what the first made.
    const std::vector<Step> steps = {
        {"", {"tar", "-xf", a + "a.tar", "-C", "t"}, "", 0},
        {"", {"tar", "-xf", a + "a.tar", "-C", "t"}, "", 0},
        {"c", {"cpio", "-i", "-F", a + "a.cpio"}, "", 0},
        {"c", {"cpio", "-i", "-F", a + "a.cpio"}, "", 0},
        {"", {"unzip", a + "a.zip", "-d", "z"}, "", 0},
        {"", {"unzip", a + "a.zip", "-d", "z"}, "", 0},
        {"", {"gunzip", "-k", "g/f.gz"}, "", 0},
        {"", {"gunzip", "-kf", "g/f.gz"}, "", 0},
        {"", {"gzip", "-k", "g/f2"}, "", 0},
        {"", {"gzip", "-kf", "g/f2"}, "", 0},
    };
    test::FaultFsOptions o;
    o.backing = path(back);
    o.mountPoint = path("mnt");
    o.busyOpenRenames = true;
    o.refuseLinks = !links;
    o.refuseRenameFlags = !links;
    if (!expectStepsOnFaultFs(o, steps)) return;
    for (const char* d : {"/t", "/c", "/z"})
      EXPECT_EQ(readFile(back + d + "/d/a.txt"), "alpha\n") << d;
    EXPECT_EQ(readFile(back + "/g/f"), "to be compressed\n");
    EXPECT_EQ(readFile(back + "/g/f2"), "second\n");
    EXPECT_TRUE(exists(back + "/g/f2.gz"));
    EXPECT_EQ(leftovers(back), "");
  }
}

}  // namespace
}  // namespace kez
