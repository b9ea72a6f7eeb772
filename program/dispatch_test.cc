/*
 * Checks the dispatcher from two sides. In-process cases call the table look-ups, the option
 * parser and the raised-start rule directly, while the CLI cases start the built kez program and
 * compare its output, messages and exit status, or read its ELF headers. Expected help and list
 * texts are assembled from the applet tables at run time, so a new applet needs no change to them,
 * but the fixed wording is repeated here and has to change together with the dispatcher's. A sweep
 * over the applet table also makes each applet state how it behaves when standard output cannot be
 * written.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>

#include "program/applet_table.h"
#include "program/dispatch.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// Builds the text independently of writeGeneralHelp, so a change to the fixed lines there fails
// here until both agree. A still empty names string marks the first entry, which keeps a space
// from leading the list.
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
  // Fatal on a mismatch, because the loop uses one index for both tables.
  ASSERT_EQ(a.size(), h.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, h[i].name);
    EXPECT_NE(a[i].handler, nullptr) << a[i].name;
    // Fatal as well: building a string_view from a null pointer is undefined.
    ASSERT_NE(h[i].text, nullptr) << h[i].name;
    std::string_view text = h[i].text;
    EXPECT_FALSE(text.empty()) << h[i].name;
    // writeAppletHelp appends the newline itself, so one in the text would print a blank line.
    EXPECT_NE(text.back(), '\n') << h[i].name << ": help texts carry no trailing newline";
    if (i > 0) {
      // Strictly less, so a repeated name fails just as a misplaced one does.
      EXPECT_LT(a[i - 1].name, a[i].name) << "unsorted or repeated";
    }
  }
  // Both names share one handler, which is why errors from "man" in the rows further down begin
  // with "help: ".
  EXPECT_EQ(findApplet("help"), findApplet("man"));
  EXPECT_EQ(findApplet("nosuch"), nullptr);
}

// The profile comes from the applet's row; a word that is no applet (what the
// dispatcher hardens for before it knows) gets the default.
TEST(AppletTable, HardeningFromTheRow) {
  // The second field follows the seccomp switch and the first stays true when the switch is off,
  // as the pair of checks in the second loop shows.
  const HardeningProfile both{true, true}, nnp{true, false};
  for (const AppletEntry& e : applets()) {
    EXPECT_EQ(hardeningForApplet(e.name, true, 100), hardeningForProfile(e.profile, true, 100))
        << e.name;
    EXPECT_EQ(appletNeedsUnrestrictedSyscalls(e.name), e.profile != AppletProfile::kFiltered)
        << e.name;
  }
  // "--help" and "--list" really arrive here: kezMain takes the profile name from the first
  // argument before it knows whether that word is an applet.
  for (const char* n : {"", "nosuch", "--help", "--list", "Cat", "cat "}) {
    EXPECT_EQ(hardeningForApplet(n, true, 100), both) << n;
    EXPECT_EQ(hardeningForApplet(n, false, 100), nnp) << n;
    EXPECT_FALSE(appletNeedsUnrestrictedSyscalls(n)) << n;
  }
  EXPECT_EQ(hardeningForApplet("cat", true, 1), both);
}

// In the first call "--seccomp=off" clears the switch, "--seccomp" sets it again and "ls" ends the
// scan. The later "--no-seccomp" therefore stays in rest and belongs to ls.
TEST(ParseHardeningOptions, LastWinsAndStopsAtFirstOther) {
  auto o = parseHardeningOptions({"--seccomp=off", "--seccomp", "ls", "--no-seccomp"});
  EXPECT_TRUE(o.seccomp);
  EXPECT_EQ(o.rest, (Args{"ls", "--no-seccomp"}));
  o = parseHardeningOptions({"--seccomp=on", "--seccomp=disabled"});
  EXPECT_FALSE(o.seccomp);
  EXPECT_TRUE(o.rest.empty());
  // The message quotes what follows the ten characters of "--seccomp=", here "maybe".
  o = parseHardeningOptions({"--seccomp=maybe"});
  EXPECT_EQ(o.err.str(), "invalid seccomp mode \"maybe\" (expected on or off)");
  // Without the "=" this is no malformed mode but an ordinary word. It is left in rest, and
  // kezMain then reports it as an unknown applet.
  o = parseHardeningOptions({"--seccompX"});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.rest, Args{"--seccompX"});
}

// Covers the rule as a pure function, so no set-user-ID binary is needed to test it. In each row
// refused is the word the message would name, and nullopt means the start may go on.
TEST(RaisedStart, PasswdAloneWithoutGlobalOptions) {
  struct Row {
    std::string base;
    Args args;
    std::optional<std::string> refused;
  };
  // Only the first argument is examined. {"--", "--seccomp=off"} passes under the name passwd
  // because "--" is no global option, and "kez passwd --seccomp=off" passes because the option
  // comes after the applet and is left to it. A base that is itself another applet is refused
  // before its arguments count, so cat with the argument "passwd" yields "cat". For kez with one
  // empty argument the result is an empty word, which is still a refusal and differs from nullopt.
  const Row rows[] = {
      {"passwd", {}, std::nullopt},
      {"passwd", {"alice"}, std::nullopt},
      {"passwd", {"--help"}, std::nullopt},
      {"passwd", {"--", "--seccomp=off"}, std::nullopt},
      {"passwd", {"alice", "--no-seccomp"}, std::nullopt},
      {"passwd", {"--seccomp=off"}, "--seccomp=off"},
      {"passwd", {"--no-seccomp", "alice"}, "--no-seccomp"},
      {"passwd", {"--seccomp"}, "--seccomp"},
      {"passwd", {"--seccomp=bad"}, "--seccomp=bad"},
      {"kez", {"passwd"}, std::nullopt},
      {"kez", {"passwd", "--seccomp=off"}, std::nullopt},
      {"other-name", {"passwd", "alice"}, std::nullopt},
      {"kez", {}, "kez"},
      {"kez", {"--seccomp=off", "passwd"}, "--seccomp=off"},
      {"kez", {"--help"}, "--help"},
      {"kez", {"-h"}, "-h"},
      {"kez", {"--list"}, "--list"},
      {"kez", {"help", "passwd"}, "help"},
      {"kez", {"completion"}, "completion"},
      {"kez", {"sh", "-c", "id"}, "sh"},
      {"kez", {"nosuch"}, "nosuch"},
      {"kez", {""}, ""},
      {"sh", {"-c", "id"}, "sh"},
      {"cat", {"passwd"}, "cat"},
      {"ls", {}, "ls"},
      {"Passwd", {}, "Passwd"},
      {"passwd.", {}, "passwd."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(raisedStartRefusal(r.base, r.args), r.refused)
        << r.base << " " << testing::PrintToString(r.args);
  }
}

// Adds nothing to CliTest; it gives the cases that run the program a suite name of their own.
class Dispatch : public CliTest {};

CLI_TEST_F(Dispatch, GeneralHelpListAndUnknownNames) {
  const std::string help = generalHelp();
  std::string list;
  // Same layout as listApplets: two spaces, the name and a newline for each entry.
  for (const auto& e : applets()) list += "  " + std::string(e.name) + "\n";
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Help that was asked for goes to standard output with status 0; help shown because no applet
  // was given goes to standard error with status 1, and after an unknown name with 127. A bad
  // seccomp mode ends with 2 before any applet is looked up. Words after "-h" or "--list" are
  // ignored. In "man -- --help" the search for "--help" stops at "--", so cmdHelp receives two
  // arguments and rejects the second, "--help", as an extra operand.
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

CLI_TEST_F(Dispatch, LinkNameWinsAndTakesGlobalOptions) {
  // The link name already selects help, so no argument is used up as an applet name:
  // "--no-seccomp" is taken off and "man" is left as the operand.
  RunResult r = linked("help", {"--no-seccomp", "man"});
  EXPECT_EQ(r.out, std::string(findAppletHelp("man")) + "\n");
  EXPECT_EQ(r.status, 0);
  // A link that is no applet works like kez itself.
  r = linked("other-name", {"help", "help"});
  EXPECT_EQ(r.out, std::string(findAppletHelp("help")) + "\n");
  // With neither an applet name nor an argument the dispatcher prints its usage and ends with 1.
  r = linked("other-name", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, generalHelp());
  // An empty argument vector, program name included.
  r = test::runProgram(test::kezBinary(), {}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, generalHelp());
  // Trailing slashes of the program name are ignored.
  r = test::runProgram(test::kezBinary(), {"/x/help/", "man"}, {});
  EXPECT_EQ(r.out, std::string(findAppletHelp("man")) + "\n");
}

// A login shell is started as "-" plus its name: one "-" is dropped before the
// look-up, only one, and only from the base name.
CLI_TEST_F(Dispatch, LeadingDashOfTheProgramNameIsDropped) {
  const std::string manHelp = std::string(findAppletHelp("man")) + "\n";
  const std::string unknown = "kez: unknown applet \"nosuch\"\n" + generalHelp();
  struct Row {
    std::string argv0;
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // The dash is removed after the directory part, so "/x/-help" becomes "help". "--help" as a
  // program name becomes "-help", which is no applet, and so the first argument "nosuch" is looked
  // up instead. "-" becomes an empty name and likewise falls back to the first argument.
  const Row rows[] = {
      {"-help", {"man"}, manHelp, "", 0},        {"/x/-help", {"man"}, manHelp, "", 0},
      {"-sh", {"-c", "echo ok"}, "ok\n", "", 0}, {"--help", {"nosuch"}, "", unknown, 127},
      {"-", {"help", "man"}, manHelp, "", 0},    {"-kez", {"help", "man"}, manHelp, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.argv0);
    // The row's name has to be argv[0] itself, so the argument vector is built by hand here.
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

CLI_TEST_F(Dispatch, WriteErrorsOnStandardOutput) {
  // Standard output on /dev/full: every write fails with ENOSPC.
  auto full = [&](std::vector<std::string> args) {
    // The first word after the script becomes "$0", here the kez binary, and the rest become "$@".
    // exec replaces the shell, so the status and messages that come back are those of kez.
    std::string cmd = "exec \"$0\" \"$@\" >/dev/full";
    std::vector<std::string> argv = {"/bin/sh", "-c", cmd, test::kezBinary()};
    // These must stand before the applet name, since the dispatcher takes global options only off
    // the front.
    const auto& global = test::harnessGlobalOptions();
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
  // Here cmdHelp itself reports the error, under its fixed name "help".
  r = full({"help"});
  EXPECT_EQ(r.err, "help: " + enospc);
  // This "--help" is answered by runApplet, which reports under the name the applet was called by,
  // hence "man: ".
  r = full({"man", "--help"});
  EXPECT_EQ(r.err, "man: " + enospc);
  EXPECT_EQ(r.status, 1);
  r = full({"help", "man"});
  // No "write error: " in front: cmdHelp passes on the error of writeAppletHelp as it is, because
  // that call can also fail with an unknown applet.
  EXPECT_EQ(r.err, "help: write /dev/stdout: no space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// Every applet that prints on standard output, with that output on
// /dev/full: a failed write never passes for success and never goes unsaid.
// A row whose invocation prints nothing here (a kernel or a machine that
// refuses it) is skipped; an applet missing from both lists fails the test, so
// a new applet is swept too.
CLI_TEST_F(Dispatch, EveryAppletReportsAFailedWriteOfStandardOutput) {
  struct Row {
    std::vector<std::string> args;
    std::string in;
    int status;        // the applet's failure status
    std::string make;  // a file made afresh before each run, for applets that take it away
  };
  // Rows that leave out the last field get an empty make. The expected status differs where an
  // applet has its own code for trouble; cmp, diff and grep, for example, use 2, as their 1 means
  // "different" or "no match". mv and rm consume the file m, so they name it in make.
  const std::vector<Row> rows = {
      {{"awk", "BEGIN{print 1}"}, "", 2},
      {{"base64", "f"}, "", 1},
      {{"base64", "-d"}, "aGk=\n", 1},
      {{"basename", "/a/b"}, "", 1},
      {{"blkid", "img"}, "", 1},
      {{"blockdev", "--getsize64", "img"}, "", 1},
      {{"bunzip2", "-c", "f.bz2"}, "", 1},
      {{"bzip2", "-c", "f"}, "", 1},
      {{"cat", "f"}, "", 1},
      {{"cmp", "f", "g"}, "", 2},
      {{"completion", "bash"}, "", 1},
      {{"cp", "-v", "f", "c"}, "", 1},
      {{"cpio", "-o"}, "f\n", 1},
      {{"cut", "-c1", "f"}, "", 1},
      {{"date"}, "", 1},
      {{"dd", "if=f"}, "", 1},
      {{"df", "."}, "", 1},
      {{"diff", "f", "g"}, "", 2},
      {{"dirname", "/a/b"}, "", 1},
      {{"dmesg"}, "", 1},
      {{"du", "f"}, "", 1},
      {{"echo", "hi"}, "", 1},
      {{"env"}, "", 125},
      {{"expr", "1", "+", "1"}, "", 2},
      {{"fdisk", "-l", "parts"}, "", 1},
      {{"file", "f"}, "", 1},
      {{"find", "."}, "", 1},
      {{"free"}, "", 1},
      {{"fsck", "-n", "img"}, "", 8},
      {{"fsck.ext2", "-n", "img"}, "", 8},
      {{"fsck.ext3", "-n", "img"}, "", 8},
      {{"fsck.ext4", "-n", "img"}, "", 8},
      {{"grep", "h", "f"}, "", 2},
      {{"gunzip", "-c", "f.gz"}, "", 1},
      {{"gzip", "-c", "f"}, "", 1},
      {{"head", "f"}, "", 1},
      {{"help", "ls"}, "", 1},
      {{"hexdump", "f"}, "", 1},
      {{"hostname"}, "", 1},
      {{"id"}, "", 1},
      {{"iftop", "-t", "-s", "0.01"}, "", 1},
      {{"ip", "addr"}, "", 1},
      {{"ip", "route", "get", "127.0.0.1"}, "", 1},
      {{"iptables", "-L"}, "", 1},
      {{"kill", "-l"}, "", 1},
      {{"ln", "-sfv", "f", "l"}, "", 1},
      {{"losetup", "-f"}, "", 1},
      {{"ls"}, "", 1},
      {{"lsblk"}, "", 1},
      {{"lsmod"}, "", 1},
      {{"lsof"}, "", 1},
      {{"man", "ls"}, "", 1},
      {{"md5sum", "f"}, "", 1},
      {{"mktemp", "-p", "."}, "", 1},
      {{"mount"}, "", 1},
      {{"mv", "-v", "m", "m2"}, "", 1, "m"},
      {{"mtr", "-r", "-c", "1", "127.0.0.1"}, "", 1},
      {{"netstat", "-a"}, "", 1},
      {{"od", "f"}, "", 1},
      {{"pgrep", "-x", "dispatch_tests"}, "", 2},
      {{"pidof", "dispatch_tests"}, "", 1},
      {{"ping", "-c", "1", "127.0.0.1"}, "", 1},
      {{"printenv"}, "", 1},
      {{"printf", "x"}, "", 1},
      {{"ps"}, "", 1},
      {{"pwd"}, "", 1},
      {{"readlink", "-f", "f"}, "", 1},
      {{"realpath", "f"}, "", 1},
      {{"rm", "-v", "m"}, "", 1, "m"},
      {{"sed", "p", "f"}, "", 1},
      {{"seq", "3"}, "", 1},
      {{"sfdisk", "-d", "parts"}, "", 1},
      {{"sh", "-c", "echo hi"}, "", 1},
      {{"sha1sum", "f"}, "", 1},
      {{"sha256sum", "f"}, "", 1},
      {{"sha256sum", "-c", "f.sums"}, "", 1},
      {{"sha512sum", "f"}, "", 1},
      {{"sort", "f"}, "", 1},
      {{"ss", "-a"}, "", 1},
      {{"stat", "f"}, "", 1},
      {{"strings", "f"}, "", 1},
      {{"sysctl", "-a"}, "", 1},
      {{"tail", "f"}, "", 1},
      {{"tar", "-cf", "-", "f"}, "", 1},
      {{"tee"}, "x\n", 1},
      {{"timeout", "60", "echo", "hi"}, "", 1},
      {{"top", "-b", "-n", "1"}, "", 1},
      {{"tr", "a", "b"}, "abc\n", 1},
      {{"traceroute", "-m", "1", "127.0.0.1"}, "", 1},
      {{"tree"}, "", 1},
      {{"tty"}, "", 1},
      {{"uname"}, "", 1},
      {{"uniq", "f"}, "", 1},
      {{"unxz", "-c", "f.xz"}, "", 1},
      {{"unzip", "-l", "a.zip"}, "", 1},
      {{"unzstd", "-c", "f.zst"}, "", 1},
      {{"uptime"}, "", 1},
      {{"wc", "f"}, "", 1},
      {{"which", "sh"}, "", 1},
      {{"whoami"}, "", 1},
      {{"xargs", "echo"}, "f\n", 1},
      {{"xz", "-c", "f"}, "", 1},
      {{"zstd", "-c", "f"}, "", 1},
  };
  // Applets that print nothing on standard output when they work (beyond
  // their help, which the dispatcher prints and checks above), and those that
  // need a terminal, a server, an account to change, process 1, or other
  // processes to signal (pkill, whose report lines name what it signalled).
  const std::set<std::string_view> quiet = {
      "[",       "adduser", "chgrp",       "chmod",     "chown",     "chroot",    "curl",
      "dig",     "false",   "groupadd",    "halt",      "init",      "insmod",    "login",
      "mkdir",   "mkfs",    "mkfs.btrfs",  "mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "mkfs.xfs",
      "mknod",   "mkswap",  "modprobe",    "nano",      "nc",        "ncdu",      "nslookup",
      "passwd",  "pkill",   "poweroff",    "reboot",    "rmdir",     "rmmod",     "sleep",
      "swapoff", "swapon",  "switch_root", "sync",      "test",      "touch",     "true",
      "udhcpc",  "umount",  "useradd",     "watch",     "wget",      "zip"};
  // A set, so an applet with several rows, such as ip or base64, still counts once.
  std::set<std::string_view> swept;
  for (const Row& row : rows) swept.insert(row.args[0]);
  for (const AppletEntry& e : applets()) {
    // The sum must be exactly 1: 0 means the applet was forgotten, 2 that it stands in both lists.
    EXPECT_TRUE(swept.count(e.name) + quiet.count(e.name) == 1)
        << e.name << ": sweep it or say why not";
  }

  // f and g differ in their second line, so that cmp and diff have something to print.
  writeFile("f", "hello\nworld\n");
  writeFile("g", "hello\nthere\n");
  // "set -e" stops at the first failing step. Without it a missing archive or image could make its
  // row print nothing, and the row would then be skipped instead of failing.
  RunResult made = test::shellRun(dir(),
                                  "set -e\n"
                                  "\"$0\" gzip -c f >f.gz\n"
                                  "\"$0\" bzip2 -c f >f.bz2\n"
                                  "\"$0\" xz -c f >f.xz\n"
                                  "\"$0\" zstd -c f >f.zst\n"
                                  "\"$0\" zip a.zip f\n"
                                  "\"$0\" sha256sum f >f.sums\n"
                                  "truncate -s 8M img parts\n"
                                  "\"$0\" mkfs.ext2 -F img\n"
                                  "echo 'start=2048, size=4096, type=83' | \"$0\" sfdisk parts\n");
  ASSERT_EQ(made.status, 0) << made;

  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    std::vector<std::string> argv = {"kez"};
    const auto& global = test::harnessGlobalOptions();
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunOptions o;
    o.env = test::baseEnvironment(dir());
    o.cwd = dir();
    o.in = row.in;
    if (!row.make.empty()) writeFile(row.make, "x");
    // A trial run with ordinary output comes first. Only a row that prints something there can
    // show a failed write on /dev/full.
    RunResult works = test::runProgram(test::kezBinary(), argv, o);
    if (works.out.empty()) {
      skipped.push_back(row.args[0]);
      continue;
    }
    o.stdoutFile = "/dev/full";
    // The trial run has already moved or removed the file, so it is made again for the second run.
    if (!row.make.empty()) writeFile(row.make, "x");
    RunResult r = test::runProgram(test::kezBinary(), argv, o);
    // Not fatal, so one faulty applet does not hide the result of those after it.
    EXPECT_EQ(r.status, row.status) << row.args[0] << ": " << r;
    EXPECT_NE(r.err, "") << row.args[0] << ": " << r;
  }
  // Skipped rows do not fail the test, but they are named so that the gap in this run can be seen.
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& n : skipped) names += " " + n;
    std::cerr << "printed nothing here, not swept:" << names << "\n";
  }
}

CLI_TEST_F(Dispatch, BrokenPipeOnStandardOutputEndsBySignal) {
  // Standard output is a pipe whose reader is gone: death by SIGPIPE, no message.
  int p[2], e[2];
  // p carries the child's standard output and e its standard error.
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(e), 0);
  // Closed before the fork, so neither process holds a read end and a write to the pipe raises
  // SIGPIPE instead of filling its buffer.
  close(p[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(e[1], 2);
    // An ignored signal stays ignored across exec, so the child must not inherit such a setting
    // from the test's own environment.
    signal(SIGPIPE, SIG_DFL);
    execl(test::kezBinary().c_str(), "kez", "--list", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the child from running the test program's exit
    // handlers.
    _exit(127);
  }
  close(p[1]);
  // While the parent held this write end, the read below could never see end of file.
  close(e[1]);
  char buf[256];
  // Blocks until the child writes a message or its last copy of the write end closes, so a result
  // of 0 means it ended without a word.
  ssize_t n = read(e[0], buf, sizeof buf);
  close(e[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // WTERMSIG has a meaning only for a process that was ended by a signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

CLI_TEST(StaticBuild, ExecutableHasNoInterpreter) {
  if (!test::staticBuild()) GTEST_SKIP() << "the sanitizer build links dynamically";
  std::ifstream f(test::kezBinary(), std::ios::binary);
  Elf64_Ehdr eh{};
  ASSERT_TRUE(f.read(reinterpret_cast<char*>(&eh), sizeof eh));
  // The headers below are read with the 64-bit layout, so any other class has to stop the test
  // here.
  ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // Steps by the entry size the file states. With a table at 64 and entries of 56 bytes, entry 2
    // is at 64 + 2 * 56 = 176.
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(&ph), sizeof ph));
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP));
    // Stricter than having no interpreter: a static position-independent executable has no
    // PT_INTERP but does carry PT_DYNAMIC, and would fail here.
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_DYNAMIC));
  }
}

}  // namespace
}  // namespace kez
