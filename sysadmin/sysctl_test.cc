/*
 * Tests kernel settings from name checking up to whole sysctl commands, and dmesg through a
 * replaceable kernel log. Rules that need exact contents run on a small directory tree passed as
 * the root, while the command tests read the running kernel's /proc/sys. Writes that succeed go to
 * that tree or to namespaces made for the test, so the host's settings stay as they were. The
 * dmesg rows use an in-memory log that records its calls, which lets them check the call sequence
 * as well as the output.
 */
#include "sysadmin/sysctl.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/output.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::RunResult;

// Both separators are equal and may be mixed. Two in a row, or one at either end, leave an empty
// component, which is invalid: "a/../b" fails because the dots are separators with nothing between
// them, not because ".." is recognized as a parent directory. Bytes outside ASCII are refused too.
TEST(SysctlNames, Paths) {
  struct Row {
    std::string name, path;  // path "" for "invalid name"
  } rows[] = {
      {"kernel.ostype", "/r/kernel/ostype"},
      {"kernel/ostype", "/r/kernel/ostype"},
      {"net.ipv4/conf.all.rp_filter", "/r/net/ipv4/conf/all/rp_filter"},
      {"A-b_9", "/r/A-b_9"},
      {"", ""},
      {"a..b", ""},
      {".a", ""},
      {"/a", ""},
      {"a/./b", ""},
      {"a/../b", ""},
      {"a.", ""},
      {"a//b", ""},
      {"a b", ""},
      {"a:b", ""},
      {"a\xc3\xa9", ""},
  };
  for (const Row& row : rows) {
    Result<std::string> p = sysctlPath("/r", row.name);
    EXPECT_EQ(p.ok() ? p.value : p.err.str(), row.path.empty() ? "invalid name" : row.path)
        << row.name;
  }
  // The key is only rewritten, not checked, and dots already present stay, so slashed and dotted
  // spellings of a setting print alike.
  EXPECT_EQ(canonicalSysctlKey("kernel/x.y/z"), "kernel.x.y.z");
}

class SysctlCli : public test::CliTest {};

// A failing name does not stop the ones after it, but the exit status stays 1. Options count after
// names as well, until "--"; behind it "-n" is a name, and a valid one, since "-" is a component
// byte, so it fails only at open. The line break in the kernel.ostype value is refused before the
// file is opened, so that row writes nothing to the kernel.
NAMESPACE_TEST_F(SysctlCli, ReadsAndRefusals) {
  checkCases({
      {{"sysctl", "kernel/ostype"}, "", "kernel.ostype = Linux\n", "", 0},
      {{"sysctl", "-n", "kernel.ostype"}, "", "Linux\n", "", 0},
      {{"sysctl", "kernel.ostype", "--values"}, "", "Linux\n", "", 0},
      {{"sysctl", "a..b", "kernel.ostype"},
       "",
       "kernel.ostype = Linux\n",
       "sysctl: a..b: invalid name\n",
       1},
      {{"sysctl", "kernel.nosuch_kez"},
       "",
       "",
       "sysctl: kernel.nosuch_kez: open /proc/sys/kernel/nosuch_kez: no such file or directory\n",
       1},
      {{"sysctl", "kernel.ostype=a\nb", "-n", "kernel/ostype"},
       "",
       "Linux\n",
       "sysctl: kernel.ostype: value contains a line break\n",
       1},
      {{"sysctl", "-a", "kernel.ostype"}, "", "", "sysctl: -a cannot be combined with names\n", 1},
      {{"sysctl", "-na", "--", "x"}, "", "", "sysctl: -a cannot be combined with names\n", 1},
      {{"sysctl"}, "", "", "sysctl: missing name\n", 1},
      {{"sysctl", "-n", "-w"}, "", "", "sysctl: missing name\n", 1},
      {{"sysctl", "-w", "kernel.ostype"},
       "",
       "",
       "sysctl: kernel.ostype: expected NAME=VALUE\n",
       1},
      {{"sysctl", "-x"}, "", "", "sysctl: unsupported option \"-x\"\n", 1},
      {{"sysctl", "-anx"}, "", "", "sysctl: unsupported option \"-x\"\n", 1},
      {{"sysctl", "-"}, "", "", "sysctl: unsupported option \"-\"\n", 1},
      {{"sysctl", "--all=1"}, "", "", "sysctl: unsupported option \"--all=1\"\n", 1},
      {{"sysctl", "--", "-n"},
       "",
       "",
       "sysctl: -n: open /proc/sys/-n: no such file or directory\n",
       1},
      {{"dmesg", "--"}, "", "", "dmesg: unsupported option \"--\"\n", 1},
      {{"dmesg", "-c", "--"}, "", "", "dmesg: unsupported option \"--\"\n", 1},
      {{"dmesg", "-"}, "", "", "dmesg: unsupported option \"-\"\n", 1},
      {{"dmesg", "-c", "x"}, "", "", "dmesg: unsupported option \"x\"\n", 1},
      {{"dmesg", "-cc"}, "", "", "dmesg: unsupported option \"-cc\"\n", 1},
  });
}

// The listing of the running kernel: sorted, and not stopped by the
// write-only settings every kernel has.
NAMESPACE_TEST_F(SysctlCli, ListsTheKernelSettings) {
  RunResult r = kez({"sysctl", "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nkernel.ostype = Linux\n"), std::string::npos);
  std::string previous;
  size_t lines = 0;
  // The step to end + 1 relies on each line ending in a line feed, which printLine adds; without
  // one, find would return npos and the position would wrap to 0.
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;  // a value's inner line
    std::string key = line.substr(0, eq);
    // A valid key has no space, so this is an inner line of a multi-line value that happens to
    // contain " = ". Taking it for a key would upset the order check.
    if (key.find(' ') != std::string::npos) continue;
    EXPECT_LE(previous, key);
    previous = key;
    lines++;
  }
  // Guards against a listing so short that the order check would pass without comparing much.
  EXPECT_GT(lines, 100u);
}

// The value of k/y keeps one of its two line feeds, as only the final one is removed. The name
// k/bad.name is read as k/bad/name, which does not exist, so the file is left out. The directory
// k.d is not entered at all, and the link is skipped although its target is readable.
NAMESPACE_TEST_F(SysctlCli, ListsAFixtureTree) {
  for (const char* d : {"t", "t/k", "t/a-b", "t/k.d"}) makeDir(d);
  writeFile("t/k/x", "1\n");
  writeFile("t/k/y", "two\twords\n\n");
  writeFile("t/k/bad.name", "skipped\n");
  writeFile("t/a-b/c", "no line end");
  writeFile("t/k.d/z", "below a name that cannot be named\n");
  ASSERT_EQ(symlink("k/x", path("t/link").c_str()), 0);
  Result<std::vector<SysctlEntry>> l = listSysctls(path("t"));
  ASSERT_TRUE(l.ok()) << l.err.str();
  std::string got;
  for (const SysctlEntry& e : l.value) got.append(e.key).append("=").append(e.value).append(";");
  EXPECT_EQ(got, "a-b.c=no line end;k.x=1;k.y=two\twords\n;");
  // Failures below the root can be passed over, but one at the root itself must fail the listing,
  // or a missing tree would look like an empty one.
  EXPECT_FALSE(listSysctls(path("none")).ok());
}

// The rows run in order on the same file. The second leaves a lone line feed, and the two refused
// rows must find it unchanged: name and value are checked before the open, which would truncate
// the file.
NAMESPACE_TEST_F(SysctlCli, WritesAFixtureTree) {
  makeDir("t");
  makeDir("t/k");
  writeFile("t/k/x", "old\n");
  struct Row {
    std::string name, value, error, content;
  } rows[] = {
      {"k.x", "v=w", "", "v=w\n"},
      {"k/x", "", "", "\n"},
      {"k.x", "a\rb", "value contains a line break", "\n"},
      {"k/../x", "1", "invalid name", "\n"},
      {"k.new", "1", "", "1\n"},
  };
  for (const Row& row : rows) {
    Error e = writeSysctl(path("t"), row.name, row.value);
    EXPECT_EQ(e.str(), row.error) << row.name;
    if (row.name == "k.new") {
      // A file the write had to make gets no permission bits; only root
      // could read it so.
      EXPECT_EQ(modeOf("t/k/new"), 0u);
      ASSERT_EQ(chmod(path("t/k/new").c_str(), 0600), 0);
    }
    EXPECT_EQ(readFile(row.name == "k.new" ? "t/k/new" : "t/k/x"), row.content) << row.name;
  }
}

// Writes only to settings of namespaces the test made.
NAMESPACE_TEST_F(SysctlCli, WritesInNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "writing kernel settings needs root";
  // The host name belongs to the UTS namespace and ip_forward to the network namespace, so both
  // are needed to keep these writes away from the host.
  std::optional<RunResult> r = test::inNamespaces(CLONE_NEWUTS | CLONE_NEWNET, [&] {
    for (const Args& args :
         {Args{"sysctl", "kernel/hostname=box"}, Args{"sysctl", "-n", "kernel.hostname"},
          Args{"sysctl", "-w", "net.ipv4.ip_forward=1", "kernel.hostname=b2"},
          Args{"sysctl", "net/ipv4/ip_forward", "kernel.hostname"}}) {
      RunResult k = kez(args);
      // The status is printed once per command, so a command that handles two settings shows a
      // single leading number before its two lines.
      printf("%d %s%s", k.status, k.out.c_str(), k.err.c_str());
    }
    return 0;
  });
  if (!r) return;
  EXPECT_EQ(r->out,
            "0 kernel.hostname = box\n"
            "0 box\n"
            "0 net.ipv4.ip_forward = 1\nkernel.hostname = b2\n"
            "0 net.ipv4.ip_forward = 1\nkernel.hostname = b2\n");
}

NAMESPACE_TEST_F(SysctlCli, DmesgReadsTheKernelLog) {
  if (geteuid() != 0) GTEST_SKIP() << "reading the kernel log may need root";
  RunResult r = kez({"dmesg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
}

// A kernel log that answers from memory and notes each call.
class FakeLog : public KernelLog {
 public:
  FakeLog(int size, std::string text, int failAction)
      : size_(size), text_(std::move(text)), failAction_(failAction) {}
  int syslog(int action, char* buf, int len) override {
    // Noted before the failure check, so a call that fails still appears in the record.
    calls_.append(" ").append(std::to_string(action)).append("/").append(std::to_string(len));
    if (action == failAction_) {
      errno = EPERM;
      return -1;
    }
    // The size comes from its own field, not from the text, so a row can announce an empty log
    // while text is there to read. The buffer is not touched for this action.
    if (action == 10) return size_;
    // Copies at most len bytes by count, so a zero byte inside the text reaches the caller.
    int n = std::min(len, static_cast<int>(text_.size()));
    memcpy(buf, text_.data(), static_cast<size_t>(n));
    return n;
  }
  std::string calls_;

 private:
  int size_;
  std::string text_;
  int failAction_;
};

// The size is asked for first, and the read then gets a buffer one byte larger: size 6 gives "10/0
// 3/7". With -c the read is action 4 in place of 3. A size of 0 or a failed size call ends the run
// without a read, and a bad option ends it before the first call.
NAMESPACE_TEST_F(SysctlCli, DmesgCalls) {
  struct Row {
    Args args;
    int size;
    std::string text;
    // 0 stands for no failure, which works because no row expects a call with action 0.
    int failAction;
    RunResult want;  // err ends with the calls made
  } rows[] = {
      {{}, 6, "<6>hi\n", 0, {"<6>hi\n", "calls: 10/0 3/7\n", 0}},
      {{"-c"}, 6, "<6>hi\n", 0, {"<6>hi\n", "calls: 10/0 4/7\n", 0}},
      {{"--read-clear", "-c"},
       3,
       std::string("a\0b", 3),
       0,
       {std::string("a\0b", 3), "calls: 10/0 4/4\n", 0}},
      {{}, 0, "unread", 0, {"", "calls: 10/0\n", 0}},
      {{}, 6, "", 10, {"", "dmesg: operation not permitted\ncalls: 10/0\n", 1}},
      {{"-c"}, 6, "", 4, {"", "dmesg: operation not permitted\ncalls: 10/0 4/7\n", 1}},
      {{"-x"}, 6, "", 0, {"", "dmesg: unsupported option \"-x\"\ncalls:\n", 1}},
  };
  for (const Row& row : rows) {
    RunResult r = test::runFunction([&] {
      // A new log for each row starts with an empty record. The record is printed after runDmesg
      // returns, so it follows the applet's own messages on standard error.
      FakeLog log(row.size, row.text, row.failAction);
      int status = runDmesg(row.args, log);
      fprintf(stderr, "calls:%s\n", log.calls_.c_str());
      return status;
    });
    EXPECT_EQ(r, row.want) << ::testing::PrintToString(row.args);
  }
  // A failed write of the log is a failure, and says so.
  RunResult full = test::runFunction(
      [&] {
        // Reading this log succeeds, and writes to /dev/full fail for lack of space, so the status
        // of 1 can come only from the output side.
        FakeLog log(6, "<6>hi\n", 0);
        return runDmesg({}, log);
      },
      {.stdoutFile = "/dev/full"});
  EXPECT_EQ(full,
            (RunResult{"", "dmesg: write error: write /dev/stdout: no space left on device\n", 1}));
}

}  // namespace
}  // namespace kez
