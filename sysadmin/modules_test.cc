/*
 * Checks the module applets, mostly with a recorder in place of the system calls. check() runs an
 * applet function in a child, then compares its output, status and logged calls with the row; the
 * log is a file because the child's memory is lost to the parent. Lists and module files are real
 * files in a fixture directory, and some tests call the parsing functions directly. The last two
 * tests run the program itself, one in a new user namespace and one in a chroot.
 */
#include "sysadmin/modules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "sysadmin/identity.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

// Records every module call as a line in a file (the calls happen in the
// forked child of runFunction) and answers with the error set per module.
class RecordingCalls : public ModuleCalls {
 public:
  RecordingCalls(std::string log, std::map<std::string, int> errors)
      : log_(std::move(log)), errors_(std::move(errors)) {}
  // Only a descriptor arrives, so the file name is recovered from it. The log shows the base name
  // with its suffixes, while the error is looked up by normalised name: "m" answers for both m.ko
  // and m.ko.gz.
  int finitModule(int fd, const char* params, int flags) override {
    std::string file = fdPath(fd);
    record("finit " + file.substr(file.rfind('/') + 1) + " [" + params + "] " +
           std::to_string(flags));
    return answer(moduleName(file));
  }
  // No name reaches this call, so its error would be set under "init"; the size shows how much of
  // the file was passed.
  int initModule(const void*, size_t size, const char* params) override {
    record("init " + std::to_string(size) + " [" + params + "]");
    return answer("init");
  }
  int deleteModule(const char* name, unsigned flags) override {
    record("delete " + std::string(name) + " " + std::to_string(flags));
    return answer(name);
  }

 private:
  static std::string fdPath(int fd) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  }
  // The temporary stream closes at the end of the statement, so each line has reached the file
  // before the next call, however the child ends.
  void record(const std::string& line) { std::ofstream(log_, std::ios::app) << line << "\n"; }
  int answer(const std::string& name) {
    auto it = errors_.find(name);
    return it == errors_.end() ? 0 : it->second;
  }
  std::string log_;
  std::map<std::string, int> errors_;
};

struct Row {
  Args args;
  std::map<std::string, int> errors;
  RunResult want;
  std::string calls;
};

class Modules : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("lib");
    makeDir("lib/modules");
    makeDir("lib/modules/r1");
    makeDir("lib/modules/r1/kernel");
    // foo needs baz both directly and through bar, which shows that a module is loaded once. ext4
    // occurs only as a dependency, so it gets a path without a line of its own.
    writeFile("lib/modules/r1/modules.dep",
              "kernel/foo.ko: kernel/bar.ko kernel/baz.ko\n"
              "kernel/bar.ko: kernel/baz.ko\r\n"
              "# no colon: ignored\n"
              "kernel/baz.ko:\n"
              "kernel/e1000e.ko.xz:\n"
              "kernel/uses-builtin.ko: kernel/ext4.ko\n");
    // The fs-* line has four words and must be ignored, "bad[" is a pattern expected not to match
    // its own text, and ghost is known to no other list.
    writeFile("lib/modules/r1/modules.alias",
              "# Aliases extracted from modules themselves.\n"
              "alias pci:v00008086d000010D3sv*sd*bc*sc*i* e1000e\n"
              "alias fs-* ext4 extra\n"
              "alias bad[ baz\n"
              "alias net-pf-* ghost\n");
    writeFile("lib/modules/r1/modules.builtin", "kernel/fs/ext4/ext4.ko\n");
    for (const char* f : {"foo.ko", "bar.ko", "baz.ko", "e1000e.ko.xz", "uses-builtin.ko"}) {
      // insertModule() opens the file before the recorder is asked, so these must exist; their
      // content does not matter to the rows.
      writeFile(std::string("lib/modules/r1/kernel/") + f, "module");
    }
    setup_.modulesDir = path("lib/modules");
    setup_.release = "r1";
    setup_.procModules = path("proc-modules");
  }

  void check(int (*fn)(const Args&, const ModuleSetup&), const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const std::string log = path("calls");
      // A log left by the row before would be appended to and would be taken for the calls of a
      // row that makes none.
      unlink(log.c_str());
      ModuleSetup setup = setup_;
      RunResult r = test::runFunction([&] {
        RecordingCalls calls(log, row.errors);
        setup.calls = &calls;
        return fn(row.args, setup);
      });
      EXPECT_EQ(r, row.want) << ::testing::PrintToString(row.args);
      EXPECT_EQ(exists("calls") ? readFile("calls") : "", row.calls)
          << ::testing::PrintToString(row.args);
    }
  }

  std::string root() { return path("lib/modules/r1"); }
  ModuleSetup setup_;
};

// ENOEXEC from bar keeps foo from being tried and EBUSY from bar leaves baz alone, while EEXIST on
// loading and ENOENT on removal let the walk go on. The PCI name matches its alias and logs flag 4
// for the .xz file; E1000E finds nothing because case counts.
CLI_TEST_F(Modules, Modprobe) {
  const std::string k = root() + "/kernel/";
  // Depth first from foo: bar comes first, which needs baz, so the order is baz, bar, foo. Only
  // foo, the module asked for, gets a=1.
  const std::string loadAll = "finit baz.ko [] 0\nfinit bar.ko [] 0\nfinit foo.ko [a=1] 0\n";
  check(
      runModprobe,
      {
          {{"-v", "foo", "a=1"},
           {},
           {"insmod " + k + "baz.ko\ninsmod " + k + "bar.ko\ninsmod " + k + "foo.ko\n", "", 0},
           loadAll},
          {{"foo", "-v"},
           {},
           {"", "", 0},
           "finit baz.ko [] 0\nfinit bar.ko [] 0\nfinit foo.ko [-v] 0\n"},
          {{"-q", "--verbose", "--", "foo", "a=1"},
           {{"bar", EEXIST}},
           {"insmod " + k + "baz.ko\ninsmod " + k + "bar.ko\ninsmod " + k + "foo.ko\n", "", 0},
           loadAll},
          {{"foo"},
           {{"bar", ENOEXEC}},
           {"", "modprobe: bar: exec format error\n", 1},
           "finit baz.ko [] 0\nfinit bar.ko [] 0\n"},
          {{"-q", "foo"},
           {{"bar", ENOEXEC}},
           {"", "", 1},
           "finit baz.ko [] 0\nfinit bar.ko [] 0\n"},
          {{"-r", "-v", "foo", "ignored"},
           {{"baz", ENOENT}},
           {"rmmod foo\nrmmod bar\nrmmod baz\n", "", 0},
           "delete foo 2048\ndelete bar 2048\ndelete baz 2048\n"},
          {{"--remove", "foo"},
           {{"bar", EBUSY}},
           {"", "modprobe: bar: device or resource busy\n", 1},
           "delete foo 2048\ndelete bar 2048\n"},
          {{"ext4"}, {}, {"", "", 0}, ""},
          {{"fs-ext4"}, {}, {"", "modprobe: module fs-ext4 not found in " + root() + "\n", 1}, ""},
          {{"uses-builtin"}, {}, {"", "", 0}, "finit uses-builtin.ko [] 0\n"},
          {{"pci:v00008086d000010D3sv00008086sd0000A01Fbc02sc00i00"},
           {},
           {"", "", 0},
           "finit e1000e.ko.xz [] 4\n"},
          {{"net-pf-1"}, {}, {"", "", 0}, ""},
          {{"E1000E"}, {}, {"", "modprobe: module E1000E not found in " + root() + "\n", 1}, ""},
          {{"bad["}, {}, {"", "modprobe: module bad[ not found in " + root() + "\n", 1}, ""},
          {{"-q", "nope"}, {}, {"", "", 1}, ""},
          {{"-qv", "foo"}, {}, {"", "modprobe: unsupported option \"-qv\"\n", 1}, ""},
          {{"-q", "--"}, {}, {"", "modprobe: missing module name\n", 1}, ""},
          {{"-"}, {}, {"", "modprobe: unsupported option \"-\"\n", 1}, ""},
      });
}

CLI_TEST_F(Modules, ModprobeNeedsItsList) {
  setup_.release = "r2";
  makeDir("lib/modules/r2");
  const std::string dep = path("lib/modules/r2/modules.dep");
  check(runModprobe,
        {{{"foo"}, {}, {"", "modprobe: open " + dep + ": no such file or directory\n", 1}, ""},
         {{"-q", "foo"}, {}, {"", "", 1}, ""}});
  // 70000 blanks exceed the line limit of 64 KiB, or 65536 bytes. The failure ends the whole read,
  // so b is not loaded although its own line is fine.
  writeFile("lib/modules/r2/modules.dep",
            "kernel/a.ko:" + std::string(70000, ' ') + "\nkernel/b.ko:\n");
  RunResult r = test::runFunction([&] { return runModprobe({"b"}, setup_); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("modprobe: ", 0), 0u) << r.err;
  EXPECT_FALSE(readModuleDatabase(path("lib/modules/r2")).ok());
}

// c needs a again, which closes a cycle, and d has no line of its own. From a the walk enters b,
// then c, where a is already visited; so c comes out first, then d, b and a.
CLI_TEST_F(Modules, LoadOrderIsDepthFirstOnce) {
  Result<ModuleDatabase> db = parseModuleDatabase(
      "/m", "a.ko: b.ko c.ko\nb.ko: c.ko d.ko\nc.ko: a.ko\nd-x.ko.gz:\n", "", "");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.value.loadOrder("a"), (std::vector<std::string>{"c", "d", "b", "a"}));
  EXPECT_EQ(db.value.paths.at("d_x"), "/m/d-x.ko.gz");
  EXPECT_EQ(db.value.loadOrder("zz"), (std::vector<std::string>{"zz"}));
}

CLI_TEST_F(Modules, ModuleName) {
  struct {
    const char *in, *out;
  } rows[] = {{"kernel/net/foo-bar.ko.xz", "foo_bar"},
              {"foo-bar.ko", "foo_bar"},
              {"foo_bar", "foo_bar"},
              {"a.ko.zst", "a"},
              {"a.ko.gz", "a"},
              {"a.gz.xz", "a"},
              {"dir/", ""}};
  for (const auto& row : rows) EXPECT_EQ(moduleName(row.in), row.out) << row.in;
}

CLI_TEST_F(Modules, InsmodAndRmmod) {
  writeFile("m.ko", "0123456789");
  writeFile("m.ko.zst", "z");
  writeFile("m.ko.gz", "z");
  writeFile("empty.ko", "");
  // ENOSYS makes the plain file fall back to init_module, while the .gz file fails with it. The
  // empty file gets as far as the size check. "a\0b" is built with a length so that the NUL
  // survives, and its empty log shows that the refusal comes before any call.
  check(runInsmod,
        {
            {{path("m.ko"), "a=1", "b=2"}, {}, {"", "", 0}, "finit m.ko [a=1 b=2] 0\n"},
            {{path("m.ko.zst")}, {}, {"", "", 0}, "finit m.ko.zst [] 4\n"},
            {{path("m.ko"), "x"}, {{"m", ENOSYS}}, {"", "", 0}, "finit m.ko [x] 0\ninit 10 [x]\n"},
            {{path("m.ko.gz")},
             {{"m", ENOSYS}},
             {"", "insmod: " + path("m.ko.gz") + ": function not implemented\n", 1},
             "finit m.ko.gz [] 4\n"},
            {{path("empty.ko")},
             {{"empty", ENOSYS}},
             {"", "insmod: " + path("empty.ko") + ": module size is out of range\n", 1},
             "finit empty.ko [] 0\n"},
            {{path("m.ko"), std::string("a\0b", 3)},
             {},
             {"", "insmod: " + path("m.ko") + ": invalid argument\n", 1},
             ""},
            {{"nofile.ko"}, {}, {"", "insmod: nofile.ko: no such file or directory\n", 1}, ""},
            {{}, {}, {"", "insmod: missing module file\n", 1}, ""},
        });
  // 2048 is the nonblocking flag alone and 2560 the same with force. After the first module name
  // "-f" is a module, logged as "_f", and after "-f --" a further "--" becomes "__". A failure for
  // a does not keep b from being tried.
  check(runRmmod,
        {
            {{"a", "-f", "b"}, {}, {"", "", 0}, "delete a 2048\ndelete _f 2048\ndelete b 2048\n"},
            {{"--force", "/lib/modules/x/kernel/foo-bar.ko.xz"},
             {},
             {"", "", 0},
             "delete foo_bar 2560\n"},
            {{"a", "b"},
             {{"a", ENOENT}},
             {"", "rmmod: a: no such file or directory\n", 1},
             "delete a 2048\ndelete b 2048\n"},
            {{"-f"}, {}, {"", "rmmod: missing module name\n", 1}, ""},
            {{"--", "-f"}, {}, {"", "", 0}, "delete _f 2048\n"},
            {{"-f", "--", "--"}, {}, {"", "", 0}, "delete __ 2560\n"},
            {{"-f", "-f"}, {}, {"", "", 0}, "delete _f 2560\n"},
        });
}

CLI_TEST_F(Modules, Lsmod) {
  // Three words are too few, so the "short" line gives no row. The last name has 32 characters and
  // pushes the size past its column.
  writeFile("proc-modules",
            "nf_tables 348 3 nft_chain_nat,nft_compat, Live 0x0\n"
            "foo 16384 0 - Live 0x0\n"
            "short 1 2\n"
            "a_module_name_longer_than_twenty 1 0 x, Live 0x0\n");
  check(runLsmod, {
                      {{},
                       {},
                       {"Module                  Size  Used by\n"
                        "nf_tables                 348  3 nft_chain_nat,nft_compat\n"
                        "foo                     16384  0\n"
                        "a_module_name_longer_than_twenty        1  0 x\n",
                        "", 0},
                       ""},
                      {{"-a"}, {}, {"", "lsmod: unexpected operand \"-a\"\n", 1}, ""},
                  });
  setup_.procModules = path("missing");
  check(
      runLsmod,
      {{{}, {}, {"", "lsmod: open " + path("missing") + ": no such file or directory\n", 1}, ""}});
}

// The kernel's reason can differ between systems, so the test asks only for the prefix and for
// some text after it.
NAMESPACE_TEST_F(Modules, LiveInsmodShowsTheRefusal) {
  writeFile("f.ko", "not a module");
  RunResult r = kez({"insmod", "f.ko"}, {.newNamespaces = CLONE_NEWUSER});
  if (test::skipIfRefused(r)) return;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("insmod: f.ko: ", 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), std::string("insmod: f.ko: \n").size()) << r.err;
}

// The applets read the system's own paths: shown in a chroot of fixture files
// that holds a copy of the static program.
CLI_TEST_F(Modules, ReportsInChroot) {
  if (!test::staticBuild()) GTEST_SKIP() << "a copy in a chroot needs the static program";
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string rel = utsField(u.release);
  for (const char* d : {"c", "c/etc", "c/proc", "c/lib", "c/lib/modules"}) makeDir(d);
  makeDir("c/lib/modules/" + rel);
  writeFile("c/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
  // staff stands before audio here, but id is expected to list them by number, 29 before 50.
  writeFile("c/etc/group", "alice:x:1000:alice\nstaff:x:50:alice\naudio:x:29:alice\n");
  // 90061 seconds are 86400 + 3600 + 60 + 1, so one day, one hour and one minute.
  writeFile("c/proc/uptime", "90061.73 5.00\n");
  writeFile("c/proc/modules", "foo 16384 0 - Live 0x0\n");
  writeFile("c/lib/modules/" + rel + "/modules.dep", "kernel/foo.ko:\n");
  writeFile("c/lib/modules/" + rel + "/modules.builtin", "kernel/ext4.ko\n");
  {
    // The block closes both streams before the copy is run: buffered bytes must be in the file,
    // and Linux refuses to execute a file that is open for writing.
    std::ifstream in(test::kezBinary(), std::ios::binary);
    std::ofstream out(path("c/kez"), std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(path("c/kez").c_str(), 0755), 0);
  const std::string croot = path("c");
  auto inChroot = [&](Args args) {
    return test::runFunction([&] {
      // chroot leaves the working directory where it was, hence the chdir. 125 and 127 mark a
      // failed setup and a failed exec, apart from the 0 and 1 the rows expect.
      if (chroot(croot.c_str()) != 0 || chdir("/") != 0) return 125;
      std::vector<std::string> argv = {"/kez"};
      for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> a;
      // The pointers are taken only once argv is complete, since growing the vector could move its
      // strings.
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      char env[] = "TZ=UTC";
      char* e[] = {env, nullptr};
      execve("/kez", a.data(), e);
      return 127;
    });
  };
  struct {
    Args args;
    RunResult want;
  } rows[] = {
      {{"id", "alice"},
       {"uid=1000(alice) gid=1000(alice) groups=1000(alice),29(audio),50(staff)\n", "", 0}},
      {{"id", "-Gn", "alice"}, {"alice audio staff\n", "", 0}},
      {{"id", "4242"}, {"", "id: user: unknown userid 4242\n", 1}},
      {{"uptime", "-p"}, {"up 1 day(s), 1 hour(s), 1 minute(s)\n", "", 0}},
      {{"lsmod"},
       {"Module                  Size  Used by\nfoo                     16384  0\n", "", 0}},
      {{"modprobe", "-v", "ext4"}, {"", "", 0}},
      {{"modprobe", "bar"},
       {"", "modprobe: module bar not found in /lib/modules/" + rel + "\n", 1}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(inChroot(row.args), row.want) << ::testing::PrintToString(row.args);
}

}  // namespace
}  // namespace kez
