// The full-screen applets of this folder, ended by a signal under tmux:
// the terminal settings and the screen come back, and the status is the
// signal's (top keeps its own 0 for SIGINT and SIGTERM), for every signal
// that would end the process.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/screen.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class TerminalSignalsTest : public test::ScreenTest {};

CLI_TEST_F(TerminalSignalsTest, SettingsAndScreenComeBack) {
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
      // The other signals that end a process, as its user may send them.
      {"nano f", "^S Save", "", "", SIGUSR1, "138\n"},
      {"nano f", "^S Save", "", "", SIGPIPE, "141\n"},
      {"ncdu .", "ncdu ~", "", "", SIGALRM, "142\n"},
      {"ncdu .", "ncdu ~", "", "", SIGXCPU, "152\n"},
      {"top -d 1000", "top - ", "", "", SIGUSR2, "140\n"},
      {"top -d 1000", "top - ", "", "", SIGPROF, "155\n"},
  };
  int n = 0;
  for (const Row& c : rows) {
    SCOPED_TRACE(c.args + " signal " + std::to_string(c.sig));
    std::string where = startGuarded(test::kezCommand() + " " + c.args, n++);
    auto showing = [&](const std::string& text) {
      return shows(
          [&](const std::vector<std::string>& s) {
            for (const std::string& row : s)
              if (row.find(text) != std::string::npos) return true;
            return false;
          },
          text);
    };
    ASSERT_TRUE(showing(c.shown));
    if (!c.key.empty()) {
      keys({c.key});
      ASSERT_TRUE(showing(c.wanted));
    }
    expectSignalRestores(where, c.sig, c.status);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kez
