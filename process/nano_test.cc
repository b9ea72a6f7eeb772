#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/screen.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

class NanoTest : public CliTest {};

CLI_TEST_F(NanoTest, WithoutATerminal) {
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

// nano on a real screen of 80 by 24 under tmux.
class NanoScreenTest : public test::ScreenTest {
 protected:
  void start(const std::string& script) { startScreen(script); }
};

CLI_TEST_F(NanoScreenTest, EditSaveAndLeave) {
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

// The editing keys of the terminal under the test, whatever sequences it
// sends for them, never put bytes into the text.
CLI_TEST_F(NanoScreenTest, KeysWithoutAMeaningInsertNothing) {
  start(test::kezCommand() + " nano f; echo $? > status");
  ASSERT_TRUE(showsAt(24, "^S Save"));
  keys({"-l", "ab"});
  keys({"DC", "IC", "Home", "End", "F1", "F5", "F12", "C-Up", "S-Left", "BTab", "PPage", "NPage"});
  keys({"-l", "c"});
  keys({"C-s"});
  ASSERT_TRUE(showsAt(24, "Wrote 1 lines"));
  // Home and End may move the cursor, End last.
  EXPECT_EQ(readFile("f"), "abc\n");
  keys({"C-x"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

// Home and End as tmux sends them (ESC "[1~" and ESC "[4~", as the console
// does) move the cursor; Delete stays without a meaning.
CLI_TEST_F(NanoScreenTest, HomeAndEnd) {
  start(test::kezCommand() + " nano f; echo $? > status");
  ASSERT_TRUE(showsAt(24, "^S Save"));
  keys({"-l", "bc"});
  keys({"Home"});
  keys({"-l", "a"});
  keys({"End"});
  keys({"-l", "d"});
  keys({"Home", "DC"});
  keys({"-l", "<"});
  keys({"C-s"});
  ASSERT_TRUE(showsAt(24, "Wrote 1 lines"));
  EXPECT_EQ(readFile("f"), "<abcd\n");
  keys({"C-x"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

CLI_TEST_F(NanoScreenTest, NoFileName) {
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
