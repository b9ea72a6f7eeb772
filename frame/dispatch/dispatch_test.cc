/*
 * Checks the applet tables, the parser of the global options and the dispatch of the built
 * program. The table and parser tests call the functions directly; the Dispatch tests start the
 * executable and compare output, error text and exit status. Expected help and list texts are put
 * together from the tables themselves, so a new applet row needs no change here. The last test
 * reads the executable's own ELF headers.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "frame/dispatch/applet_table.h"
#include "frame/dispatch/dispatch.h"
#include "tests/cli.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// Joins the names from the help table with single blanks and puts the fixed wording around them.
// The comparison is byte for byte, so a change to the general help's wording has to be made here
// as well.
std::string generalHelp() {
  std::string names;
  for (const auto& e : appletHelp()) {
    if (!names.empty()) names.push_back(' ');
    names.append(e.name);
  }
  return "Usage: kez [--seccomp=on|off] <applet> [args...]\n"
         "       kez help <applet>\n"
         "       (or symlink kez to an applet name)\n"
         "\nGlobal options:\n"
         "  --seccomp=on|off  enable or disable the seccomp filter (default: on)\n"
         "  --no-seccomp      alias for --seccomp=off\n"
         "\nApplets:\n  " +
         names + "\n";
}

TEST(AppletTable, TablesNameTheSameSortedSet) {
  auto a = applets();
  auto h = appletHelp();
  // Must stop the test on a mismatch: the loop below indexes both tables with the size of the
  // first.
  ASSERT_EQ(a.size(), h.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, h[i].name);
    EXPECT_NE(a[i].handler, nullptr) << a[i].name;
    // Fatal, because a string_view cannot be built from a null pointer on the next line.
    ASSERT_NE(h[i].text, nullptr) << h[i].name;
    std::string_view text = h[i].text;
    EXPECT_FALSE(text.empty()) << h[i].name;
    EXPECT_NE(text.back(), '\n') << h[i].name << ": help texts carry no trailing newline";
    if (i > 0) {
      EXPECT_LT(a[i - 1].name, a[i].name) << "unsorted or repeated";
    }
  }
  // Both names share one handler, which is why errors of "man" in the rows further down begin with
  // "help:".
  EXPECT_EQ(findApplet("help"), findApplet("man"));
  EXPECT_EQ(findApplet("nosuch"), nullptr);
}

// The profile comes from the applet's row; a word that is no applet (what the
// dispatcher hardens for before it knows) gets the default.
TEST(AppletTable, HardeningFromTheRow) {
  // For the default profile, turning the seccomp option off clears the second flag and leaves the
  // first one set.
  const HardeningProfile both{true, true}, nnp{true, false};
  for (const AppletEntry& e : applets()) {
    EXPECT_EQ(hardeningForApplet(e.name, true, 100), hardeningForProfile(e.profile, true, 100))
        << e.name;
    EXPECT_EQ(appletNeedsUnrestrictedSyscalls(e.name), e.profile != AppletProfile::kFiltered)
        << e.name;
  }
  // Look-ups are exact: a capital letter or a trailing blank makes "Cat" and "cat " unknown words,
  // which get the default profile.
  for (const char* n : {"", "nosuch", "--help", "--list", "Cat", "cat "}) {
    EXPECT_EQ(hardeningForApplet(n, true, 100), both) << n;
    EXPECT_EQ(hardeningForApplet(n, false, 100), nnp) << n;
    EXPECT_FALSE(appletNeedsUnrestrictedSyscalls(n)) << n;
  }
  EXPECT_EQ(hardeningForApplet("cat", true, 1), both);
}

TEST(ParseHardeningOptions, LastWinsAndStopsAtFirstOther) {
  // The second option overrides the first, so the filter ends up on. Parsing stops at "ls"; the
  // "--no-seccomp" after it belongs to the applet and stays in rest.
  auto o = parseHardeningOptions({"--seccomp=off", "--seccomp", "ls", "--no-seccomp"});
  EXPECT_TRUE(o.seccomp);
  EXPECT_EQ(o.rest, (Args{"ls", "--no-seccomp"}));
  o = parseHardeningOptions({"--seccomp=on", "--seccomp=disabled"});
  EXPECT_FALSE(o.seccomp);
  EXPECT_TRUE(o.rest.empty());
  o = parseHardeningOptions({"--seccomp=maybe"});
  EXPECT_EQ(o.err.str(), "invalid seccomp mode \"maybe\" (expected on or off)");
  // Sharing the prefix is not enough to be an option: the word is left in rest without an error,
  // and dispatch later treats it as an applet name.
  o = parseHardeningOptions({"--seccompX"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.rest, Args{"--seccompX"});
}

class Dispatch : public CliTest {};

TEST_F(Dispatch, GeneralHelpListAndUnknownNames) {
  const std::string help = generalHelp();
  std::string list;
  for (const auto& e : applets()) list += "  " + std::string(e.name) + "\n";
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Exit statuses tell the cases apart: 1 for no arguments or an applet's own failure, 2 for a bad
  // seccomp mode, 127 for an unknown applet. General help goes to standard output when asked for
  // and to standard error otherwise. After "--", the word "--help" is a plain operand, so "man"
  // refuses it as one too many.
  const Row rows[] = {
      {{}, "", help, 1},
      {{"-h", "extra"}, help, "", 0},
      {{"--help"}, help, "", 0},
      {{"--no-seccomp", "--help"}, help, "", 0},
      {{"--list", "x"}, list, "", 0},
      {{"help"}, help, "", 0},
      {{"--seccomp="}, "", "kez: invalid seccomp mode \"\" (expected on or off)\n", 2},
      {{"--seccomp=yes", "help"},
       "",
       "kez: invalid seccomp mode \"yes\" (expected on or off)\n",
       2},
      {{"--seccompX"}, "", "kez: unknown applet \"--seccompX\"\n" + help, 127},
      {{"nosuch"}, "", "kez: unknown applet \"nosuch\"\n" + help, 127},
      {{"kez", "help"}, "", "kez: unknown applet \"kez\"\n" + help, 127},
      {{""}, "", "kez: unknown applet \"\"\n" + help, 127},
      {{"help", "help", "man"}, "", "help: extra operand \"man\"\n", 1},
      {{"man", "nosuch"}, "", "help: unknown applet \"nosuch\"\n", 1},
      {{"man", "a\tb"}, "", "help: unknown applet \"a\\tb\"\n", 1},
      {{"help", "help"}, std::string(findAppletHelp("help")) + "\n", "", 0},
      {{"man", "man"}, std::string(findAppletHelp("man")) + "\n", "", 0},
      {{"help", "--help"}, std::string(findAppletHelp("help")) + "\n", "", 0},
      {{"man", "--", "--help"}, "", "help: extra operand \"--help\"\n", 1},
      {{"--seccomp=off", "--seccomp", "help", "help"},
       std::string(findAppletHelp("help")) + "\n",
       "",
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    RunResult got = kez(r.args);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
  }
}

TEST_F(Dispatch, LinkNameWinsAndTakesGlobalOptions) {
  // The link name already chose the applet, so after the global option is taken off, "man" is the
  // operand of "help" and not an applet to run.
  RunResult r = linked("help", {"--no-seccomp", "man"});
  EXPECT_EQ(r.out, std::string(findAppletHelp("man")) + "\n");
  EXPECT_EQ(r.status, 0);
  // A link that is no applet works like kez itself.
  r = linked("other-name", {"help", "help"});
  EXPECT_EQ(r.out, std::string(findAppletHelp("help")) + "\n");
  r = linked("other-name", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, generalHelp());
  // An empty argument vector, program name included.
  r = test::runProgram(test::kezBinary(), {}, {});
  // With no program name to look up, the outcome is that of a call without arguments.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, generalHelp());
  // Trailing slashes of the program name are ignored.
  r = test::runProgram(test::kezBinary(), {"/x/help/", "man"}, {});
  EXPECT_EQ(r.out, std::string(findAppletHelp("man")) + "\n");
}

// A login shell is started as "-" plus its name: one "-" is dropped before the
// look-up, only one, and only from the base name.
TEST_F(Dispatch, LeadingDashOfTheProgramNameIsDropped) {
  const std::string manHelp = std::string(findAppletHelp("man")) + "\n";
  const std::string unknown = "kez: unknown applet \"nosuch\"\n" + generalHelp();
  struct Row {
    std::string argv0;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // "--help" loses one dash and becomes "-help", which is no applet, so the first argument
  // "nosuch" is looked up instead and fails with 127. "-" becomes empty and "-kez" becomes "kez";
  // neither is an applet, so "help" is taken from the arguments. In "/x/-help" the directory goes
  // first, then the dash.
  const Row rows[] = {
      {"-help", {"man"}, manHelp, "", 0},        {"/x/-help", {"man"}, manHelp, "", 0},
      {"-sh", {"-c", "echo ok"}, "ok\n", "", 0}, {"--help", {"nosuch"}, "", unknown, 127},
      {"-", {"help", "man"}, manHelp, "", 0},    {"-kez", {"help", "man"}, manHelp, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.argv0);
    // The program name is passed separately from the path of the executable, so each spelling can
    // be tried without making a link.
    std::vector<std::string> argv = {r.argv0};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    RunResult got = test::runProgram(test::kezBinary(), argv, {});
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);
  }
  // Through a link named as a login program names it.
  RunResult got = linked("-sh", {"-c", "echo ok"});
  EXPECT_EQ(got.out, "ok\n");
  EXPECT_EQ(got.status, 0);
}

TEST_F(Dispatch, WriteErrorsOnStandardOutput) {
  // Standard output on /dev/full: every write fails with ENOSPC.
  auto full = [&](std::vector<std::string> args) {
    // The shell opens /dev/full and then replaces itself through exec, so the status and messages
    // seen are those of kez. The word after the command string becomes $0, here the binary, and
    // the rest become "$@".
    std::string cmd = "exec \"$0\" \"$@\" >/dev/full";
    std::vector<std::string> argv = {"/bin/sh", "-c", cmd, test::kezBinary()};
    const auto& global = test::harnessGlobalOptions();
    // These go before the test's own arguments, since global options are recognized only ahead of
    // the applet name.
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProgram("/bin/sh", argv, {});
  };
  const std::string enospc = "write error: write /dev/stdout: no space left on device\n";
  RunResult r = full({"--help"});
  EXPECT_EQ(r.err, "kez: " + enospc);
  EXPECT_EQ(r.status, 1);
  r = full({"--list"});
  EXPECT_EQ(r.err, "kez: " + enospc);
  r = full({"help"});
  EXPECT_EQ(r.err, "help: " + enospc);
  r = full({"man", "--help"});
  // The dispatcher answers "--help" itself under the name that was called, hence "man:" here,
  // although the shared handler reports its own errors as "help:".
  EXPECT_EQ(r.err, "man: " + enospc);
  EXPECT_EQ(r.status, 1);
  r = full({"help", "man"});
  // A failed write of a named applet's help lacks the "write error: " part that the general help's
  // message has.
  EXPECT_EQ(r.err, "help: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Dispatch, BrokenPipeOnStandardOutputEndsBySignal) {
  // Standard output is a pipe whose reader is gone: death by SIGPIPE, no message.
  int p[2], e[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(e), 0);
  // Closed before the fork, so neither process holds a read end and the child's first write to the
  // pipe raises SIGPIPE.
  close(p[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(e[1], 2);
    // An ignored signal stays ignored across exec; without this reset, a test runner that ignores
    // SIGPIPE would make the write fail with EPIPE instead.
    signal(SIGPIPE, SIG_DFL);
    execl(test::kezBinary().c_str(), "kez", "--list", static_cast<char*>(nullptr));
    // Reached only when execl fails; the child then exits normally and the WIFSIGNALED check below
    // reports it.
    _exit(127);
  }
  close(p[1]);
  // The parent's copy must go before the read, or the pipe would still have a writer and the read
  // would never see end of file.
  close(e[1]);
  char buf[256];
  // Waits until the child writes a message or its end of the pipe closes. A result of 0 is end of
  // file, which means nothing was printed.
  ssize_t n = read(e[0], buf, sizeof buf);
  close(e[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Fatal, because WTERMSIG has a meaning only for a process ended by a signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(StaticBuild, ExecutableHasNoInterpreter) {
  if (!test::staticBuild()) GTEST_SKIP() << "the sanitizer build links dynamically";
  std::ifstream f(test::kezBinary(), std::ios::binary);
  Elf64_Ehdr eh{};
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(&eh), sizeof eh));
  // The class byte is checked before the offsets are used, since a 32-bit file lays out its
  // headers differently.
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // Steps by the entry size the file gives: with a table at 64 and entries of 56 bytes, entry 2
    // starts at 64 + 2 * 56 = 176.
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(&ph), sizeof ph));
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP));
    // Stricter than the interpreter check: a static position-independent executable names no
    // loader but still carries a dynamic segment, and would fail here.
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_DYNAMIC));
  }
}

}  // namespace
}  // namespace kez
