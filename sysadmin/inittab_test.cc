// The inittab parser, and how one entry starts: the command's "-/" form, a
// terminal named by the id, and the start error for a missing terminal.
#include "sysadmin/inittab.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/signal_names.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/proc_stat.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

// Returns the entries even when the parse also gave an error, so a test can check both. The error
// text is assigned, not appended, so one string serves several calls and reads "" again after a
// parse without errors.
std::vector<InittabEntry> parsed(const std::string& text, std::string* err) {
  test::PieceReader in(text, 3);
  Result<std::vector<InittabEntry>> r = parseInittab(in);
  *err = r.err.str();
  return r.value;
}

TEST(Inittab, Parse) {
  std::string err;
  // Only the first three colons separate fields: the one in "echo a:b" stays in the command. The
  // last member is the line the entry came from.
  EXPECT_EQ(parsed("tty1::respawn:/bin/sh -c 'echo a:b'\n", &err),
            (std::vector<InittabEntry>{{"tty1", "", "respawn", "/bin/sh -c 'echo a:b'", 1}}));
  EXPECT_EQ(err, "");

  std::vector<InittabEntry> entries =
      parsed("x:y:z\n  # c\n\n::Respawn:/bin/true\n::respawn:   \n::bogus:\n::once:echo ok", &err);
  // A bad line costs only itself: four are reported and the good one after them is still returned.
  EXPECT_EQ(entries, (std::vector<InittabEntry>{{"", "", "once", "echo ok", 7}}));
  EXPECT_EQ(err,
            "line 1: expected id:runlevels:action:process\n"
            "line 4: unsupported action \"Respawn\"\n"
            "line 5: empty process\n"
            "line 6: unsupported action \"bogus\"");

  // Fields are trimmed; a "#" inside a line is no comment; CR LF lines.
  EXPECT_EQ(parsed(" c1 : 2 : wait : run # x \r\n\t#::once:no\r\n", &err),
            (std::vector<InittabEntry>{{"c1", "2", "wait", "run # x", 1}}));
  // The tab before "#" does not hide the comment: otherwise "\t#" would have become the id of a
  // second entry.
  EXPECT_EQ(err, "");
}

TEST(Inittab, ReadErrorsFollowTheLineErrors) {
  // The reader gives EIO after its text, so the parser meets a failure where the input would end.
  test::PieceReader in("::once:a\n::x:b\n::once:c\n", 4, EIO);
  Result<std::vector<InittabEntry>> r = parseInittab(in);
  // Both good entries survive, the one after the bad line too.
  EXPECT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.err.str(), "line 2: unsupported action \"x\"\nread /dev/stdin: input/output error");

  // A file that cannot be opened gives no entries and an error naming its path.
  Result<std::vector<InittabEntry>> missing = readInittab("/nonexistent/inittab");
  EXPECT_TRUE(missing.value.empty());
  EXPECT_EQ(missing.err.str(), "open /nonexistent/inittab: no such file or directory");
}

TEST(Inittab, EndTexts) {
  // These are raw wait statuses: an exit code sits in the second byte, so 1 << 8 is exit status 1,
  // while a bare signal number means death by that signal.
  EXPECT_EQ(initEndText(1 << 8), "exit status 1");
  EXPECT_EQ(initEndText(SIGKILL), "signal KILL");
  EXPECT_EQ(initEndText(SIGWINCH), "signal 28");
}

// The initial -1 does not count as a normal exit, so a failed wait cannot pass for success in the
// callers' checks.
int waitFor(pid_t pid) {
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

class InitEntry : public CliTest {};

CLI_TEST_F(InitEntry, LeadingDashBeforeSlashIsDropped) {
  struct {
    std::string command;
    bool succeeds;
    std::string out;
  } cases[] = {
      {"-/bin/echo x > " + path("out"), true, "x\n"},
      // Unchanged: the shell takes it for options and runs nothing.
      {"-echo x > " + path("out"), false, ""},
  };
  for (const auto& c : cases) {
    // Emptied for each case: the "x\n" left by the first would otherwise show up in the second.
    writeFile("out", "");
    Result<pid_t> pid = startInitEntry({"", "", "wait", c.command, 1});
    // Both commands must start; the bad one shows only in the exit status of its shell.
    ASSERT_TRUE(pid.ok()) << pid.err.str();
    int status = waitFor(pid.value);
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.succeeds) << c.command;
    EXPECT_EQ(readFile("out"), c.out) << c.command;
  }
}

CLI_TEST_F(InitEntry, OwnProcessGroupWithoutTerminal) {
  // With exec, cat takes the shell's place, so /proc/self is the very process whose pid was
  // returned.
  Result<pid_t> pid =
      startInitEntry({"", "", "once", "exec cat /proc/self/stat > " + path("stat"), 1});
  ASSERT_TRUE(pid.ok()) << pid.err.str();
  // The file is complete only once the process has ended.
  waitFor(pid.value);
  std::optional<test::ProcStat> stat = test::parseProcStat(readFile("stat"));
  ASSERT_TRUE(stat) << readFile("stat");
  // The entry leads a group of its own but stays in the session of the test.
  EXPECT_EQ(stat->pgrp, pid.value);
  EXPECT_EQ(stat->session, getsid(0));
}

// A pseudo-terminal slave named by the id: the child's descriptors 0 to 2
// and the controlling terminal of a session of its own.
CLI_TEST_F(InitEntry, TerminalOfItsOwnSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the entry's terminal is given to root first";
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to a static buffer, so the name is copied.
  std::string slave = ptsname(master);
  struct stat st;
  ASSERT_EQ(stat(slave.c_str(), &st), 0);

  // Dropping the 5 characters of "/dev/" turns "/dev/pts/3" into "pts/3". The wait that ends each
  // round lets the first session go before the second entry needs the same terminal.
  for (const std::string& id : {slave, slave.substr(5)}) {  // absolute, then under /dev
    Result<pid_t> pid = startInitEntry({id, "", "once", "read x", 1});
    ASSERT_TRUE(pid.ok()) << pid.err.str();
    // Blocked in its read of the terminal: look at it there.
    ASSERT_TRUE(test::waitForBlockedIn(pid.value, SYS_read));
    std::optional<test::ProcStat> record = test::procStat(pid.value);
    ASSERT_TRUE(record) << id;
    EXPECT_EQ(record->session, pid.value) << id;
    EXPECT_EQ(static_cast<dev_t>(record->ttyNr), st.st_rdev) << id;
    // readlink adds no terminating NUL, so the string is built from the returned length; a failure
    // gives "" and the comparison fails.
    for (int fd = 0; fd < 3; ++fd) {
      char target[256];
      std::string link = "/proc/" + std::to_string(pid.value) + "/fd/" + std::to_string(fd);
      ssize_t n = readlink(link.c_str(), target, sizeof target);
      EXPECT_EQ(std::string(target, n > 0 ? n : 0), slave) << id << " fd " << fd;
    }
    // The newline completes the shell's read, which then succeeds and lets the entry exit with 0.
    ASSERT_EQ(write(master, "\n", 1), 1);
    int status = waitFor(pid.value);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << id;
  }
  close(master);
}

CLI_TEST_F(InitEntry, MissingTerminalStartsNothing) {
  Result<pid_t> pid =
      startInitEntry({"ttyNOSUCH", "", "respawn", "echo started > " + path("x"), 1});
  EXPECT_EQ(pid.err.str(), "open terminal /dev/ttyNOSUCH: no such file or directory");
  EXPECT_EQ(pid.err.code(), ENOENT);
  int status;
  // With no child at all waitpid gives -1; 0 would mean one still running, and a pid one that had
  // been started and ended.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_FALSE(exists("x"));
}

}  // namespace
}  // namespace kez
