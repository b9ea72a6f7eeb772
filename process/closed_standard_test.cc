// A standard descriptor the caller closed, through every applet that starts
// programs: the program finds it closed (never a pipe or event descriptor
// of the applet's own in its place), the applet's status is the program's,
// the applet's own signals still reach it, and its own reads and writes
// through the closed descriptor fail as they always did. Through the
// applets that open files: no file they open takes its place, neither for
// their messages nor for their reads of standard input.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/closed_standard.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

// Writes to the file named by its argument one letter per standard
// descriptor, 0 to 2: "o" open, "c" closed. Only shell builtins, so that
// nothing it runs opens a descriptor before it looks.
constexpr const char* kProbe =
    "s=\n"
    "for n in 0 1 2; do if [ -e /proc/$$/fd/$n ]; then s=${s}o; else s=${s}c; fi; done\n"
    "echo $s > \"$1\"\n";

// What the probe writes when descriptor n alone is closed.
std::string closedOnly(int n) {
  std::string s = "ooo";
  s[static_cast<size_t>(n)] = 'c';
  return s;
}

class ClosedStandard : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    writeFile("probe", kProbe);
  }
  RunResult sh(const std::string& script) { return test::shellRun(dir(), script); }
};

CLI_TEST_F(ClosedStandard, ProgramsFindItClosed) {
  struct Row {
    std::string runner;  // "$0" and the words before the probe's command
    std::string command = "/bin/sh probe seen";
    bool readsInput = false;  // reads standard input itself first
  };
  const std::vector<Row> rows = {
      {"env"},
      {"env -i PATH=/nowhere"},
      {"xargs", "/bin/sh probe seen", true},
      {"timeout 1000"},
      {"watch -t -n 1000", "/bin/sh -c '/bin/sh probe seen; kill -TERM $PPID'"},
      {"sh -c", "'/bin/sh probe seen'"},
      {"init"},
      {"init --"},
  };
  for (const Row& row : rows) {
    for (int n = 0; n <= 2; ++n) {
      SCOPED_TRACE(row.runner + " " + row.command + ", descriptor " + std::to_string(n));
      std::remove(path("seen").c_str());
      RunResult r = sh("\"$0\" " + row.runner + " " + row.command + " </dev/null " +
                       std::to_string(n) + "<&-; echo $? >status");
      if (row.readsInput && n == 0) {
        // Its own read of the closed input fails, and nothing runs.
        EXPECT_EQ(readFile("status"), "1\n") << r;
        EXPECT_FALSE(exists("seen"));
        continue;
      }
      EXPECT_EQ(readFile("status"), "0\n") << r;
      EXPECT_EQ(readFile("seen"), closedOnly(n) + "\n") << r;
    }
  }
}

// With standard input closed, timeout's own pipes are not the command's
// input: a shell reading it ends at once, and a signal sent to timeout
// reaches the command.
CLI_TEST_F(ClosedStandard, TimeoutKeepsItsPipes) {
  struct Row {
    std::string command;
    std::string status;
  };
  // The sleeps never end by themselves: only the signal timeout passes on
  // ends the command, and then timeout ends as that signal would.
  const std::vector<Row> rows = {
      {"/bin/sh", "0\n"},
      {"/bin/sh -c 'read x; kill -TERM $PPID; exec sleep 1000'", "143\n"},
      {"/bin/sh -c 'kill -INT $PPID; read x; exec sleep 1000'", "130\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    RunResult r = sh("\"$0\" timeout 1000 " + row.command + " 0<&-; echo $?");
    EXPECT_EQ(r.out, row.status) << r;
  }
}

// The applets' own reads and writes through the closed descriptor fail as
// before: a write error with its message and status.
CLI_TEST_F(ClosedStandard, OwnWritesStillFail) {
  const std::vector<test::Case> cases = {
      {{"sh", "-c", "echo x"},
       "",
       "",
       "echo: write error: write /dev/stdout: bad file descriptor\n",
       1},
      {{"sh", "-c", "pwd"},
       "",
       "",
       "sh: pwd: write error: write /dev/stdout: bad file descriptor\n",
       1},
  };
  for (const test::Case& c : cases) {
    SCOPED_TRACE(c);
    std::string words;
    for (const std::string& a : c.args) words += " '" + a + "'";
    RunResult r = sh("\"$0\"" + words + " >&-");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Every applet that opens a file to write, with each standard descriptor
// closed: the files are byte for byte what they are with all three open.
CLI_TEST_F(ClosedStandard, WrittenFilesAreUnmoved) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += std::to_string(i % 17) + " line\n";
  writeFile("src", text);
  writeFile("names", "src\n");
  setMtime("src", 1700000000);
  ASSERT_EQ(kez({"tar", "-cf", "arch.tar", "src"}).status, 0);
  ASSERT_EQ(kez({"zip", "arch.zip", "src"}).status, 0);
  ASSERT_EQ(kez({"cpio", "-o", "-F", "arch.cpio"}, {.in = "src\n"}).status, 0);
  // Copies that keep the source's time, for the compressors' headers.
  const std::string edit = "cp -p src edit; ";
  test::expectOutputsWithClosedStandard(
      dir(), {
                 {"\"$0\" dd of=out < src", {"out"}, true},
                 {"\"$0\" dd if=src of=out bs=1000", {"out"}},
                 {"\"$0\" cpio -o -v -F out < names", {"out"}, true, 2},
                 {"cd x && \"$0\" cpio -i -v -F ../arch.cpio", {"x/src"}},
                 {"\"$0\" tar -cvf out src", {"out"}},
                 {"\"$0\" tar -xvf arch.tar -C x", {"x/src"}},
                 {"\"$0\" zip out src", {"out"}},
                 {"\"$0\" unzip -d x arch.zip", {"x/src"}},
                 {"\"$0\" uniq src out", {"out"}},
                 {"\"$0\" tee out < src", {"out"}, true},
                 {"\"$0\" cp src out", {"out"}},
                 {edit + "\"$0\" mv edit out", {"out"}},
                 {edit + "\"$0\" gzip edit", {"edit.gz"}},
                 {edit + "\"$0\" bzip2 edit", {"edit.bz2"}},
                 {edit + "\"$0\" xz edit", {"edit.xz"}},
                 {edit + "\"$0\" zstd edit", {"edit.zst"}},
                 {"\"$0\" sh -c 'echo first > out; /bin/cat src >> out'", {"out"}},
             });
}

// Reads of a closed standard input fail, said and with a status, though a
// file the applet opened before would have taken its number: a comparison
// or a verification never passes on data that were not read.
CLI_TEST_F(ClosedStandard, ClosedInputIsNeverAFile) {
  writeFile("e", "same\n");
  writeFile("list", "d41d8cd98f00b204e9800998ecf8427e  -\n");
  const std::vector<test::Case> cases = {
      {{"cmp", "e", "-"}, "", "", "cmp: -: read /dev/stdin: bad file descriptor\n", 2},
      {{"md5sum", "-c", "list"},
       "",
       "-: FAILED\n",
       "md5sum: -: read /dev/stdin: bad file descriptor\n",
       1},
      {{"cat", "e", "-"}, "", "same\n", "cat: -: Bad file descriptor\n", 1},
  };
  for (const test::Case& c : cases) {
    SCOPED_TRACE(c);
    std::string words;
    for (const std::string& a : c.args) words += " '" + a + "'";
    RunResult r = sh("\"$0\"" + words + " 0<&-");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A closed descriptor cannot be opened again by name: the shell's
// redirection to it fails, rather than writing into nothing or reading
// something else. Root is refused by the stand-in itself, anyone else
// first by its permissions.
CLI_TEST_F(ClosedStandard, NotReopenedByName) {
  struct Row {
    std::string script;
    int closed;
    std::string err;  // what the message starts with; then one of the reasons
  };
  const std::vector<Row> rows = {
      {"echo hi > /dev/stdout", 1, "sh: open /dev/stdout: "},
      {"echo hi >> /dev/fd/1", 1, "sh: open /dev/fd/1: "},
      {"read x < /dev/stdin", 0, "sh: open /dev/stdin: "},
      {"/bin/cat /proc/self/fd/0", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    RunResult r = sh("\"$0\" sh -c '" + row.script + "' " + std::to_string(row.closed) + "<&-");
    EXPECT_NE(r.status, 0) << r;
    if (row.err.empty()) continue;
    const std::string reason = r.err.starts_with(row.err) ? r.err.substr(row.err.size()) : r.err;
    EXPECT_TRUE(reason == "no such device or address\n" || reason == "permission denied\n")
        << r.err;
  }
}

// init as process 1 with a descriptor closed and no console to fill it
// from, with and without a null device: its entries (a waited boot entry
// and a supervised service) find it closed, not init's signal pipe nor the
// null device.
NAMESPACE_TEST_F(ClosedStandard, InitEntriesFindItClosed) {
  writeFile("null", "");
  for (bool null : {false, true}) {
    for (int n = 0; n <= 2; ++n) {
      SCOPED_TRACE(std::string(null ? "with" : "without") + " a null device, descriptor " +
                   std::to_string(n));
      const std::string boot = "boot" + std::to_string(n), svc = "svc" + std::to_string(n);
      writeFile("inittab", "::sysinit:/bin/sh " + path("probe") + " " + path(boot) + "\n" +
                               "::respawn:/bin/sh " + path("probe") + " " + path(svc) +
                               "; kill -USR2 1\n");
      std::vector<std::string> argv{test::kezBinary()};
      for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
      for (const char* w : {"init", "-f"}) argv.emplace_back(w);
      argv.push_back(path("inittab"));
      const std::string keep = path("null");
      std::optional<RunResult> r =
          test::inNamespaces(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID, [&] {
            // The machine's null device, kept aside before /dev is covered.
            if (null && mount("/dev/null", keep.c_str(), nullptr, MS_BIND, nullptr) != 0)
              return 125;
            if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) return 126;
            if (null) {
              int at = open("/dev/null", O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
              if (at < 0 || close(at) != 0) return 125;
              if (mount(keep.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) return 125;
            }
            close(n);
            std::vector<char*> p;
            for (std::string& w : argv) p.push_back(w.data());
            p.push_back(nullptr);
            execv(p[0], p.data());
            return 127;
          });
      if (!r) return;
      if (r->status == 125) GTEST_SKIP() << "the kernel refused a bind mount of the null device";
      EXPECT_EQ(r->status, 130) << *r;
      EXPECT_EQ(readFile(boot), closedOnly(n) + "\n") << *r;
      EXPECT_EQ(readFile(svc), closedOnly(n) + "\n");
    }
  }
}

}  // namespace
}  // namespace kez
