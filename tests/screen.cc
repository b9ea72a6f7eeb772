/*
 * Runs a shell script inside a private tmux server, types keys into it and checks what it shows.
 * startScreen comes first: it creates the session that later tmux calls reach through the same
 * socket, and records the row count that screen relies on. Waiting means rereading the screen or
 * the files the script leaves, through waitUntil. startGuarded and expectSignalRestores build on
 * this to check that a signalled program gives the terminal back.
 */
#include "tests/screen.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kez::test {

void ScreenTest::SetUp() {
  CliTest::SetUp();
  tmux_ = systemTool("tmux");
  if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  socket_ = path("tmux.sock");
}

void ScreenTest::TearDown() {
  // Stays false when SetUp skipped or no session came up, so no command goes to a server that was
  // not started.
  if (started_) (void)tmux({"kill-server"});
  CliTest::TearDown();
}

RunResult ScreenTest::tmux(std::vector<std::string> args) { return tmuxWith({}, std::move(args)); }

RunResult ScreenTest::tmuxWith(const RunOptions& base, std::vector<std::string> args) {
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The window's command runs through SHELL, else through the user's login
  // shell, which for a user such as nobody is no shell at all.
  RunOptions o = base;
  o.env.emplace_back("SHELL", "/bin/sh");
  return runProgram(tmux_, argv, withDefaults(o));
}

void ScreenTest::startScreen(const std::string& script, int columns, int rows) {
  // A server whose last session just ended is on its way out and can refuse
  // a new session once; the next try starts a fresh server.
  RunResult r;
  // Only "server exited" is worth another try; any other failure ends the wait at once and is
  // reported by the assertion below.
  waitUntil([&] {
    // The script lands between single quotes, so it must not contain one itself.
    r = tmuxWith(base_, {"new-session", "-d", "-x", std::to_string(columns), "-y",
                         std::to_string(rows), "-c", dir(), "sh -c '" + script + "; touch done'"});
    return r.status == 0 || r.err.find("server exited") == std::string::npos;
  });
  ASSERT_EQ(r.status, 0) << r;
  rows_ = rows;
  started_ = true;
}

std::vector<std::string> ScreenTest::screen() {
  RunResult r = tmux({"capture-pane", "-p"});
  std::vector<std::string> rows;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  // Pads with empty rows or cuts, so that indexes 0 to rows_ - 1 exist for every predicate even
  // when the capture failed.
  rows.resize(static_cast<size_t>(rows_));
  return rows;
}

std::string ScreenTest::shown(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& row : rows) s += "|" + row + "\n";
  return s;
}

::testing::AssertionResult ScreenTest::shows(
    const std::function<bool(const std::vector<std::string>&)>& pred, const std::string& what,
    std::vector<std::string>* last) {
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

::testing::AssertionResult ScreenTest::showsAt(int y, const std::string& text) {
  return shows(
      [&](const std::vector<std::string>& s) {
        // y must lie between 1 and the row count given to startScreen; nothing checks it here.
        return s[static_cast<size_t>(y - 1)].starts_with(text);
      },
      "\"" + text + "\" on row " + std::to_string(y));
}

void ScreenTest::keys(std::vector<std::string> k) {
  k.insert(k.begin(), "send-keys");
  RunResult r = tmux(k);
  ASSERT_EQ(r.status, 0) << r;
}

bool ScreenTest::finished() {
  return waitUntil([&] { return exists("done"); });
}

std::string ScreenTest::lineIn(std::string_view rel) {
  std::string text;
  waitUntil([&] {
    text = exists(rel) ? readFile(rel) : "";
    return text.ends_with('\n');
  });
  return text;
}

std::string ScreenTest::guardedRun(const std::string& command) {
  // The inner shell gives the command its own id before it runs it.
  return "stty -a > before; sh -c \"echo \\$\\$ > pid; exec " + command +
         "\"; echo $? > status; stty -a > a; mv a after";
}

pid_t ScreenTest::catching(std::string_view rel, std::initializer_list<int> sigs) {
  uint64_t want = 0;
  // Signal n is bit n - 1 of the mask: SIGHUP, SIGINT, SIGQUIT and SIGTERM (1, 2, 3, 15) give
  // 0x4007.
  for (int sig : sigs) want |= uint64_t{1} << (sig - 1);
  pid_t pid = 0;
  bool ok = waitUntil([&] {
    std::string text = exists(rel) ? readFile(rel) : "";
    if (!text.ends_with('\n')) return false;
    pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    const std::string mask = procStatusField(pid, "SigCgt");
    return !mask.empty() && (std::strtoull(mask.c_str(), nullptr, 16) & want) == want;
  });
  return ok ? pid : 0;
}

std::string ScreenTest::startGuarded(const std::string& command, int n, int columns, int rows) {
  std::string where = "r";
  where.append(std::to_string(n)).append("/");
  std::string script = "mkdir ";
  script.append(where).append("; cd ").append(where).append("; ");
  // The closing read keeps the window open after the command ended, so its screen can still be
  // looked at. Because of the cd, "done" is created in this directory, where finished() does not
  // look.
  script.append(guardedRun(command)).append("; read x");
  startScreen(script, columns, rows);
  return where;
}

void ScreenTest::expectSignalRestores(const std::string& where, int sig,
                                      const std::string& status) {
  // A signal sent before the handlers are in place would end the program by default, with nothing
  // restored.
  pid_t pid = catching(where + "pid", {SIGTERM, SIGHUP, SIGINT, SIGQUIT});
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(pid, sig), 0);
  ASSERT_TRUE(waitUntil([&] { return exists(where + "after"); }));
  EXPECT_EQ(readFile(where + "status"), status);
  EXPECT_EQ(readFile(where + "before"), readFile(where + "after"));
  EXPECT_NE(readFile(where + "before"), "");
  // Cursor flag 1 and alternate screen 0 print as "10".
  EXPECT_EQ(tmux({"display", "-p", "#{cursor_flag}#{alternate_on}"}).out, "10\n");
  // Enter satisfies the script's last read, after which it creates "done".
  keys({"Enter"});
  ASSERT_TRUE(waitUntil([&] { return exists(where + "done"); }));
}

}  // namespace kez::test
