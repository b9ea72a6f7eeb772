/*
 * Checks the matching rules of pgrep and pidof on tables of cases, then runs the commands
 * themselves: for usage errors, on the real process table, and among processes started for the
 * purpose. For the last, among() forks fixtures in new PID and mount namespaces, waits until their
 * names show in /proc, and passes their PIDs to a part together with a check function. Checks add
 * differences to a string that is printed at the end; the caller expects no output and status 0,
 * so a difference inside becomes a test failure outside.
 */
#include <re2/re2.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "frame/paths.h"
#include "process/signal_tools.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunResult;

// RE2 takes the first alternative that matches, not the longest: "a|ab" on "ab" finds "a", one
// byte of two, and fails the exact test, while "ab|a" finds both bytes. Likewise "a*?" is content
// with the empty match.
TEST(PatternSelects, LeftmostFirstCoversText) {
  const struct {
    std::string_view pattern, text;
    bool exact, want;
  } rows[] = {
      {"ab", "xaby", false, true},  {"ab", "xaby", true, false},
      {"ab", "ab", true, true},     {"a|ab", "ab", false, true},
      {"a|ab", "ab", true, false},  {"ab|a", "ab", true, true},
      {"a*", "aaa", true, true},    {"a*?", "aaa", true, false},
      {"", "", true, true},         {"", "x", true, false},
      {"^s.*h$", "sh", true, true}, {"Sh", "sh", false, false},
      {"b", "ab", true, false},     {"\\[k.*\\]", "[kthreadd]", true, true},
  };
  for (const auto& r : rows) {
    RE2 re(r.pattern);
    ASSERT_TRUE(re.ok()) << r.pattern;
    EXPECT_EQ(patternSelects(re, r.text, r.exact), r.want) << r.pattern << " " << r.text;
  }
}

// A name must equal comm or the base name of the first word of args: "a b" matches as a comm, but
// not as the first two words of a command line.
TEST(PidofMatches, NameOrFirstWord) {
  const struct {
    std::string_view comm, args, name;
    bool want;
  } rows[] = {
      {"worker", "worker", "worker", true},
      {"python3.11", "/usr/bin/python3 x.py", "python3", true},
      {"python3.11", "/usr/bin/python3 x.py", "x.py", false},
      {"kthreadd", "[kthreadd]", "kthreadd", true},
      {"kthreadd", "[kthreadd]", "[kthreadd]", true},
      {"x", "/opt/tool/ -v", "tool", true},
      {"x", "\t/a/b\tc", "b", true},
      {"x", "a b", "a b", false},
      {"x", "", "", false},
      {"a b", "y", "a b", true},
  };
  for (const auto& r : rows) {
    ProcessInfo p;
    p.comm = r.comm;
    p.args = r.args;
    EXPECT_EQ(pidofMatches(p, r.name), r.want) << r.comm << "|" << r.args << "|" << r.name;
  }
}

// The processes the selecting tests look for (see SelectsAndSignals).
struct Fixtures {
  // The PIDs rise in the order of the forks (ab, w[0] to w[2], renamed), and the expected outputs
  // rest on that order.
  pid_t ab = -1, w[3] = {-1, -1, -1}, renamed = -1;
};
// Runs a check, adding what differs to the report.
using Check = std::function<void(const Args&, const std::string& out, int status)>;
using Part = std::function<void(const Fixtures&, const Check&, std::string& report)>;

class PgrepTest : public CliTest {
 protected:
  bool among(const Part& part);
};

// Each pkill row fails while its arguments are parsed or its pattern is compiled, before a signal
// could be sent; a new row has to keep to that.
NAMESPACE_TEST_F(PgrepTest, UsageErrors) {
  checkCases({
      {{"pgrep", "-fx", "x"}, "", "", "pgrep: unsupported option \"-fx\"\n", 2},
      {{"pgrep", "--", "x"}, "", "", "pgrep: unsupported option \"--\"\n", 2},
      {{"pgrep", "-9", "x"}, "", "", "pgrep: unsupported option \"-9\"\n", 2},
      {{"pgrep", "-", "x"}, "", "", "pgrep: unsupported option \"-\"\n", 2},
      {{"pgrep"}, "", "", "pgrep: expected one pattern\n", 2},
      {{"pgrep", "-f", "a", "b"}, "", "", "pgrep: expected one pattern\n", 2},
      {{"pgrep", "("}, "", "", "pgrep: missing ): (\n", 2},
      {{"pgrep", "-signal", "HUP", "x"}, "", "", "", 2},
      {{"pkill", "-signal", "BOGUS", "w"}, "", "", "", 2},
      {{"pkill", "-f", "-signal"}, "", "", "", 2},
      {{"pkill", "-BOGUS", "x"}, "", "", "pkill: unsupported option \"-BOGUS\"\n", 2},
      {{"pkill", "-HUP", "-xv"}, "", "", "pkill: unsupported option \"-xv\"\n", 2},
      {{"pkill", "-9"}, "", "", "pkill: expected one pattern\n", 2},
      {{"pkill", "x", "[z"}, "", "", "pkill: expected one pattern\n", 2},
      {{"pkill", "[z"}, "", "", "pkill: missing ]: [z\n", 2},
      {{"pidof", "-s", "x"}, "", "", "pidof: unrecognized option '-s'\n", 1},
      {{"pidof", "--", "-s"}, "", "", "", 1},
      {{"pidof"}, "", "", "pidof: missing program name\n", 1},
  });
}

// pgrep's own command line holds its pattern, yet it never lists itself.
NAMESPACE_TEST_F(PgrepTest, RealTable) {
  // With -f the token matches pgrep's own command line; status 1 shows that skipping itself also
  // keeps it from counting as selected.
  std::string token = "pgrepself" + std::to_string(getpid());
  RunResult r = kez({"pgrep", "-f", token});
  EXPECT_EQ(r, (RunResult{"", "", 1})) << r;
  r = kez({"pgrep", "-x", "zzz never such"});
  EXPECT_EQ(r, (RunResult{"", "", 1})) << r;
  // -v with a name that nothing has selects the other processes, so there is output to lose, and
  // the failed write must give 2 instead of 0.
  r = test::runToFull(dir(), {"pgrep", "-v", "zzz never such"});
  EXPECT_EQ(r.status, 2) << r;
  EXPECT_EQ(r.err.rfind("pgrep: write error: ", 0), 0u) << r;
}

// Waits until /proc/PID/comm says name.
bool waitForName(pid_t pid, const std::string& name) {
  std::string file = "/proc/" + std::to_string(pid) + "/comm";
  return test::waitUntil([&] {
    // The file is opened anew for each try, since a stream would keep what it has already read.
    // getline drops the newline that the kernel adds.
    std::ifstream f(file);
    std::string s;
    std::getline(f, s);
    return s == name;
  });
}

// Runs part among fresh fixtures; false when the namespace was refused (the
// test is skipped then).
bool PgrepTest::among(const Part& part) {
  std::optional<RunResult> result = test::inNamespaces(CLONE_NEWPID | CLONE_NEWNS, [&]() -> int {
    auto exec = [&](const std::string& file, const char* seconds) {
      pid_t pid = fork();
      if (pid == 0) {
        // The kernel takes comm from the file executed, here the link, while argv[0] is "sleep":
        // the process is named ab but its command line is "sleep 1000", so checks can tell name
        // from command line.
        execl(path(file).c_str(), "sleep", seconds, nullptr);
        _exit(127);
      }
      return pid;
    };
    Fixtures f;
    f.ab = exec("ab", "1000");
    for (pid_t& p : f.w) p = exec("worker", "1001");
    f.renamed = fork();
    if (f.renamed == 0) {
      // There is no exec here, so only comm changes; the command line stays that of the test
      // program.
      prctl(PR_SET_NAME, "zz renamed");
      pause();
      _exit(0);
    }
    // Between fork and exec a child still has its parent's name and command line, so a check made
    // too early would see the wrong table. Status 99 fails the comparison with 0 below.
    bool ready = waitForName(f.ab, "ab") && waitForName(f.renamed, "zz renamed");
    for (pid_t p : f.w) ready = ready && waitForName(p, "worker");
    if (!ready) return 99;

    std::string report;
    auto check = [&](const Args& args, const std::string& out, int status) {
      RunResult r = kez(args);
      RunResult want{out, "", status};
      if (!(r == want))
        report += testing::PrintToString(args) + "\n want " + testing::PrintToString(want) +
                  "\n got " + testing::PrintToString(r) + "\n";
    };
    part(f, check, report);
    fputs(report.c_str(), stdout);
    return 0;  // the end of the namespace ends what is left
  });
  if (!result) return false;
  EXPECT_EQ(*result, (RunResult{"", "", 0})) << result->out << result->err;
  // Also true after a failed expectation, so the parts that follow still run.
  return true;
}

// Everything that selects or signals runs in a PID namespace of its own,
// among processes this test started there: a process named ab and three
// named worker (links to kez run as sleep), one that renamed itself. The
// sleeps outlive any test, however slow the machine: only the signals and
// the end of the namespace end them. The checks come in parts, each in a
// namespace of its own with the same processes (the same numbers there), so
// that no single run of the harness holds all of them.
NAMESPACE_TEST_F(PgrepTest, SelectsAndSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  ASSERT_EQ(symlink(test::kezBinary().c_str(), path("ab").c_str()), 0);
  ASSERT_EQ(symlink(test::kezBinary().c_str(), path("worker").c_str()), 0);
  // PID 1 and the renamed process both keep the test program's command line, so pidof finds the
  // two by this name.
  const std::string self = baseName(program_invocation_name);
  auto S = [](pid_t p) { return std::to_string(p); };
  auto workers = [&](const Fixtures& f) {
    return S(f.w[0]) + "\n" + S(f.w[1]) + "\n" + S(f.w[2]) + "\n";
  };
  if (!among([&](const Fixtures& f, const Check& check, std::string&) {
        check({"pgrep", "-x", "ab"}, S(f.ab) + "\n", 0);
        check({"pgrep", "ab"}, S(f.ab) + "\n", 0);
        check({"pgrep", "-x", "a|ab"}, "", 1);
        check({"pgrep", "-v", "zzz"}, "1\n" + S(f.ab) + "\n" + workers(f) + S(f.renamed) + "\n", 0);
        check({"pgrep", "-f", "^sleep 1001$"}, workers(f), 0);
        check({"pgrep", "--full", "-x", "sleep 100."}, S(f.ab) + "\n" + workers(f), 0);
      }))
    return;
  among([&](const Fixtures& f, const Check& check, std::string&) {
    check({"pgrep", "--inverse", "--exact", "--full", "sleep 100."}, "1\n" + S(f.renamed) + "\n",
          0);
    check({"pgrep", "-x", "worker|zz.*"}, workers(f) + S(f.renamed) + "\n", 0);
    check({"pidof", "worker"}, S(f.w[2]) + " " + S(f.w[1]) + " " + S(f.w[0]) + "\n", 0);
    check({"pidof", "nosuch", "ab", "worker"},
          S(f.ab) + "\n" + S(f.w[2]) + " " + S(f.w[1]) + " " + S(f.w[0]) + "\n", 0);
    check({"pidof", "sleep"}, S(f.w[2]) + " " + S(f.w[1]) + " " + S(f.w[0]) + " " + S(f.ab) + "\n",
          0);
    check({"pidof", self}, S(f.renamed) + " 1\n", 0);
  });
  among([&](const Fixtures& f, const Check& check, std::string& report) {
    check({"pidof", "nosuch", "-"}, "", 1);
    check({"pkill", "nosuch"}, "", 1);
    check({"pkill", "-HUP", "-x", "ab"}, "", 0);
    check({"pkill", "-signal", "usr1", "-x", "worker"}, "", 0);
    auto ended = [&](pid_t p, int sig) {
      int ws = 0;
      // Reaping matters beyond the status: a process that has ended stays in /proc until it is
      // waited for, and the last check would still list it.
      if (waitpid(p, &ws, 0) != p || !WIFSIGNALED(ws) || WTERMSIG(ws) != sig)
        report += "process " + S(p) + " did not end by signal " + S(sig) + "\n";
    };
    ended(f.ab, SIGHUP);
    for (pid_t p : f.w) ended(p, SIGUSR1);
    check({"pgrep", "-v", "-x", "zz renamed"}, "1\n", 0);
  });
}

}  // namespace
}  // namespace kez
