/*
 * Checks the test and [ commands by exit status and message: 0 for true, 1 for false, 2 for an
 * expression that cannot be evaluated. The tables go through checkCases, with t() building the
 * rows for test, while rows for [ are spelled out because their message prefix and closing bracket
 * differ. The file checks create their fixtures first, and the last test hands very long
 * expressions straight to kez().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;

class TestCli : public CliTest {};

// Only the status matters for true and false; errors also print.
Case t(std::vector<std::string> words, int status, std::string err = "") {
  words.insert(words.begin(), "test");
  // Fields in order: command words, standard input, standard output, standard error, status. An
  // empty err expects silence; otherwise the "test: " prefix and the newline are added here, so
  // rows give the bare message.
  return {words, "", "", err.empty() ? "" : "test: " + err + "\n", status};
}

CLI_TEST_F(TestCli, WordCountsAndStrings) {
  // Operators are plain strings when their position says so: "-z" alone is a non-empty word, hence
  // 0, and "( = )" compares "(" with ")", hence 1. String order goes by unsigned bytes, so 0xc3
  // sorts after "z" (0x7a).
  checkCases({
      t({}, 1),
      t({""}, 1),
      t({"-z"}, 0),
      t({"!"}, 0),
      t({"!", ""}, 0),
      t({"!", "x"}, 1),
      t({"-n", "=", "-n"}, 0),
      t({"(", "=", ")"}, 1),
      t({"x", "=", "x", "-a", "y", "=", "z"}, 1),
      t({"x", "=", "x", "-o", "y", "=", "z"}, 0),
      t({"(", "x", ")", "-a", "!", "-z", "x"}, 0),
      t({"!", "!", "-n", "x"}, 0),
      t({"!", "(", "a", "-o", "", ")"}, 1),
      // -a binds tighter than -o.
      t({"", "-o", "x", "-a", "x"}, 0),
      t({"x", "-o", "x", "-a", ""}, 0),
      t({"(", "", "-o", "x", ")", "-a", ""}, 1),
      t({"a", "<", "b"}, 0),
      t({"B", "<", "a"}, 0),
      t({"ab", ">", "a"}, 0),
      t({"\xc3\xa9", ">", "z"}, 0),
      t({"a", "!=", "b"}, 0),
      t({"a", "==", "a"}, 0),
      t({"010", "-eq", "10"}, 0),
      t({"-5", "-lt", "+3"}, 0),
      t({"-9223372036854775808", "-le", "9223372036854775807"}, 0),
      t({"2", "-ge", "3", "-o", "3", "-gt", "2"}, 0),
  });
}

CLI_TEST_F(TestCli, Errors) {
  // "! !" negates the non-empty word "!" and gives 1, while a third "!" leaves the last one
  // without an operand.
  checkCases({
      t({"x", "y"}, 2, "unexpected operand \"y\""),
      t({"1", "-eq", "1.0"}, 2, "invalid integer \"1.0\""),
      t({"a", "-lt", "b"}, 2, "invalid integer \"a\""),
      t({"9223372036854775808", "-gt", "0"}, 2, "invalid integer \"9223372036854775808\""),
      t({"x", "-a", "1", "-eq", "", "-o", "y"}, 2, "invalid integer \"\""),
      t({"(", "x"}, 2, "missing ')'"),
      t({"(", "x", "y", ")"}, 2, "missing ')'"),
      t({"x", "-a"}, 2, "missing expression"),
      t({"!", "!"}, 1),
      t({"!", "!", "!"}, 2, "missing expression"),
      t({"x", "-a", "-n"}, 2, "-n requires an operand"),
      t({"x", "-a", "y", "="}, 2, "= requires a right operand"),
      t({"-t", "x"}, 2, "invalid file descriptor \"x\""),
      t({"-t", "-1"}, 2, "invalid file descriptor \"-1\""),
      {{"[", "x"}, "", "", "[: missing ']'\n", 2},
      {{"["}, "", "", "[: missing ']'\n", 2},
      {{"[", "]"}, "", "", "", 1},
      {{"[", "x", "]"}, "", "", "", 0},
      {{"[", "1", "-eq", "x", "]"}, "", "", "[: invalid integer \"x\"\n", 2},
  });
}

CLI_TEST_F(TestCli, Files) {
  writeFile("file", "data");
  writeFile("empty", "");
  writeFile("exe", "", 0755);
  makeDir("dir");
  // The target does not exist, so -e, which follows the link, gives 1 while -L, which looks at the
  // link itself, gives 0.
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  // Both files share second 1000, so a comparison of whole seconds would call them equally old.
  setMtime("empty", 1000, 5);
  setMtime("exe", 1000, 6);
  checkCases({
      t({"-e", "file"}, 0),
      t({"-e", "missing"}, 1),
      t({"-e", "dangling"}, 1),
      t({"-L", "dangling"}, 0),
      t({"-h", "link"}, 0),
      t({"-L", "file"}, 1),
      t({"-f", "link"}, 0),
      t({"-f", "dir"}, 1),
      t({"-d", "dir"}, 0),
      t({"-s", "file"}, 0),
      t({"-s", "empty"}, 1),
      t({"-p", "fifo"}, 0),
      t({"-c", "/dev/null"}, 0),
      t({"-b", "/dev/null"}, 1),
      t({"-S", "file"}, 1),
      t({"-r", "file"}, 0),
      t({"-x", "exe"}, 0),
      t({"-x", "missing"}, 1),
      t({"-t", "0"}, 1),  // standard input is a pipe here
      t({"-t", "99999999999999999999"}, 1),
      t({"file", "-ef", "link"}, 0),
      t({"file", "-ef", "empty"}, 1),
      t({"missing", "-ef", "missing"}, 1),
      // Nanoseconds decide between empty and exe.
      t({"exe", "-nt", "empty"}, 0),
      t({"empty", "-ot", "exe"}, 0),
      t({"empty", "-nt", "exe"}, 1),
      t({"file", "-nt", "missing"}, 0),
      t({"missing", "-ot", "file"}, 0),
      t({"missing", "-nt", "missing"}, 1),
      t({"missing", "-ot", "missing"}, 1),
  });
}

CLI_TEST_F(TestCli, DeepNestingDoesNotExhaustTheStack) {
  std::vector<std::string> words;
  for (int i = 0; i < 70000; ++i) words.push_back("(");
  words.push_back("x");
  for (int i = 0; i < 70000; ++i) words.push_back(")");
  EXPECT_EQ(kez([&] {
              auto w = words;
              w.insert(w.begin(), "test");
              return w;
            }())
                .status,
            0);
  // The last "!" is replaced by an empty word, leaving 150000 negations of a false value. That
  // count is even, so the result stays false: status 1.
  std::vector<std::string> nots(150001, "!");
  nots.back() = "";
  nots.insert(nots.begin(), "test");
  EXPECT_EQ(kez(nots).status, 1);
}

}  // namespace
}  // namespace kez
