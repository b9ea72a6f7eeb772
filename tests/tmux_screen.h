// Full-screen applets on a real screen: a tmux server of the test's own (its
// socket in the test's directory, no configuration file) with one window of
// a fixed size. The test types with send-keys and reads the screen with
// capture-pane, waiting for the screen to show a state.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

class ScreenTest : public CliTest {
 protected:
  ScreenTest(int columns, int rows) : columns_(columns), rows_(rows) {}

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
    return runProgram(tmux_, argv, withDefaults({}));
  }

  // Runs script in the window with sh; it ends by creating the file "done".
  void start(const std::string& script) {
    RunResult r = tmux({"new-session", "-d", "-x", std::to_string(columns_), "-y",
                        std::to_string(rows_), "-c", dir(), "sh -c '" + script + "; touch done'"});
    ASSERT_EQ(r.status, 0) << r;
    started_ = true;
  }

  std::vector<std::string> screen() {
    RunResult r = tmux({"capture-pane", "-p"});
    std::vector<std::string> rows;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    rows.resize(static_cast<size_t>(rows_));
    return rows;
  }

  static std::string shown(const std::vector<std::string>& rows) {
    std::string s;
    for (const std::string& row : rows) s += "|" + row + "\n";
    return s;
  }

  // Waits until the screen satisfies pred; the last screen as the failure
  // message otherwise.
  ::testing::AssertionResult shows(const std::string& what,
                                   const std::function<bool(const std::vector<std::string>&)>& pred,
                                   std::vector<std::string>* last = nullptr) {
    std::vector<std::string> rows;
    bool ok = waitUntil([&] {
      rows = screen();
      return pred(rows);
    });
    if (last != nullptr) *last = rows;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the screen never showed " << what << ":\n"
                                         << shown(rows);
  }

  // Waits until screen row y (1-based) starts with text.
  ::testing::AssertionResult showsAt(int y, const std::string& text) {
    return shows("\"" + text + "\" on row " + std::to_string(y),
                 [&](const std::vector<std::string>& rows) {
                   return rows[static_cast<size_t>(y - 1)].starts_with(text);
                 });
  }

  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), "send-keys");
    RunResult r = tmux(k);
    ASSERT_EQ(r.status, 0) << r;
  }

  bool finished() {
    return waitUntil([&] { return exists("done"); });
  }

 private:
  int columns_, rows_;
  std::string tmux_, socket_;
  bool started_ = false;
};

}  // namespace kez::test
