/*
 * Runs the ncdu command as a user would, in two ways. Without a terminal, the cases check which
 * error a command line ends in and that the status is 1. On a tmux screen, the tests send keys,
 * compare rows of the display, and read the exit status from a file written by the shell once ncdu
 * has ended. After a key that changes the display, a test checks the new screen before it relies
 * on it, as later keys act on the current selection and directory.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/screen.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunResult;

class NcduTest : public CliTest {};

// Every failure before the browser: standard input and output are no
// terminals here, so accepted options end at that check, which comes after
// the directory checks.
CLI_TEST_F(NcduTest, StartUpFailures) {
  writeFile("f", "x");
  makeDir("d");
  ASSERT_EQ(::symlink("d", path("link").c_str()), 0);
  const std::string noTerminal = "ncdu: standard input and output must be a terminal\n";
  // The cases also fix how arguments are read. "-r", "-rr" and "-q" pass as whole arguments, but
  // "r" and "q" are refused when combined with "x", while "-x2" is accepted. "--exclude" takes the
  // next argument whatever it looks like, so the "--si" after it is a pattern, and the "=" form is
  // refused. A second directory ends the reading at once: "a b -z" complains about neither the
  // option nor the missing names. "-" is an ordinary name.
  checkCases({
      {{"ncdu", "f"}, "", "", "ncdu: f: not a directory\n", 1},
      {{"ncdu", "link"}, "", "", "ncdu: link: not a directory\n", 1},
      {{"ncdu", "./f/"}, "", "", "ncdu: ./f/: not a directory\n", 1},
      {{"ncdu", "missing"},
       "",
       "",
       "ncdu: lstat " + path("missing") + ": no such file or directory\n",
       1},
      {{"ncdu", "-"}, "", "", "ncdu: lstat " + path("-") + ": no such file or directory\n", 1},
      {{"ncdu", "-xr"}, "", "", "ncdu: invalid option -- 'r'\n", 1},
      {{"ncdu", "-qx"}, "", "", "ncdu: invalid option -- 'q'\n", 1},
      {{"ncdu", "--exclude=x"}, "", "", "ncdu: invalid option -- '-'\n", 1},
      {{"ncdu", "--", "-x"},
       "",
       "",
       "ncdu: lstat " + path("-x") + ": no such file or directory\n",
       1},
      {{"ncdu", "--bogus", "d"}, "", "", "ncdu: invalid option -- '-'\n", 1},
      {{"ncdu", "d", "d"}, "", "", "ncdu: only one directory can be scanned\n", 1},
      {{"ncdu", "a", "b", "-z"}, "", "", "ncdu: only one directory can be scanned\n", 1},
      {{"ncdu", "--exclude"}, "", "", "ncdu: --exclude requires a pattern\n", 1},
      {{"ncdu", "d"}, "", "", noTerminal, 1},
      {{"ncdu"}, "", "", noTerminal, 1},
      {{"ncdu", "-r", "-rr", "-q", "-0", "-1", "-2", "-x2", "-x", "--read-only",
        "--slow-ui-updates", "--si", "--apparent-size", "--one-file-system", "--exclude", "*.o",
        "--exclude", "--si", "d"},
       "",
       "",
       noTerminal,
       1},
  });
  // A terminal on standard output alone is not enough, and nothing is drawn.
  RunResult r = kez({"ncdu", "d"}, {.terminal = true, .terminalColumns = 80});
  EXPECT_EQ(r, (RunResult{"", noTerminal, 1})) << r;
}

// The browser on a real screen of 80 by 24 under tmux.
class NcduScreenTest : public test::ScreenTest {
 protected:
  // Runs ncdu ARGS in the window, keeping its status and the terminal
  // settings before and after.
  void startNcdu(const std::string& args) {
    // The status must be saved right after ncdu, before another command replaces "$?". args goes
    // to the shell as it is, so a name with spaces would need quoting.
    startScreen("stty -a > before; " + test::kezCommand() + " ncdu " + args +
                "; echo $? > status; stty -a > after");
  }

  // The names listed, from the third row down to the first empty one.
  static std::vector<std::string> listed(const std::vector<std::string>& s) {
    std::vector<std::string> names;
    // At 80 columns the size and the bar take 26 columns and the directory mark one, so names
    // start at index 27. The last row is skipped, since it holds the totals and not an entry.
    for (size_t y = 2; y + 1 < s.size() && s[y].size() > 27; ++y) names.push_back(s[y].substr(27));
    return names;
  }

  ::testing::AssertionResult lists(const std::vector<std::string>& want) {
    std::string what;
    for (const std::string& n : want) what += n + " ";
    return shows([&](const std::vector<std::string>& s) { return listed(s) == want; },
                 "the list " + what);
  }

  ::testing::AssertionResult inDirectory(const std::string& rel) {
    // The dashes after the path mark its end; without them the header of t/alpha would also match
    // t.
    return showsAt(2, "--- " + path(rel) + " ---");
  }

  void writeSized(const std::string& rel, size_t bytes) {
    std::string data(bytes, '\0');
    // Letters in a changing pattern (a, h, o and so on) are written instead of zeros, which some
    // file systems store without blocks. The order by disk usage rests on these files taking up
    // space.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
    makeDir(rel.substr(0, rel.rfind('/')));
    writeFile(rel, data);
  }
};

CLI_TEST_F(NcduScreenTest, BrowseSortAndLeave) {
  writeSized("t/big/one", 100000);
  writeSized("t/big/two", 100000);
  writeSized("t/big/three", 100000);
  writeSized("t/medium", 200000);
  writeSized("t/zeta", 60000);
  writeSized("t/alpha/inner", 30000);
  writeSized("t/small", 8000);
  // Heaviest by its apparent size, lightest on the disk.
  writeSized("t/sparse", 0);
  // Extending the empty file leaves a hole: its apparent size is 1048576, more than the 300000
  // bytes of files in big, but it needs no data blocks.
  ASSERT_EQ(::truncate(path("t/sparse").c_str(), 1 << 20), 0);
  startNcdu("t");
  ASSERT_TRUE(showsAt(1, "ncdu ~ Use the arrow keys to navigate, press ? for help" +
                             std::string(15, ' ') + "[readonly]"));
  EXPECT_TRUE(inDirectory("t"));
  EXPECT_TRUE(showsAt(24, "*Total disk usage:"));
  EXPECT_TRUE(lists({"big", "medium", "zeta", "alpha", "small", "sparse"}));
  keys({"s"});
  EXPECT_TRUE(lists({"sparse", "small", "alpha", "zeta", "medium", "big"}));
  keys({"n"});
  // "n" keeps the reversed direction that "s" has just set, so names come last to first until the
  // second "n".
  EXPECT_TRUE(lists({"zeta", "sparse", "small", "medium", "big", "alpha"}));
  keys({"n"});
  EXPECT_TRUE(lists({"alpha", "big", "medium", "small", "sparse", "zeta"}));
  keys({"s"});
  EXPECT_TRUE(lists({"big", "medium", "zeta", "alpha", "small", "sparse"}));

  // Into alpha and back by "..": alpha stays selected, so Enter goes in again.
  keys({"Down", "j", "j", "Enter"});
  ASSERT_TRUE(inDirectory("t/alpha"));
  EXPECT_TRUE(lists({"..", "inner"}));
  keys({"Enter"});
  ASSERT_TRUE(inDirectory("t"));
  keys({"Enter"});
  ASSERT_TRUE(inDirectory("t/alpha"));
  keys({"Left"});
  ASSERT_TRUE(inDirectory("t"));

  keys({"a"});
  EXPECT_TRUE(lists({"sparse", "big", "medium", "zeta", "alpha", "small"}));
  EXPECT_TRUE(showsAt(24, " Total disk usage:"));
  EXPECT_TRUE(shows(
      [](const std::vector<std::string>& s) {
        return s[23].find("  *Apparent size:") != std::string::npos;
      },
      "the \"*\" at the apparent size"));

  keys({"?"});
  ASSERT_TRUE(showsAt(4, "   up, down, j, k      move the selection"));
  keys({"q"});
  EXPECT_TRUE(lists({"sparse", "big", "medium", "zeta", "alpha", "small"}));
  keys({"q"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
  // Equal output of stty before and after means that the terminal settings changed for reading
  // single keys were put back.
  EXPECT_EQ(readFile("before"), readFile("after"));
  // The normal screen is back.
  EXPECT_FALSE(screen()[0].starts_with("ncdu ~"));
}

// The 30 empty directories weigh the same and stay in name order, d10 to d39. On 24 rows a page is
// 20 entries, so PageDown goes from index 0 to 20, which is d30. Ctrl-C then ends the browser from
// inside a subdirectory, with status 0 like "q".
CLI_TEST_F(NcduScreenTest, PageDown) {
  for (int i = 0; i < 30; ++i) makeDir("t/d" + std::to_string(10 + i));
  startNcdu("t");
  ASSERT_TRUE(inDirectory("t"));
  keys({"PageDown"});
  keys({"Enter"});
  ASSERT_TRUE(inDirectory("t/d30"));
  keys({"C-c"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

CLI_TEST_F(NcduScreenTest, EmptyRoot) {
  makeDir("t");
  startNcdu("t");
  // The totals are the last part of a frame to be written, so once they show, the rows above are
  // drawn too.
  ASSERT_TRUE(showsAt(24, "*Total disk usage:"));
  // None of these keys has an entry to act on, and the browser must still be running afterwards to
  // show the key list.
  keys({"j", "Down", "PageDown", "Up", "PageUp", "Enter", "l", "h", "s", "n"});
  keys({"-l", "?"});
  ASSERT_TRUE(showsAt(14, "   Press any key to return."));
  keys({"x"});
  ASSERT_TRUE(showsAt(2, "--- " + path("t")));
  EXPECT_TRUE(lists({}));
  keys({"q"});
  ASSERT_TRUE(finished());
  EXPECT_EQ(readFile("status"), "0\n");
}

}  // namespace
}  // namespace kez
