#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class NanoTest : public CliTest {};

TEST_F(NanoTest, WithoutATerminal) {
  checkCases({
      {{"nano", "a", "b"}, "", "", "nano: too many operands\n", 1},
      {{"nano", "f"}, "", "", "nano: stdin is not a terminal: inappropriate ioctl for device\n", 1},
      {{"nano"}, "keys", "", "nano: stdin is not a terminal: inappropriate ioctl for device\n", 1},
  });
  EXPECT_FALSE(exists("f"));
  // Nothing reaches a terminal on standard output either.
  RunResult r = kez({"nano", "f"}, {.terminal = true, .terminalColumns = 80});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

// nano on a real screen: a tmux server of the test's own (its socket in the
// test's directory, no configuration file) with one 80 by 24 window. The
// test types with send-keys and reads the screen with capture-pane, waiting
// for the screen to show a state.
class NanoScreenTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    tmux_ = findTmux();
    if (tmux_.empty())
      GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    socket_ = path("tmux.sock");
  }
  void TearDown() override {
    if (started_) (void)tmux({"kill-server"});
    CliTest::TearDown();
  }

  static std::string findTmux() {
    const char* p = getenv("PATH");
    std::stringstream dirs(p ? p : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
      std::string candidate = d + "/tmux";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

  RunResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProgram(tmux_, argv, withDefaults({}));
  }

  // Runs script in the window with sh; it ends by creating the file "done".
  void start(const std::string& script) {
    RunResult r = tmux({"new-session", "-d", "-x", "80", "-y", "24", "-c", dir(),
                        "sh -c '" + script + "; touch done'"});
    ASSERT_EQ(r.status, 0) << r;
    started_ = true;
  }

  std::vector<std::string> screen() {
    RunResult r = tmux({"capture-pane", "-p"});
    std::vector<std::string> rows;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    rows.resize(24);
    return rows;
  }

  // Waits until screen row y (1-based) starts with text; the screen as the
  // failure message otherwise.
  ::testing::AssertionResult showsAt(int y, const std::string& text) {
    std::vector<std::string> last;
    bool ok = test::waitUntil([&] {
      last = screen();
      return last[static_cast<size_t>(y - 1)].starts_with(text);
    });
    if (ok) return ::testing::AssertionSuccess();
    std::string shown;
    for (const std::string& row : last) shown += "|" + row + "\n";
    return ::testing::AssertionFailure() << "row " << y << " never showed \"" << text << "\":\n"
                                         << shown;
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), "send-keys");
    RunResult r = tmux(k);
    ASSERT_EQ(r.status, 0) << r;
  }

  bool finished() {
    return test::waitUntil([&] { return exists("done"); });
  }

 private:
  std::string tmux_, socket_;
  bool started_ = false;
};

TEST_F(NanoScreenTest, EditSaveAndLeave) {
  start("umask 022; stty -a > before; " + test::kezCommand() +
        " nano f; echo $? > status; stty -a > after");
  ASSERT_TRUE(showsAt(24, "^S Save  ^X Exit  ^K Cut line"));
  EXPECT_TRUE(showsAt(2, "~"));
  keys({"-l", "hello"});
  keys({"C-s"});
  ASSERT_TRUE(showsAt(24, "Wrote 1 lines"));
  EXPECT_TRUE(showsAt(23, " kez nano - f"));
  EXPECT_TRUE(showsAt(1, "hello"));
  EXPECT_EQ(readFile("f"), "hello\n");

  keys({"-l", " world"});
  ASSERT_TRUE(showsAt(23, " kez nano - f [modified]"));
  keys({"C-x"});
  ASSERT_TRUE(showsAt(24, "Unsaved changes: ^S save, ^X again to discard"));
  keys({"-l", "Z"});
  ASSERT_TRUE(showsAt(1, "hello worldZ"));
  keys({"Tab", "Escape", "Escape"});
  keys({"C-x"});
  ASSERT_TRUE(showsAt(24, "Unsaved changes"));
  keys({"C-x"});
  ASSERT_TRUE(finished());

  EXPECT_EQ(readFile("status"), "0\n");
  EXPECT_EQ(readFile("f"), "hello\n");
  EXPECT_EQ(modeOf("f"), 0644u);
  EXPECT_EQ(readFile("before"), readFile("after"));
  EXPECT_NE(readFile("before"), "");
}

TEST_F(NanoScreenTest, NoFileName) {
  start(test::kezCommand() + " nano; echo $? > status");
  ASSERT_TRUE(showsAt(23, " kez nano"));
  keys({"-l", "abc"});
  keys({"C-s"});
  ASSERT_TRUE(showsAt(24, "Cannot save: start nano with a filename"));
  EXPECT_TRUE(showsAt(1, "abc"));
  keys({"C-q"});
  ASSERT_TRUE(showsAt(24, "Unsaved changes"));
  keys({"C-q"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

}  // namespace
}  // namespace kez
