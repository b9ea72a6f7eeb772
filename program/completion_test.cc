/*
 * Checks the completion script at three levels: the option words drawn from help texts, the text
 * the applet prints, and what bash itself does with that text. The script under test in the last
 * step is the applet's own output, saved to a file and sourced.
 */
#include "program/completion.h"

#include <gtest/gtest.h>

#include "program/applet_table.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using V = std::vector<std::string>;

TEST(CompletionOptions, Table) {
  // Byte order puts "--help" first and "-E" before "-e". The "-cdkf" row expects the cluster and
  // its single letters, while "-SIGNAL" and "-46" stay whole; a dash inside a word, as in "a-b",
  // starts no option.
  const std::pair<const char*, V> rows[] = {
      {"Usage: basename NAME [SUFFIX]\n       basename -a [-s SUFFIX] NAME...",
       {"--help", "-a", "-s"}},
      {"Usage: pwd [-LP]\n  -L  logical\n  -P  physical", {"--help", "-L", "-LP", "-P"}},
      {"Usage: echo [-neE] [STRING]...\n -n no newline, -e escapes, -E none",
       {"--help", "-E", "-e", "-n", "-neE"}},
      {"Usage: x [-cdkf] [-SIGNAL] [-46] (-v|--verbose) a/-z",
       {"--help", "--verbose", "-46", "-SIGNAL", "-c", "-cdkf", "-d", "-f", "-k", "-v", "-z"}},
      {"Usage: losetup [--show] [-f] --help --help", {"--help", "--show", "-f"}},
      {"no options here - or --", {"--help"}},
      {"-x at start, mid-word-dash a-b", {"--help", "-x"}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(completionOptions(text), want) << text;
  EXPECT_EQ(bashSingleQuote("it's"), "'it'\\''s'");
}

class Completion : public test::CliTest {};

CLI_TEST_F(Completion, ScriptAndUsage) {
  test::RunResult r = run("completion", {"bash"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, bashCompletionScript());
  EXPECT_NE(r.out.find("\t\t'completion') options='--help' ;;\n"), std::string::npos);
  // The searched line is 30 bytes long, so this holds only when it ends the script.
  EXPECT_EQ(r.out.rfind("complete -F _kez_complete kez\n"), r.out.size() - 30);
  for (const auto& args : {V{}, V{"zsh"}, V{"bash", "zsh"}}) {
    test::RunResult u = run("completion", args);
    EXPECT_EQ(u.err, "completion: usage: completion bash\n");
    EXPECT_EQ(u.status, 2);
  }
  // bash accepts the script, and completing "kez " lists the applets.
  writeFile("script", r.out);
  // The second case puts an option and "help" before the word, which must still complete to applet
  // names. Both prefixes expect one match, so another applet starting with "co" would change the
  // expected output.
  test::RunResult b = test::runProgram("/bin/bash",
                                       {"/bin/bash", "-c",
                                        "source ./script; COMP_WORDS=(kez co); COMP_CWORD=1; "
                                        "_kez_complete; printf '%s\\n' \"${COMPREPLY[@]}\";"
                                        "COMP_WORDS=(kez --no-seccomp help com); COMP_CWORD=3; "
                                        "_kez_complete; printf '%s\\n' \"${COMPREPLY[@]}\""},
                                       {.cwd = dir()});
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.out, "completion\ncompletion\n");
}

}  // namespace
}  // namespace kez
