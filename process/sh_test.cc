// The sh applet run as a separate process: the language through -c, the
// builtins, program starts and their errors, the sources of a program text
// and the interactive loop on a pseudo-terminal. The applet links of the
// build come first in PATH, so "sh", "cat" and the others are kez's.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "frame/paths.h"
#include "tests/cli.h"
#include "tests/proc_stat.h"
#include "tests/test_kind.h"

namespace {

// The test program doubles as a small program for the shell to start:
// with KEZ_SH_HELPER=kill it kills itself with SIGKILL; with
// KEZ_SH_HELPER=report it prints its open descriptors and its blocked and
// ignored signal masks, and exits 0.
std::string helperReport() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "no /proc/self/fd\n";
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out = "fds:";
  for (int fd : fds) {
    out.push_back(' ');
    out += std::to_string(fd);
  }
  out += "\n";
  for (const char* field : {"SigBlk", "SigIgn"})
    out += std::string(field) + ":\t" + kez::test::procStatusField(0, field) + "\n";
  return out;
}

[[maybe_unused]] const int kHelperRan = [] {
  const char* mode = getenv("KEZ_SH_HELPER");
  if (mode == nullptr) return 0;
  if (strcmp(mode, "kill") == 0) raise(SIGKILL);
  std::string out = helperReport();
  ssize_t ignored = write(1, out.data(), out.size());
  (void)ignored;
  _exit(0);
}();

}  // namespace

namespace kez {
namespace {

using test::Case;
using test::RunOptions;
using test::RunResult;

std::string appletDir() { return dirName(test::kezBinary()) + "/applets"; }

std::string helperPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

class Sh : public test::CliTest {
 protected:
  // The environment the shell runs in: kez's applet links first in PATH. In
  // the sanitizer build the applets the shell starts keep the seccomp filter,
  // under which a leak check cannot run, so it is switched off for them.
  std::vector<std::pair<std::string, std::string>> shellEnvironment() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", appletDir() + ":/usr/bin:/bin"}, {"HELPER", helperPath()}};
    if (!test::staticBuild()) {
      const char* asan = getenv("ASAN_OPTIONS");
      env.emplace_back("ASAN_OPTIONS",
                       std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    }
    return env;
  }
  RunOptions shell(RunOptions o = {}) const {
    auto env = shellEnvironment();
    env.insert(env.end(), o.env.begin(), o.env.end());
    o.env = std::move(env);
    return o;
  }
  void checkSh(const std::vector<Case>& cases, const RunOptions& o = {}) {
    checkCases(cases, shell(o));
  }
  RunResult sh(const std::string& text, const std::string& in = {}, RunOptions o = {}) {
    o.in = in;
    return kez({"sh", "-c", text}, shell(o));
  }
};

CLI_TEST_F(Sh, Language) {
  checkSh({
      {{"sh", "-c", "echo $0 $1", "a", "b"}, "", "-c a\n", "", 0},
      {{"sh", "-c", "A=1; AB=2; echo \"$A\"B [$10] ${A}B", "p"}, "", "2 [] 1B\n", "", 0},
      {{"sh", "-c", "echo '' x"}, "", " x\n", "", 0},
      {{"sh", "-c", "echo $UNSET x"}, "", " x\n", "", 0},
      {{"sh", "-c", "HOME=/h; echo \"$HOME\" '$HOME' \\$HOME \"\\$HOME\" a$ ${x $- a#b c #d"},
       "",
       "/h $HOME $HOME $HOME a$ ${x - a#b c\n",
       "",
       0},
      {{"sh", "-c", "echo a\\\nb \"c\\\nd\""}, "", "a\nb c\nd\n", "", 0},
      {{"sh", "-c", "echo a # c\r\necho b\r\n"}, "", "a\nb\n", "", 0},
      {{"sh", "-c", "V='$A'; A=1; echo $V \"$V\""}, "", "$A $A\n", "", 0},
      {{"sh", "-c", "A=1 echo [$A]"}, "", "[]\n", "", 0},
      {{"sh", "-c", "A=1; A=2 B=$A :; echo $A$B"}, "", "1\n", "", 0},
      {{"sh", "-c", "echo --help"}, "", "--help\n", "", 0},
      {{"sh", "-c", "echo -n x; echo -e 'a\\tb'"}, "", "xa\tb\n", "", 0},
      {{"sh", "-c", "printf '%s-%d\\n' a 1 b 2"}, "", "a-1\nb-2\n", "", 0},
      {{"sh", "-c", "printf; echo $?"}, "", "1\n", "printf: missing format operand\n", 0},
      {{"sh", "-c", "echo $1 $2 $#", "-c", "x"}, "", "-c x #\n", "", 0},
      {{"sh", "-c", "echo $?; false; echo $?; echo $?"}, "", "0\n1\n0\n", "", 0},
  });
}

CLI_TEST_F(Sh, ListsAndParseErrors) {
  checkSh({
      {{"sh", "-c", "true; && echo y"}, "", "y\n", "", 0},
      {{"sh", "-c", ";;\n&& echo a"}, "", "a\n", "", 0},
      {{"sh", "-c", "false && echo no; echo $?"}, "", "1\n", "", 0},
      {{"sh", "-c", "false || echo yes"}, "", "yes\n", "", 0},
      {{"sh", "-c", "true || echo no && echo yes"}, "", "yes\n", "", 0},
      {{"sh", "-c", "false && echo no || echo alt"}, "", "alt\n", "", 0},
      {{"sh", "-c", "false && echo no"}, "", "", "", 1},
      {{"sh", "-c", ""}, "", "", "", 0},
      {{"sh", "-c", "# nothing"}, "", "", "", 0},
      {{"sh", "-c", "false\n\n"}, "", "", "", 1},
      {{"sh", "-c", "echo a; echo \"b"}, "", "", "sh: unterminated quote\n", 2},
      {{"sh", "-c", "echo a & echo b"}, "", "", "sh: unexpected \"&\"\n", 2},
      {{"sh", "-c", "echo a; echo b &; echo $?"}, "", "a\n2\n", "sh: unexpected \"&\"\n", 0},
      {{"sh", "-c", "echo a; echo >"}, "", "a\n", "sh: missing redirection target\n", 2},
      {{"sh", "-c", "> f"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "< nosuch"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "X=1 > f; echo [$X]"}, "", "[1]\n", "", 0},
      // After "&&", "||" or "|" the right-hand side may be on a later line.
      {{"sh", "-c", "false &&\necho y"}, "", "", "", 1},
      {{"sh", "-c", "true &&\n\n  echo y"}, "", "y\n", "", 0},
      {{"sh", "-c", "false ||  # why\necho y ||\necho n"}, "", "y\n", "", 0},
      {{"sh", "-c", "echo a |\n\ntr a b |\ntr b c"}, "", "c\n", "", 0},
      {{"sh", "-c", "false &&\n;echo y"}, "", "y\n", "", 0},
      {{"sh", "-c", "true &&"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "echo a; false ||\n\n"}, "", "a\n", "sh: invalid command\n", 2},
      {{"sh", "-c", "echo a |\n"}, "", "", "sh: invalid command\n", 2},
      {{"sh"}, "false &&\necho y\necho z\n", "z\n", "", 0},
      {{"sh"}, "false ||\n", "", "sh: invalid command\n", 2},
  });
  EXPECT_FALSE(exists("f"));
}

CLI_TEST_F(Sh, Exit) {
  checkSh({
      {{"sh", "-c", "exit 3; echo x"}, "", "", "", 3},
      {{"sh", "-c", "exit 300"}, "", "", "", 44},
      {{"sh", "-c", "exit -1"}, "", "", "", 255},
      {{"sh", "-c", "exit +7 9"}, "", "", "", 7},
      {{"sh", "-c", "exit 99999999999999999999"}, "", "", "", 255},
      {{"sh", "-c", "exit -99999999999999999999"}, "", "", "", 0},
      {{"sh", "-c", "false; exit"}, "", "", "", 1},
      {{"sh", "-c", "false; true; exit"}, "", "", "", 0},
      {{"sh", "-c", "exit abc; echo x"}, "", "", "sh: exit: invalid number \"abc\"\n", 2},
      {{"sh", "-c", "exit ''"}, "", "", "sh: exit: invalid number \"\"\n", 2},
      {{"sh", "-c", "exit 1x"}, "", "", "sh: exit: invalid number \"1x\"\n", 2},
      {{"sh", "-c", "false || exit && echo no"}, "", "", "", 1},
  });
}

CLI_TEST_F(Sh, BuiltinRedirections) {
  checkSh({
      {{"sh", "-c", "echo hi > $UNSET; echo $?"},
       "",
       "1\n",
       "sh: open: no such file or directory\n",
       0},
      {{"sh", "-c", "echo x > nodir/f"},
       "",
       "",
       "sh: open nodir/f: no such file or directory\n",
       1},
      {{"sh", "-c", "read v < nosuch > o3; echo $?"},
       "",
       "1\n",
       "sh: open nosuch: no such file or directory\n",
       0},
  });
  EXPECT_FALSE(exists("o3"));
  RunResult r =
      sh("echo hi > k; echo more >> k; read v < k; echo \"[$v]\"; X=1 :; echo \"[$X]\"; "
         "echo a > o1 > o2; echo after");
  EXPECT_EQ(r, (RunResult{"[hi]\n[]\nafter\n", "", 0}));
  EXPECT_EQ(readFile("k"), "hi\nmore\n");
  EXPECT_FALSE(exists("o1"));
  EXPECT_EQ(readFile("o2"), "a\n");
}

CLI_TEST_F(Sh, Read) {
  checkSh({
      {{"sh", "-c", "read a; read b; read c; echo \"[$a][$b][$c]\""},
       "l1\r\nl2\n",
       "[l1][][l2]\n",
       "",
       0},
      {{"sh", "-c", "read a; echo $? $a; read a; echo $? $a"}, "x", "0 x\n1 x\n", "", 0},
      {{"sh", "-c", "read; echo $? [$REPLY]"}, "", "1 []\n", "", 0},
      {{"sh", "-c", "read; echo \"[$REPLY]\""}, " a  b\\c \n", "[ a  b\\c ]\n", "", 0},
      {{"sh", "-c", "read a b; echo \"[$a][$b]\""}, "x y\n", "[x y][]\n", "", 0},
      // Nothing after the line is consumed: the program started next reads it.
      {{"sh", "-c", "read a; cat; echo $a"}, "1\n2\n3\n", "2\n3\n1\n", "", 0},
  });
}

CLI_TEST_F(Sh, ExportAndUnset) {
  checkSh({
      {{"sh", "-c", "X=5; sh -c \"echo [\\$X]\"; export X; sh -c \"echo [\\$X]\""},
       "",
       "[]\n[5]\n",
       "",
       0},
      {{"sh", "-c", "export Y=2; sh -c 'echo [$Y]'; unset Y; sh -c 'echo [$Y]'; echo [$Y]"},
       "",
       "[2]\n[]\n[]\n",
       "",
       0},
      {{"sh", "-c", "Z=1; unset Z; echo [$Z]; export; unset; export NOSUCH; echo ok"},
       "",
       "[]\nok\n",
       "",
       0},
      // A name already in the environment is changed there.
      {{"sh", "-c", "HOME=/x; sh -c 'echo $HOME'"}, "", "/x\n", "", 0},
  });
}

CLI_TEST_F(Sh, CdAndPwd) {
  makeDir("d");
  ASSERT_EQ(symlink("d", path("link").c_str()), 0);
  const std::string real = realPath(dir());
  checkSh({
      {{"sh", "-c", "cd d; pwd; cd; pwd; cd d extra; pwd"},
       "",
       real + "/d\n" + real + "\n" + real + "/d\n",
       "",
       0},
      {{"sh", "-c", "cd nosuch; echo $?"},
       "",
       "1\n",
       "sh: cd: chdir nosuch: no such file or directory\n",
       0},
      {{"sh", "-c", "unset HOME; cd"}, "", "", "sh: cd: chdir: no such file or directory\n", 1},
  });
  RunOptions inLink;
  inLink.cwd = path("link");
  inLink.env = {{"PWD", path("link")}};
  EXPECT_EQ(sh("pwd; PWD=link; pwd", "", inLink).out, path("link") + "\n" + real + "/d\n");
  RunOptions full;
  full.stdoutFile = "/dev/full";
  checkSh({{{"sh", "-c", "pwd"},
            "",
            "",
            "sh: pwd: write error: write /dev/stdout: no space left on device\n",
            1}},
          full);
}

CLI_TEST_F(Sh, ProgramStarts) {
  // A program for no machine: the system refuses it, and it is no text.
  writeFile("bad",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\x01\n",
                        14),
            0755);
  makeDir("rel");
  writeFile("rel/p", "#!/bin/sh\necho p\n", 0755);
  makeDir("a");
  makeDir("b");
  writeFile("a/q", "#!/bin/sh\necho a\n", 0644);
  writeFile("b/q", "#!/bin/sh\necho b\n", 0755);
  const std::string relative =
      "sh: p: exec: \"p\": cannot run executable found relative to current directory\n";
  checkSh({
      {{"sh", "-c", "nosuch_zz"}, "", "", "sh: nosuch_zz: not found\n", 127},
      {{"sh", "-c", "./nosuch"}, "", "", "sh: ./nosuch: not found\n", 127},
      {{"sh", "-c", "''"}, "", "", "sh: : not found\n", 127},
      {{"sh", "-c", "."}, "", "", "sh: .: not found\n", 127},
      {{"sh", "-c", "/etc/passwd"}, "", "", "sh: /etc/passwd: Permission denied\n", 126},
      {{"sh", "-c", "/"}, "", "", "sh: /: Permission denied\n", 126},
      {{"sh", "-c", "./bad"}, "", "", "sh: ./bad: Exec format error\n", 126},
      {{"sh", "-c", "PATH=rel; p"}, "", "", relative, 126},
      {{"sh", "-c", "PATH=:/usr/bin; cd rel; p"}, "", "", relative, 126},
      {{"sh", "-c", "PATH=/usr/bin:rel; p"}, "", "", relative, 126},
      {{"sh", "-c", "PATH=" + path("a") + ":" + path("b") + "; q"}, "", "b\n", "", 0},
      {{"sh", "-c", "PATH=; true"}, "", "", "sh: true: not found\n", 127},
      {{"sh", "-c", "sh -c 'exit 7'; echo $?"}, "", "7\n", "", 0},
      {{"sh", "-c", "false; echo $?; true"}, "", "1\n", "", 0},
      {{"sh", "-c", "KEZ_SH_HELPER=kill $HELPER; echo $?; KEZ_SH_HELPER=kill $HELPER"},
       "",
       "137\n",
       "",
       137},
  });
}

// A text file without a first line naming its interpreter is a script for
// the shell, run by a child shell: as a command found by its path or through
// PATH, in a pipeline, with its own standard files and environment. A file
// that holds a zero byte in its first line is no text and stays refused.
CLI_TEST_F(Sh, ScriptsWithoutInterpreterLine) {
  makeDir("bin");
  writeFile("bin/plain", "echo plain $0 $1 $2\nexit 3\n", 0755);
  writeFile("bin/reads", "read line\necho [$line] [$A]\n", 0755);
  writeFile("bin/empty", "", 0755);
  writeFile("bin/words", "not a program\n", 0755);
  writeFile("bin/crlf", "echo one\r\necho two\r\n", 0755);
  writeFile("bin/garbage", std::string("\x01\x02\0\0junk\n", 9), 0755);
  writeFile("bin/late-zero", "echo ok\n" + std::string(300, '\0'), 0755);
  writeFile("in", "first\nsecond\n");
  const std::string bin = path("bin");
  checkSh({
      {{"sh", "-c", "bin/plain a b; echo $?"}, "", "plain bin/plain a b\n3\n", "", 0},
      {{"sh", "-c", "PATH=" + bin + ":$PATH; plain x; echo $?"},
       "",
       "plain " + bin + "/plain x \n3\n",
       "",
       0},
      {{"sh", "-c", "bin/plain a | cat; echo $?"}, "", "plain bin/plain a \n3\n", "", 0},
      {{"sh", "-c", "A=5 bin/reads < in"}, "", "[first] [5]\n", "", 0},
      {{"sh", "-c", "bin/empty"}, "", "", "", 0},
      {{"sh", "-c", "bin/words"}, "", "", "sh: not: not found\n", 127},
      {{"sh", "-c", "bin/crlf"}, "", "one\ntwo\n", "", 0},
      {{"sh", "bin/crlf"}, "", "one\ntwo\n", "", 0},
      {{"sh", "-c", "bin/garbage"}, "", "", "sh: bin/garbage: Exec format error\n", 126},
      {{"sh", "-c", "bin/garbage | cat"}, "", "", "sh: bin/garbage: Exec format error\n", 126},
      {{"sh", "-c", "bin/late-zero"},
       "",
       "ok\n",
       "sh: " + std::string(300, '\0') + ": not found\n",
       127},
  });
}

CLI_TEST_F(Sh, ProgramEnvironmentAndFiles) {
  writeFile("in", "content\n");
  const std::string created = "created\n";
  checkSh({
      {{"sh", "-c", "A=5 sh -c 'echo [$A]'; echo [$A]"}, "", "[5]\n[]\n", "", 0},
      {{"sh", "-c", "A=1 A=2 sh -c 'echo $A'"}, "", "2\n", "", 0},
      {{"sh", "-c", "PATH=/nonexistent sh -c 'echo $PATH'"}, "", "/nonexistent\n", "", 0},
      {{"sh", "-c", "cat nosuch > out1; echo $?"},
       "",
       "1\n",
       "cat: nosuch: No such file or directory\n",
       0},
      {{"sh", "-c", "cat < nosuch > out2; echo $?"},
       "",
       "1\n",
       "sh: open nosuch: no such file or directory\n",
       0},
      {{"sh", "-c", "cat < in > $UNSET; echo $?"},
       "",
       "1\n",
       "sh: open: no such file or directory\n",
       0},
  });
  EXPECT_FALSE(exists("out2"));
  RunResult r = sh("cat < in > o; cat in >> o; cat < o");
  EXPECT_EQ(r, (RunResult{"content\ncontent\n", "", 0}));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf("o"), 0666u & ~mask);
}

// A started program gets default signal dispositions, an empty signal mask
// and only the three standard descriptors, whatever the shell inherited and
// opened itself.
CLI_TEST_F(Sh, ProgramsStartClean) {
  writeFile("in", "");
  std::vector<std::string> argv = {test::kezBinary()};
  for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
  for (std::string a : {"sh", "-c", "KEZ_SH_HELPER=report $HELPER < in > out"}) argv.push_back(a);
  std::vector<std::string> env;
  for (const auto& [k, v] : shellEnvironment()) env.push_back(k + "=" + v);
  const std::string cwd = dir();
  RunResult r = test::runFunction([&] {
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (chdir(cwd.c_str()) != 0) return 125;
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    return 127;
  });
  EXPECT_EQ(r, (RunResult{"", "", 0}));
  EXPECT_EQ(readFile("out"), "fds: 0 1 2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

CLI_TEST_F(Sh, Sources) {
  writeFile("s.sh", "echo \"$0 $1 $2\"\r\nexit 5\necho no\n");
  writeFile("-x.sh", "echo dash\n");
  makeDir("d");
  checkSh({
      {{"sh", "-x"}, "", "", "sh: open -x: no such file or directory\n", 127},
      {{"sh", "-c"}, "", "", "sh: -c requires a command\n", 2},
      {{"sh", "s.sh", "a", "b"}, "", "s.sh a b\n", "", 5},
      {{"sh", "-x.sh"}, "", "dash\n", "", 0},
      {{"sh", "d"}, "", "", "sh: read d: is a directory\n", 127},
      {{"sh"}, "echo in $0\nexit 4\necho no\n", "in sh\n", "", 4},
      {{"sh"}, "echo 'open", "", "sh: unterminated quote\n", 2},
      {{"sh", "-i"}, "echo in $0\nexit 4\necho no\n", "in sh\n", "", 4},
      {{"sh", "-i", "a", "-c"}, "echo $0 $1 $2\n", "sh a -c\n", "", 0},
      {{"sh", "-i"}, "echo 'open", "", "sh: unterminated quote\n", 2},
      {{"sh", "-i.sh"}, "", "", "sh: open -i.sh: no such file or directory\n", 127},
      {{"sh", "--help"},
       "",
       "Usage: sh [-c COMMAND | FILE]\nRun a small shell supporting quoting, "
       "expansion, pipelines, redirection, and basic builtins.\n",
       "",
       0},
  });
  RunResult r = test::shellRun(dir(), "\"$0\" sh </dev/null; echo \"rc=$?\"");
  EXPECT_EQ(r, (RunResult{"rc=0\n", "$ ", 0}));
}

// A zero byte in a script cannot cut a name short and so reach another
// file, directory or program; echo passes it on.
CLI_TEST_F(Sh, ZeroBytesInNames) {
  using namespace std::string_literals;
  writeFile("nul.sh",
            "cd /\0x; echo $?; echo hi > o\0x; echo $?; ./nosuch\0/x; echo $?; tr\0ue; echo $?; "
            "/bin/true\0x | cat; echo $?; echo a\0b\n"s);
  RunResult r = kez({"sh", "nul.sh"}, shell());
  EXPECT_EQ(r.out, "1\n1\n126\n127\n126\na\0b\n"s);
  EXPECT_EQ(r.err,
            "sh: cd: chdir /\0x: invalid argument\nsh: open o\0x: invalid argument\n"
            "sh: ./nosuch\0/x: Invalid argument\nsh: tr\0ue: not found\n"
            "sh: /bin/true\0x: Invalid argument\n"s);
  EXPECT_FALSE(exists("o"));
}

CLI_TEST_F(Sh, RunsWithoutNoNewPrivilegesOrFilter) {
  if (test::procStatusField(0, "NoNewPrivs") == "1")
    GTEST_SKIP() << "the test itself runs with no_new_privs";
  RunOptions o;
  o.keepFilter = true;
  RunResult r = kez({"sh", "-c", "grep -E '^(NoNewPrivs|Seccomp):' /proc/$$/status"}, shell(o));
  EXPECT_EQ(r, (RunResult{"NoNewPrivs:\t0\nSeccomp:\t0\n", "", 0}));
}

// ---- pipelines ----

CLI_TEST_F(Sh, Pipelines) {
  writeFile("in", "from in\n");
  // A program for no machine: the system refuses it, and it is no text.
  writeFile("bad",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\x01\n",
                        14),
            0755);
  checkSh({
      {{"sh", "-c",
        "printf \"b\\na\\n\" | sort; false | true; echo $?; true | false; echo $?; false && "
        "echo no; echo $?"},
       "",
       "a\nb\n1\n1\n1\n",
       "",
       0},
      {{"sh", "-c", "sh -c 'exit 3' | sh -c 'exit 4' | true; echo $?"}, "", "4\n", "", 0},
      {{"sh", "-c", "cat | cat | cat"}, "data", "data", "", 0},
      {{"sh", "-c", "echo x > fz | cat"}, "", "x\n", "", 0},
      // echo's pipe has no reader: it dies of a broken pipe, which is no
      // failure.
      {{"sh", "-c", "echo a | cat < in"}, "", "from in\n", "", 0},
      {{"sh", "-c", "echo a | cat > out; cat out"}, "", "a\n", "", 0},
      {{"sh", "-c", "echo 'a|b' \"|\" \\| | cat"}, "", "a|b | |\n", "", 0},
      // Builtin names are programs here: the shell's own state stays.
      {{"sh", "-c", "read v | cat; cd / | cat; echo \"[$v]\""},
       "x\n",
       "[]\n",
       "sh: read: not found\nsh: cd: not found\n",
       0},
      // Assignments go to the member's environment alone; the program is
      // still looked up through the shell's PATH.
      {{"sh", "-c", "A=5 sh -c \"echo [\\$A]\" | cat; echo \"[$A]\""}, "", "[5]\n[]\n", "", 0},
      {{"sh", "-c", "PATH=/nonexistent echo hi | cat"}, "", "hi\n", "", 0},
      {{"sh", "-c",
        "echo a | PATH=/nonexistent sh -c 'read l; echo $l $PATH' | A=1 A=2 sh -c 'cat; echo $A'"},
       "",
       "a /nonexistent\n2\n",
       "",
       0},
  });
  EXPECT_FALSE(exists("fz"));
}

CLI_TEST_F(Sh, PipelineFailures) {
  writeFile("in", "from in\n");
  // A program for no machine: the system refuses it, and it is no text.
  writeFile("bad",
            std::string("\x7f"
                        "ELF\x02\x01\x01\0\0\0\0\x01\n",
                        14),
            0755);
  checkSh({
      {{"sh", "-c", "mkdir m1 | ; echo $?"}, "", "2\n", "sh: invalid command\n", 0},
      {{"sh", "-c", "mkdir m2 | X=1"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "mkdir m3 | > f3"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "| mkdir m4"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "mkdir m5 | echo a &"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "mkdir m6 | cat >"}, "", "", "sh: invalid command\n", 2},
      {{"sh", "-c", "echo a | nosuch_zz"}, "", "", "sh: nosuch_zz: not found\n", 127},
      {{"sh", "-c", "nosuch_zz | mkdir m7"}, "", "", "sh: nosuch_zz: not found\n", 127},
      {{"sh", "-c", "echo a | ./bad | mkdir m8"}, "", "", "sh: ./bad: Exec format error\n", 126},
      {{"sh", "-c", "cat < nosuch | mkdir m9"},
       "",
       "",
       "sh: open nosuch: no such file or directory\n",
       1},
      {{"sh", "-c", "mkdir m10 | cat < in > nodir/f"},
       "",
       "",
       "sh: open nodir/f: no such file or directory\n",
       1},
      {{"sh", "-c", "echo a | cat < $UNSET"}, "", "", "sh: open: no such file or directory\n", 1},
      {{"sh", "-c", "echo a | cat > $UNSET"}, "", "", "sh: open: no such file or directory\n", 1},
  });
  for (std::string d : {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "f3"})
    EXPECT_FALSE(exists(d)) << d;
  // A pipeline that never started leaves no descriptor open in the shell.
  RunResult r =
      sh("ls /proc/$$/fd; echo ---; echo a | mkdir m | ; echo a | cat < nosuch | cat; "
         "nosuch_zz | cat; ls /proc/$$/fd");
  size_t cut = r.out.find("---\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(r.out.substr(0, cut), r.out.substr(cut + 4));
}

// A member whose reader has gone gets a broken pipe, also when the next
// member reads a file instead, and that is no failure: its reader chose to
// stop. Any other signal N makes the member's status 128+N, for $?, "&&"
// and "||" and the shell's own status; the rightmost failure still decides.
CLI_TEST_F(Sh, PipelineEndsAndSignals) {
  writeFile("in", "from in\n");
  checkSh({
      {{"sh", "-c", "cat /dev/zero | head -c 1 > /dev/null; echo done"}, "", "done\n", "", 0},
      {{"sh", "-c", "cat /dev/zero | cat < in"}, "", "from in\n", "", 0},
      {{"sh", "-c", "seq 1 200000 | head -n 1 && echo next"}, "", "1\nnext\n", "", 0},
      {{"sh", "-c", "yes | head -n 1; echo $?"}, "", "y\n0\n", "", 0},
      {{"sh", "-c", "yes | head -n 1 | cat || echo failed"}, "", "y\n", "", 0},
      {{"sh", "-c", "false | true; echo $?; true | false; echo $?"}, "", "1\n1\n", "", 0},
      {{"sh", "-c", "sh -c 'exit 3' | yes | head -n 1; echo $?"}, "", "y\n3\n", "", 0},
      {{"sh", "-c",
        "true | KEZ_SH_HELPER=kill $HELPER; echo $?; true | KEZ_SH_HELPER=kill $HELPER"},
       "",
       "137\n",
       "",
       137},
      {{"sh", "-c", "KEZ_SH_HELPER=kill $HELPER | true; echo $?"}, "", "137\n", "", 0},
      {{"sh", "-c", "KEZ_SH_HELPER=kill $HELPER && echo ran || echo \"failed $?\""},
       "",
       "failed 137\n",
       "",
       0},
      {{"sh", "-c", "KEZ_SH_HELPER=kill $HELPER | sh -c 'exit 2'; echo $?"}, "", "2\n", "", 0},
      {{"sh", "-c", "sh -c 'exit 2' | KEZ_SH_HELPER=kill $HELPER; echo $?"}, "", "137\n", "", 0},
  });
}

// Members, too, start with nothing but their standard descriptors and
// default signals; the pipe ends stay with the members that use them.
CLI_TEST_F(Sh, PipelineMembersStartClean) {
  writeFile("in", "");
  RunResult r =
      sh("KEZ_SH_HELPER=report $HELPER < in | cat > out; cat < in | KEZ_SH_HELPER=report $HELPER");
  EXPECT_EQ(r.err, "");
  const std::string clean = "fds: 0 1 2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  EXPECT_EQ(r.out, clean);
  EXPECT_EQ(readFile("out"), clean);
}

CLI_TEST_F(Sh, PipeThatCannotBeMade) {
  if (!test::staticBuild()) GTEST_SKIP() << "the sanitizer build's loader needs descriptors itself";
  std::vector<std::string> argv = {test::kezBinary()};
  for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
  for (std::string a : {"sh", "-c", "true | true; echo $?"}) argv.push_back(a);
  std::vector<std::string> env;
  for (const auto& [k, v] : shellEnvironment()) env.push_back(k + "=" + v);
  RunResult r = test::runFunction([&] {
    // Room for the standard descriptors alone.
    struct rlimit lim = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 125;
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    return 127;
  });
  EXPECT_EQ(r, (RunResult{"1\n", "", 0}));
}

// ---- the interactive loop on a pseudo-terminal ----

// A shell whose standard input, output and error are a pseudo-terminal
// without echo and without output or carriage-return translation, so that
// what it prints reads back as written.
class PtyShell {
 public:
  PtyShell(const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& envIn,
           const std::vector<std::string>& shArgs = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      refused_ = std::string("pseudo-terminal: ") + strerror(errno);
      return;
    }
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      refused_ = std::string("open ") + name + ": " + strerror(errno);
      return;
    }
    struct termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~(ECHO | ECHONL);
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR);
    t.c_oflag &= ~OPOST;
    tcsetattr(slave, TCSANOW, &t);
    std::vector<std::string> argv = {test::kezBinary()};
    for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
    argv.push_back("sh");
    argv.insert(argv.end(), shArgs.begin(), shArgs.end());
    auto merged = test::baseEnvironment(cwd);
    for (const auto& kv : envIn) {
      std::erase_if(merged, [&](const auto& old) { return old.first == kv.first; });
      merged.push_back(kv);
    }
    std::vector<std::string> env;
    for (const auto& [k, v] : merged) env.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
      if (chdir(cwd.c_str()) != 0) _exit(125);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(slave);
  }
  ~PtyShell() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& refused() const { return refused_; }
  pid_t pid() const { return pid_; }
  const std::string& transcript() const { return transcript_; }

  void send(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads what the shell prints until n prompts have appeared in all.
  bool waitForPrompts(size_t n) {
    while (prompts() < n) {
      if (!readSome()) return false;
    }
    return true;
  }
  // Closes the terminal and returns how the shell ended.
  int finish(const std::string& last) {
    send(last);
    while (readSome()) {
    }
    close(master_);
    master_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  size_t prompts() const {
    size_t n = 0;
    for (size_t at = 0; (at = transcript_.find("$ ", at)) != std::string::npos; at += 2) ++n;
    return n;
  }
  // False at the end of the output (the shell has gone) or after a minute.
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string refused_;
  std::string transcript_;
};

CLI_TEST_F(Sh, InteractiveLines) {
  PtyShell s(dir(), shellEnvironment());
  if (!s.refused().empty()) GTEST_SKIP() << s.refused();
  s.send("echo a\r\n   \t\necho 'x\nX=1; echo $X\n");
  ASSERT_TRUE(s.waitForPrompts(5)) << s.transcript();
  EXPECT_EQ(s.finish("false\nexit\necho never\n"), 1);
  EXPECT_EQ(s.transcript(), "$ a\n$ $ sh: unterminated quote\n$ 1\n$ $ ");
}

// "-i" is what a program asks for when it wants an interactive shell.
CLI_TEST_F(Sh, InteractiveWithDashI) {
  PtyShell s(dir(), shellEnvironment(), {"-i"});
  if (!s.refused().empty()) GTEST_SKIP() << s.refused();
  s.send("echo $0\n");
  ASSERT_TRUE(s.waitForPrompts(2)) << s.transcript();
  EXPECT_EQ(s.finish("exit 3\n"), 3);
  EXPECT_EQ(s.transcript(), "$ sh\n$ ");
}

// A line ending in "&&", "||" or "|" goes on on the next, with no prompt.
CLI_TEST_F(Sh, InteractiveContinuedLines) {
  PtyShell s(dir(), shellEnvironment());
  if (!s.refused().empty()) GTEST_SKIP() << s.refused();
  s.send("false &&\necho y\ntrue ||\n\necho n\necho a |\ntr a b\n");
  ASSERT_TRUE(s.waitForPrompts(4)) << s.transcript();
  // Input that ends there leaves the command without its right-hand side.
  EXPECT_EQ(s.finish("true &&\n\x04"), 2);
  EXPECT_EQ(s.transcript(), "$ $ $ b\n$ sh: invalid command\n");
}

CLI_TEST_F(Sh, InteractiveEndOfInput) {
  PtyShell s(dir(), shellEnvironment());
  if (!s.refused().empty()) GTEST_SKIP() << s.refused();
  s.send("sh -c 'exit 6'\n");
  ASSERT_TRUE(s.waitForPrompts(2)) << s.transcript();
  // The end of the input (Ctrl-D) ends the shell with the last status.
  EXPECT_EQ(s.finish("\x04"), 6);
  EXPECT_EQ(s.transcript(), "$ $ ");
}

// Members left running when a later one could not start are reaped before
// the next pipeline: an interactive shell piles up no zombies.
CLI_TEST_F(Sh, InteractiveShellReapsAbandonedMembers) {
  PtyShell s(dir(), shellEnvironment());
  if (!s.refused().empty()) GTEST_SKIP() << s.refused();
  auto children = [&] {
    std::vector<char> states;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      const long pid = std::atol(e->d_name);
      std::optional<test::ProcStat> st =
          pid > 0 ? test::procStat(static_cast<pid_t>(pid)) : std::optional<test::ProcStat>();
      if (st && st->ppid == s.pid()) states.push_back(st->state);
    }
    if (d != nullptr) closedir(d);
    return states;
  };
  for (size_t i = 1; i <= 200; ++i) {
    s.send("true | nosuch_zz\n");
    ASSERT_TRUE(s.waitForPrompts(i + 1)) << s.transcript();
  }
  // Once every member left over has ended, the next pipeline reaps them all.
  ASSERT_TRUE(test::waitUntil([&] {
    std::vector<char> c = children();
    return std::all_of(c.begin(), c.end(), [](char st) { return st == 'Z'; });
  }));
  s.send(":\n");
  ASSERT_TRUE(s.waitForPrompts(202));
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(s.finish("exit\n"), 0);
}

}  // namespace
}  // namespace kez
