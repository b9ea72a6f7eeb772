// Account files that are not files: every reader of /etc/passwd, /etc/shadow
// and /etc/group, given a named pipe without a writer, a directory, a socket
// or a device in a file's place, ends at once. The account tools and login
// refuse it ("not a regular file"); the look-ups of the other applets find
// nothing in it, as in a missing file. Each run has /etc of its own mount
// namespace bound to the test's directory, where the device is /dev/null
// bound over the file, so nothing of the machine's accounts is touched.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/account_files.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// A run that waits for a writer that never comes is killed at this limit
// and fails the test; every run here ends at once.
constexpr int kRunLimitSeconds = 30;

class AccountFileKindsTest : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a fixture over /etc";
    resetFiles();
    writeFile("owned", "");
    ASSERT_EQ(chown(path("owned").c_str(), 1000, 1000), 0);
  }

  void resetFiles() {
    for (const char* f : {"passwd", "shadow", "group"}) {
      std::string p = path(std::string("etc/") + f);
      struct stat st;
      if (lstat(p.c_str(), &st) == 0) {
        ASSERT_EQ(S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str()), 0) << p;
      }
    }
    ASSERT_TRUE(test::writeAccountFiles(path("etc"), test::aliceAccounts()));
  }

  // Puts a file of kind in the place of etc/file: "fifo", "dir", "socket",
  // "device" (bound over it in the run), or "missing".
  void replace(const std::string& file, const std::string& kind) {
    const std::string rel = "etc/" + file, p = path(rel);
    device_.clear();
    if (kind == "device") {
      device_ = "/etc/" + file;  // the regular file stays, for the bind to land on
      return;
    }
    ASSERT_EQ(unlink(p.c_str()), 0);
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    }
    if (kind == "dir") makeDir(rel);
    if (kind == "socket") makeSocket(rel);
  }

  // kez ARGS as root, with the test's /etc.
  std::optional<test::RunResult> run(const std::vector<std::string>& args, const std::string& in) {
    if (geteuid() != 0) {
      [] { GTEST_SKIP() << "needs root to bind a fixture over /etc"; }();
      return std::nullopt;
    }
    std::vector<std::string> argv = {"kez"};
    for (const std::string& o : test::harnessGlobalOptions()) argv.push_back(o);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string etc = path("etc"), bin = test::kezBinary(), device = device_;
    test::RunOptions opts = withDefaults({});
    opts.in = in;
    opts.timeoutSeconds = kRunLimitSeconds;
    return test::inNamespaces(
        CLONE_NEWNS,
        [&]() -> int {
          if (int refused = test::bindOverEtc(etc)) return refused;
          if (!device.empty() && mount("/dev/null", device.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 120;
          std::vector<char*> p;
          for (const std::string& a : argv) p.push_back(const_cast<char*>(a.c_str()));
          p.push_back(nullptr);
          execv(bin.c_str(), p.data());
          return 122;
        },
        opts);
  }

  std::string device_;
};

const char* const kKinds[] = {"fifo", "dir", "socket", "device"};

NAMESPACE_TEST_F(AccountFileKindsTest, TheAccountToolsRefuseIt) {
  struct Row {
    std::vector<std::string> args;
    std::string in;
    // The message for each file in the order passwd, shadow, group, after
    // the applet's prefix; "" where the run does not read that file and
    // succeeds.
    std::string errs[3];
  };
  const std::string nope = "not a regular file\n";
  const Row rows[] = {
      {{"useradd", "carol"},
       "",
       {"read passwd: " + nope, "read shadow: " + nope, "read group: " + nope}},
      {{"groupadd", "staff"},
       "",
       {"read passwd: " + nope, "read shadow: " + nope, "read group: " + nope}},
      {{"adduser", "alice", "root"},
       "",
       {"read passwd: " + nope, "read shadow: " + nope, "read group: " + nope}},
      {{"passwd", "alice"},
       "new\nnew\n",
       {"read /etc/passwd: " + nope, "update /etc/shadow: " + nope, ""}},
      {{"login", "alice"},
       "Hello world!\n",
       {"read /etc/passwd: " + nope, "read /etc/shadow: " + nope, "read /etc/group: " + nope}},
  };
  const char* const files[] = {"passwd", "shadow", "group"};
  for (const char* kind : kKinds) {
    for (int f = 0; f < 3; ++f) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(kind) + " as " + files[f] + ": " + r.args[0]);
        resetFiles();
        replace(files[f], kind);
        std::optional<test::RunResult> got = run(r.args, r.in);
        if (!got || test::skipIfRefused(*got)) return;
        ASSERT_FALSE(got->timedOut);
        const std::string& err = r.errs[f];
        std::string out;
        if (r.args[0] == "passwd") out = "New password: Retype new password: ";
        if (r.args[0] == "login") out = "Password: ";
        if (err.empty()) {
          EXPECT_EQ(*got, (test::RunResult{out + "Password changed.\n", "", 0}));
          continue;
        }
        if (r.args[0] == "passwd" && f == 0) out.clear();  // refused before any prompt
        EXPECT_EQ(*got, (test::RunResult{out, r.args[0] + ": " + err, 1}));
      }
    }
  }
}

// The look-ups of the other applets treat such a file as a missing one.
NAMESPACE_TEST_F(AccountFileKindsTest, LookUpsFindNothingInIt) {
  const std::vector<std::vector<std::string>> commands = {
      {"stat", "-c", "%U:%G %u:%g", path("owned")},
      {"ls", "-l", path("owned")},
      {"id", "alice"},
      {"id", "root"},
      {"ps", "-o", "user,pid", "-p", "1"},
      {"chown", "alice", path("owned")},
  };
  for (const char* file : {"passwd", "group"}) {
    for (const std::vector<std::string>& c : commands) {
      resetFiles();
      replace(file, "missing");
      std::optional<test::RunResult> missing = run(c, "");
      if (!missing || test::skipIfRefused(*missing)) return;
      for (const char* kind : kKinds) {
        SCOPED_TRACE(std::string(kind) + " as " + file + ": " + c[0]);
        resetFiles();
        replace(file, kind);
        std::optional<test::RunResult> got = run(c, "");
        if (!got) return;
        ASSERT_FALSE(got->timedOut);
        EXPECT_EQ(*got, *missing);
      }
    }
  }
}

}  // namespace
}  // namespace kez
