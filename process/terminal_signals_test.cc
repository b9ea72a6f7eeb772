// The full-screen applets of this folder, ended by a signal under tmux:
// the terminal settings and the screen come back, and the status is the
// signal's (top keeps its own 0 for SIGINT and SIGTERM).
#include <signal.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/screen.h"

namespace kez {
namespace {

class TerminalSignalsTest : public test::ScreenTest {};

TEST_F(TerminalSignalsTest, SettingsAndScreenComeBack) {
  struct Row {
    std::string args;
    std::string shown;  // the screen shows it once the applet is running
    std::string key;    // then this key, until wanted appears (when given)
    std::string wanted;
    int sig;
    std::string status;
  };
  const Row rows[] = {
      {"nano f", "^S Save", "", "", SIGTERM, "143\n"},
      {"nano f", "^S Save", "", "", SIGHUP, "129\n"},
      {"nano f", "^S Save", "", "", SIGINT, "130\n"},
      {"ncdu .", "ncdu ~", "", "", SIGTERM, "143\n"},
      {"ncdu .", "ncdu ~", "", "", SIGHUP, "129\n"},
      {"ncdu .", "ncdu ~", "", "", SIGINT, "130\n"},
      // A key answered shows the loop, and its own signal routing, running.
      {"top -d 1000", "top - ", "M", "sorting by memory", SIGTERM, "0\n"},
      {"top -d 1000", "top - ", "", "", SIGHUP, "129\n"},
      {"top -d 1000", "top - ", "M", "sorting by memory", SIGINT, "0\n"},
  };
  int n = 0;
  for (const Row& c : rows) {
    std::string where = "r";
    where.append(std::to_string(n++)).append("/");
    SCOPED_TRACE(c.args + " signal " + std::to_string(c.sig));
    std::string script = "mkdir ";
    script.append(where).append("; cd ").append(where).append("; ");
    script.append(guardedRun(test::kezCommand() + " " + c.args)).append("; read x");
    startScreen(script);
    ASSERT_TRUE(shows(
        [&](const std::vector<std::string>& s) {
          for (const std::string& row : s)
            if (row.find(c.shown) != std::string::npos) return true;
          return false;
        },
        c.shown));
    if (!c.key.empty()) {
      keys({c.key});
      ASSERT_TRUE(shows(
          [&](const std::vector<std::string>& s) {
            for (const std::string& row : s)
              if (row.find(c.wanted) != std::string::npos) return true;
            return false;
          },
          c.wanted));
    }
    pid_t pid = catching(where + "pid", {SIGTERM, SIGHUP, SIGINT, SIGQUIT});
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    ASSERT_TRUE(test::waitUntil([&] { return exists(where + "after"); }));
    EXPECT_EQ(readFile(where + "status"), c.status);
    EXPECT_EQ(readFile(where + "before"), readFile(where + "after"));
    EXPECT_NE(readFile(where + "before"), "");
    // The cursor shown, the alternate screen left.
    EXPECT_EQ(tmux({"display", "-p", "#{cursor_flag}#{alternate_on}"}).out, "10\n");
    keys({"Enter"});
    ASSERT_TRUE(test::waitUntil([&] { return exists(where + "done"); }));
  }
}

}  // namespace
}  // namespace kez
