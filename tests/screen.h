// Full-screen tests: a tmux server of the test's own (its socket in the
// test's directory, no configuration file) with one window of a given size.
// The test starts a shell script in the window, types with send-keys and
// reads the screen with capture-pane, always waiting for the screen to show
// a state, never for a time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

class ScreenTest : public CliTest {
 protected:
  // Skips the test when tmux is not installed.
  void SetUp() override;
  // Ends the test's tmux server.
  void TearDown() override;

  // tmux ARGS on the test's socket.
  RunResult tmux(std::vector<std::string> args);
  // Options for the tmux run that starts the server (startScreen): with
  // opts.joinNamespaces (NetNamespace::join) the server, and so the
  // window's programs, run inside those namespaces.
  void screenOptions(RunOptions opts) { base_ = std::move(opts); }
  // Runs script with sh in a detached window of columns by rows, in dir();
  // the script ends by creating the file "done".
  void startScreen(const std::string& script, int columns = 80, int rows = 24);
  // The rows of the screen as shown now, without attributes.
  std::vector<std::string> screen();
  // Waits until screen row y (1-based) starts with text; the screen as the
  // failure message otherwise.
  ::testing::AssertionResult showsAt(int y, const std::string& text);
  // Waits until pred holds for the screen; the screen as the failure
  // message otherwise; the screen last read goes to *last when given.
  ::testing::AssertionResult shows(const std::function<bool(const std::vector<std::string>&)>& pred,
                                   const std::string& what,
                                   std::vector<std::string>* last = nullptr);
  // A screen as text, each row between "|" and a newline (for messages).
  static std::string shown(const std::vector<std::string>& rows);
  // tmux send-keys with these key names or, after "-l", literal text.
  void keys(std::vector<std::string> k);
  // Waits for the script to end (the file "done").
  bool finished();
  // Waits until the script has written a whole line to the file rel (a
  // shell redirection creates the file before the line is in it) and
  // returns the file; "" when no line came.
  std::string lineIn(std::string_view rel);
  // A script that keeps the terminal settings in "before" and "after"
  // around command ("after" appears whole), its status in "status", and its
  // process id in "pid" (for catching).
  static std::string guardedRun(const std::string& command);
  // Waits until the process whose id the script wrote to rel catches every
  // signal of sigs (SigCgt in its /proc status); its id, or 0.
  pid_t catching(std::string_view rel, std::initializer_list<int> sigs);
  // Starts command through guardedRun in a new directory of its own, the
  // n-th of the test, and returns that directory ("rN/").
  std::string startGuarded(const std::string& command, int n, int columns = 80, int rows = 24);
  // For a command started with startGuarded and now showing its screen:
  // once it catches the terminal signals, sends it sig and checks that it
  // ended with status (a line), that the terminal settings came back and
  // that the cursor is shown and the alternate screen left; then lets the
  // script end.
  void expectSignalRestores(const std::string& where, int sig, const std::string& status);

 private:
  RunResult tmuxWith(const RunOptions& base, std::vector<std::string> args);
  std::string tmux_, socket_;
  int rows_ = 24;
  bool started_ = false;
  RunOptions base_;
};

}  // namespace kez::test
