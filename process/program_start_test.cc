// The start rules in-process: where a name leads, the start errors and
// whether they count as not found, the texts for how a program ended, the
// statuses of commandStatus, and the environment of a child with entries of
// its own.
#include "process/program_start.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Gives each test its own working directory and a PATH it may change freely. SetUp records both
// settings of the process and TearDown puts them back.
class ProgramStart : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // Later tests in this process expect the directory they started in,
    // not the root of the machine.
    char* start = getcwd(nullptr, 0);
    ASSERT_NE(start, nullptr);
    savedCwd_ = start;
    // getcwd allocated this buffer, so it is freed here, once savedCwd_ holds a copy.
    free(start);
    // Relative names in the tests, such as "./b" and "a/q", resolve against this directory.
    ASSERT_EQ(chdir(dir().c_str()), 0);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    // Empty when SetUp stopped before it had the directory; TearDown still runs then and has
    // nowhere to return to.
    if (!savedCwd_.empty()) {
      EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    }
    CliTest::TearDown();
  }

 private:
  std::string savedPath_;
  std::string savedCwd_;
};

CLI_TEST_F(ProgramStart, FindProgram) {
  makeDir("a");
  makeDir("b");
  makeDir("b/d");
  writeFile("a/q", "", 0644);
  writeFile("b/q", "", 0755);
  writeFile("b/r", "", 0755);
  writeFile("r", "", 0755);
  const std::string a = path("a"), b = path("b");
  struct Row {
    std::string path, name;
    std::string found;  // the path, or the error
    bool notFound;
  };
  const std::string relative = ": cannot run executable found relative to current directory";
  // The search skips a/q, which lacks the execute bit, and the directory b/d. An empty or relative
  // PATH entry that leads to a program is an error, even when a later entry would find one: ":" +
  // b stops at ./r. With b first, b/r is found before the empty entry matters. A name with a slash
  // comes back as it is, without a check of its mode.
  const std::vector<Row> rows = {
      {a + ":" + b, "q", b + "/q", false},
      {b + "/", "q", b + "/q", false},
      {a, "q", "exec: \"q\": executable file not found in $PATH", true},
      {b, "d", "exec: \"d\": executable file not found in $PATH", true},
      {"", "r", "exec: \"r\": executable file not found in $PATH", true},
      {":" + b, "r", "exec: \"r\"" + relative, false},
      {b + ":", "r", b + "/r", false},
      {"b:" + b, "r", "exec: \"r\"" + relative, false},
      {"./b", "r", "exec: \"r\"" + relative, false},
      {a + ":" + b, "a/q", "a/q", false},
      {a, "", "exec: \"\": executable file not found in $PATH", true},
      {a, "\x01", "exec: \"\\x01\": executable file not found in $PATH", true},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(setenv("PATH", r.path.c_str(), 1), 0);
    // Starts as the opposite of the expected value, so a call that leaves the flag alone fails the
    // row.
    bool notFound = !r.notFound;
    Result<std::string> got = findProgram(r.name, &notFound);
    EXPECT_EQ(got.ok() ? got.value : got.err.str(), r.found) << "PATH=" << r.path << " " << r.name;
    EXPECT_EQ(notFound, r.notFound) << "PATH=" << r.path << " " << r.name;
  }
  unsetenv("PATH");
  bool notFound = false;
  EXPECT_EQ(findProgram("r", &notFound).err.str(),
            "exec: \"r\": executable file not found in $PATH");
}

// The file "bad" has its execute bit and begins like an ELF binary, but is too short to load. Its
// length is passed because the text contains zero bytes, where a plain C string would end.
CLI_TEST_F(ProgramStart, StartErrors) {
  // No text (a zero byte in the first line): the refusal stands.
  writeFile("bad",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\n",
                        10),
            0755);
  writeFile("plain", "", 0644);
  makeDir("d");
  struct Row {
    std::string path, error;
    bool notFound;
  };
  // A missing file and a missing directory on the way both count as not found. The other three
  // exist but cannot be executed, which is a different failure to the caller.
  const std::vector<Row> rows = {
      {"./nosuch", "fork/exec ./nosuch: no such file or directory", true},
      {"./plain", "fork/exec ./plain: permission denied", false},
      {"./d", "fork/exec ./d: permission denied", false},
      {"./bad", "fork/exec ./bad: exec format error", false},
      {"nodir/x", "fork/exec nodir/x: no such file or directory", true},
  };
  std::vector<std::string> args = {"x"};
  for (const Row& r : rows) {
    ProgramRequest req{r.path, &args};
    bool notFound = !r.notFound;
    Result<pid_t> pid = startProgram(req, &notFound);
    EXPECT_EQ(pid.err.str(), r.error) << r.path;
    EXPECT_EQ(notFound, r.notFound) << r.path;
  }
}

// The child is this project's own binary running its "false" command, so the test needs no program
// of the system. The harness options go before the command name.
CLI_TEST_F(ProgramStart, RunsAndWaits) {
  std::vector<std::string> args = {"kez"};
  for (const std::string& g : test::harnessGlobalOptions()) args.push_back(g);
  args.push_back("false");
  bool notFound = true;
  Result<pid_t> pid = startProgram({test::kezBinary(), &args}, &notFound);
  ASSERT_TRUE(pid.ok()) << pid.err.str();
  EXPECT_FALSE(notFound);
  Result<int> status = waitProgram(pid.value);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(programEndText(status.value), "exit status 1");
  EXPECT_EQ(commandStatus("x", ProgramFailure{{}, false, status.value}), 1);
  // The first wait has already reaped the child, so there is nothing left to wait for.
  Result<int> again = waitProgram(pid.value);
  EXPECT_EQ(again.err.str(), "wait: no child processes");
}

// The wait statuses are built by hand in the Linux layout: the exit code sits in the second byte,
// a signal in the low seven bits, and 0x80 marks a core dump. So 3 << 8 is exit code 3. A death by
// signal gives -1.
TEST(ProgramEndText, Table) {
  struct Row {
    int waitStatus;
    std::string text;
    int status;
  };
  const std::vector<Row> rows = {
      {3 << 8, "exit status 3", 3},
      {255 << 8, "exit status 255", 255},
      {SIGKILL, "signal: killed", -1},
      {SIGINT, "signal: interrupt", -1},
      {SIGTERM, "signal: terminated", -1},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)", -1},
      {SIGPIPE, "signal: broken pipe", -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(programEndText(r.waitStatus), r.text);
    EXPECT_EQ(commandStatus("x", ProgramFailure{{}, false, r.waitStatus}), r.status) << r.text;
  }
}

// With an error set, the wait status of 0 does not count: the result is 127, not success.
CLI_TEST(CommandStatus, StartErrorIsPrintedAnd127) {
  test::RunResult r = test::runFunction([] {
    return commandStatus("env", ProgramFailure{Error::text("exec: \"x\": executable file not "
                                                           "found in $PATH"),
                                               true, 0});
  });
  EXPECT_EQ(r,
            (test::RunResult{"", "env: exec: \"x\": executable file not found in $PATH\n", 127}));
}

TEST(EnvironmentWith, LastEntryForANameWins) {
  ASSERT_EQ(setenv("KEZ_START_TEST", "old", 1), 0);
  // The earlier KEZ_START_TEST=1 drops out and the last one keeps its own place, after
  // KEZ_START_NEW. KEZ_START_T is a prefix of another name and must not be taken for it.
  std::vector<std::string> env =
      environmentWith({"KEZ_START_TEST=1", "KEZ_START_NEW=a", "KEZ_START_TEST=2", "KEZ_START_T=x"});
  unsetenv("KEZ_START_TEST");
  std::vector<std::string> ours;
  for (const std::string& e : env)
    if (e.starts_with("KEZ_START_")) ours.push_back(e);
  EXPECT_EQ(ours,
            (std::vector<std::string>{"KEZ_START_NEW=a", "KEZ_START_TEST=2", "KEZ_START_T=x"}));
  EXPECT_GT(env.size(), ours.size());  // the rest of the environment stays
}

}  // namespace
}  // namespace kez
