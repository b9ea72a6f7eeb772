#include <filesystem>
#include <string>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::RunResult;

class Tee : public test::CliTest {
 protected:
  static test::RunOptions input(std::string in) {
    test::RunOptions o;
    o.in = std::move(in);
    return o;
  }
  RunResult sh(const std::string& script, const std::string& in = {}) {
    return test::shellRun(dir(), script, {}, in);
  }
};

CLI_TEST_F(Tee, CopiesToEveryOutput) {
  writeFile("old", "old\n");
  RunResult r = kez({"tee", "a", "-", "--", "-b"}, input("data\n"));
  EXPECT_EQ(r.out, "data\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const char* f : {"a", "-", "-b"}) EXPECT_EQ(readFile(f), "data\n") << f;

  // Appending, and clusters of letters.
  r = linked("tee", {"-ai", "old", "--append", "new"}, input("more\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("old"), "old\nmore\n");
  EXPECT_EQ(readFile("new"), "more\n");
  // Without -a the file is emptied even when no input comes.
  r = kez({"tee", "old"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("old"), "");
}

CLI_TEST_F(Tee, InvalidOptionsOpenNothing) {
  checkCases({
      {{"tee", "f", "-x"}, "in", "", "tee: invalid option \"-x\"\n", 1},
      {{"tee", "-ax", "f"}, "in", "", "tee: invalid option \"-x\"\n", 1},
      {{"tee", "--all", "f"}, "in", "", "tee: invalid option \"--all\"\n", 1},
      {{"tee", "-a-", "f"}, "in", "", "tee: invalid option \"--\"\n", 1},
      {{"tee", "-\xc3\xa9", "f"}, "in", "", "tee: invalid option \"-\xc3\xa9\"\n", 1},
  });
  EXPECT_FALSE(std::filesystem::exists(path("f")));
}

CLI_TEST_F(Tee, FailedOutputsDropOutAlone) {
  std::string in;
  for (int i = 0; in.size() < 200000; ++i) in += std::to_string(i) + "\n";
  // A file that cannot be opened and one whose writes fail.
  RunResult r = kez({"tee", "no/such", "a", "/dev/full", "b"}, input(in));
  EXPECT_EQ(r.out, in);
  EXPECT_EQ(r.err,
            "tee: no/such: open no/such: no such file or directory\n"
            "tee: /dev/full: write /dev/full: no space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("a"), in);
  EXPECT_EQ(readFile("b"), in);

  // Standard output failing does not stop the files.
  writeFile("in", in);
  r = sh("\"$0\" tee c <in >/dev/full");
  EXPECT_EQ(r.err, "tee: standard output: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("c"), in);

  // A closed standard output is not taken over by the first file.
  r = sh("\"$0\" tee c2 <in >&-");
  EXPECT_EQ(r.err, "tee: standard output: write /dev/stdout: bad file descriptor\n");
  EXPECT_EQ(readFile("c2"), in);

  // A broken pipe on a file of its own is an ordinary failure...
  r = sh("mkfifo q; head -c 1 q >/dev/null & \"$0\" tee q d <in >out; echo $?");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "tee: q: write q: broken pipe\n");
  EXPECT_EQ(readFile("out"), in);
  EXPECT_EQ(readFile("d"), in);
  // ...while on standard output it ends tee by SIGPIPE.
  r = sh("\"$0\" tee e </dev/zero | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}");
  EXPECT_EQ(r.out, "141\n");
}

CLI_TEST_F(Tee, ReadErrorAndIgnoredInterrupts) {
  makeDir("d");
  RunResult r = sh("\"$0\" tee f <d");
  EXPECT_EQ(r.err, "tee: read error: read /dev/stdin: is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::exists(path("f")));
  // With -i an interrupt does not end tee; without it, it does. Job control
  // gives the background tee the default SIGINT action; tee's first output
  // shows that it has set up its signals. A signal with the default action
  // has ended the process by the time kill returns, so tee copying what
  // comes after shows that it lives on.
  r =
      sh("set -m; mkfifo p; \"$0\" tee -i f <p & exec 3>p; echo a >&3; "
         "until [ -s f ]; do sleep 0.01; done; kill -INT $!; "
         "echo end >&3; exec 3>&-; wait $!; echo $?; "
         "\"$0\" tee g <p & exec 3>p; echo b >&3; until [ -s g ]; do sleep 0.01; done; "
         "kill -INT $!; wait $!; echo $?");
  EXPECT_EQ(r.out, "a\nend\n0\nb\n130\n");
}

}  // namespace
}  // namespace kez
