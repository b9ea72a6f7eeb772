// mv: renames on one file system, and moves across file systems by a copy
// and the removal of what the copy carried, also while others change the
// source.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fileutils/cross_device_fixture.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;
using test::shellRun;
using test::waitUntil;

class MvTest : public CliTest {};

CLI_TEST_F(MvTest, NothingToDo) {
  writeFile("a", "A");
  writeFile("b", "B");
  ASSERT_EQ(link(path("a").c_str(), path("h").c_str()), 0);
  checkCases({
      {{"mv", "a", "a"}, "", "", "", 0},
      {{"mv", "-v", "a", "h"}, "", "", "", 0},
      {{"mv", "-n", "a", "b"}, "", "", "", 0},
      {{"mv", "-fvn", "a", "b"}, "", "", "", 0},
      {{"mv", "-i", "a", "b"}, "n\n", "", "mv: overwrite 'b'? ", 0},
  });
  EXPECT_EQ(readFile("a"), "A");
  EXPECT_EQ(readFile("b"), "B");
  EXPECT_EQ(readFile("h"), "A");
}

CLI_TEST_F(MvTest, RenamesAndReplaces) {
  writeFile("a", "A");
  writeFile("b", "B");
  RunResult r = kez({"mv", "-v", "a", "c"});
  EXPECT_EQ(r.out, "'a' -> 'c'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(readFile("c"), "A");
  // No question when the destination is missing; a yes replaces.
  r = kez({"mv", "-i", "c", "d"});
  EXPECT_EQ(r.err, "");
  r = kez({"mv", "-i", "d", "b"}, {.in = "y\n"});
  EXPECT_EQ(r.err, "mv: overwrite 'b'? ");
  EXPECT_EQ(readFile("b"), "A");
  r = kez({"mv", "-i", "b", "b2"}, {.in = ""});
  EXPECT_EQ(r.status, 0);

  // A file onto an empty directory: only with -f.
  writeFile("f", "F");
  makeDir("t/f");
  r = kez({"mv", "f", "t"});
  EXPECT_EQ(r.err, "mv: cannot move 'f' to 't/f': Is a directory\n");
  EXPECT_EQ(r.status, 1);
  r = kez({"mv", "-f", "f", "t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("t/f"), "F");

  // Several sources, the failing one reported.
  writeFile("x", "X");
  makeDir("y");
  r = kez({"mv", "x", "missing", "y", "t"});
  EXPECT_EQ(r.err, "mv: cannot stat 'missing': No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("t/x"), "X");
  EXPECT_TRUE(S_ISDIR(info("t/y").st_mode));
  EXPECT_EQ(kez({"mv", "t", "t/y"}).err, "mv: cannot move 't' to 't/y/t': Invalid argument\n");
}

CLI_TEST_F(MvTest, VerboseWriteError) {
  writeFile("b", "a");
  RunOptions o;
  o.stdoutFile = "/dev/full";
  RunResult r = kez({"mv", "-v", "b", "c"}, o);
  EXPECT_EQ(r.err, "mv: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile("c"), "a");
}

CLI_TEST_F(CrossDeviceTest, MovesWholeTrees) {
  makeDir("t/sub");
  writeFile("t/sub/file", "data\n");
  ASSERT_EQ(chmod(path("t/sub/file").c_str(), 0750), 0);
  setTimes("t/sub/file", 1000000000, 1, 1100000000, 222333444);
  ASSERT_EQ(symlink("sub/file", path("t/link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("t/fifo").c_str(), 0600), 0);
  ASSERT_EQ(chmod(path("t/fifo").c_str(), 0620), 0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  setTimes("t", 5, 0, 6, 0);
  RunResult r = kez({"mv", "-v", "t", "pipe", other_});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "'t' -> '" + other_ + "/t'\n'pipe' -> '" + other_ + "/pipe'\n");
  EXPECT_FALSE(exists("t"));
  EXPECT_FALSE(exists("pipe"));
  const std::string t = other_ + "/t";
  struct stat st = info(t + "/sub/file");
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222333444);
  EXPECT_EQ(linkText(t + "/link"), "sub/file");
  EXPECT_TRUE(S_ISFIFO(info(t + "/fifo").st_mode));
  EXPECT_EQ(info(t + "/fifo").st_mode & 0777, 0620u);
  EXPECT_TRUE(S_ISFIFO(info(other_ + "/pipe").st_mode));
  EXPECT_EQ(info(t).st_mtim.tv_sec, 6);
}

// A move across file systems that leaves something out keeps its whole
// source: the socket is named and still only there, and nothing beside it is
// removed.
CLI_TEST_F(CrossDeviceTest, KeepsWhatWasNotCopied) {
  struct Row {
    std::string operand, socket;  // what is moved; where its socket is
    std::string sourceAfter;      // holds() of the operand afterwards
  };
  const Row rows[] = {
      {"sock", "sock", "other"},
      {"src", "src/sock", "dir[a,sock,sub]"},
      {"deep", "deep/sub/sock", "dir[a,sub]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operand);
    if (row.operand != row.socket) {
      makeDir(row.operand + "/sub");
      writeFile(row.operand + "/a", "A");
      writeFile(row.operand + "/sub/b", "B");
    }
    makeSocket(row.socket);
    RunResult r = kez({"mv", row.operand, other_});
    EXPECT_EQ(r, (RunResult{"", "mv: omitting socket '" + row.socket + "'\n", 1})) << r;
    EXPECT_TRUE(S_ISSOCK(info(row.socket).st_mode));
    EXPECT_EQ(holds(path(row.operand)), row.sourceAfter);
    if (row.operand != row.socket) {
      EXPECT_EQ(readFile(row.operand + "/a"), "A");
      EXPECT_EQ(readFile(row.operand + "/sub/b"), "B");
      // The copy stays whole but for the socket.
      EXPECT_EQ(contentOf(other_ + "/" + row.operand + "/sub/b"), "B");
    }
    EXPECT_FALSE(exists(other_ + "/" + row.socket));
  }
}

// Across file systems a move replaces what a rename on one file system
// replaces, and refuses what it refuses, with the same words and status and
// with -f the same second try: every row is run with the destination on this
// file system and on another, reached through the same path (T is a link to
// either), and both must end as the row says.
CLI_TEST_F(CrossDeviceTest, ReplacesAsARenameWould) {
  enum Kind { kFile, kEmptyDir, kFullDir };
  struct Row {
    Kind src, dst;
    bool force;
    std::string err;  // after "mv: cannot move 's' to 'T/r/s': "
    std::string srcAfter, dstAfter;
  };
  const std::vector<Row> rows = {
      {kFile, kFile, false, "", "-", "file:S"},
      {kFile, kFile, true, "", "-", "file:S"},
      {kFile, kEmptyDir, false, "Is a directory", "file:S", "dir[]"},
      {kFile, kEmptyDir, true, "", "-", "file:S"},
      {kFile, kFullDir, false, "Is a directory", "file:S", "dir[x]"},
      {kFile, kFullDir, true, "Is a directory", "file:S", "dir[x]"},
      {kFullDir, kFile, false, "Not a directory", "dir[in]", "file:keep"},
      {kFullDir, kFile, true, "", "-", "dir[in]"},
      {kFullDir, kEmptyDir, false, "", "-", "dir[in]"},
      {kFullDir, kEmptyDir, true, "", "-", "dir[in]"},
      {kFullDir, kFullDir, false, "Directory not empty", "dir[in]", "dir[x]"},
      {kFullDir, kFullDir, true, "Directory not empty", "dir[in]", "dir[x]"},
  };
  const std::string kinds[] = {"file", "empty directory", "directory with entries"};
  makeDir("same");
  for (const Row& row : rows) {
    RunResult results[2];
    for (int across = 0; across < 2; ++across) {
      SCOPED_TRACE(::testing::Message()
                   << kinds[row.src] << " onto " << kinds[row.dst] << (row.force ? " with -f" : "")
                   << (across ? ", across file systems" : ", on one file system"));
      const std::string base = across ? other_ : path("same");
      std::filesystem::remove_all(path("s"));
      std::filesystem::remove_all(base + "/r");
      std::filesystem::remove(path("T"));
      ASSERT_EQ(symlink(base.c_str(), path("T").c_str()), 0);
      ASSERT_EQ(mkdir((base + "/r").c_str(), 0755), 0);
      if (row.src == kFile) {
        writeFile("s", "S");
      } else {
        makeDir("s");
        writeFile("s/in", "in");
      }
      const std::string d = base + "/r/s";
      if (row.dst == kFile) {
        put(d, "keep");
      } else {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        if (row.dst == kFullDir) put(d + "/x", "x");
      }
      std::vector<std::string> args = {"mv"};
      if (row.force) args.push_back("-f");
      args.insert(args.end(), {"s", "T/r"});
      RunResult r = kez(args);
      RunResult want{"", row.err.empty() ? "" : "mv: cannot move 's' to 'T/r/s': " + row.err + "\n",
                     row.err.empty() ? 0 : 1};
      EXPECT_EQ(r, want) << r;
      EXPECT_EQ(holds(path("s")), row.srcAfter);
      EXPECT_EQ(holds(d), row.dstAfter);
      results[across] = r;
    }
    EXPECT_EQ(results[0], results[1]);
  }
  // -n keeps an existing destination here too.
  const std::string dst = other_ + "/dst";
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  writeFile("g", "G");
  std::string g = dst + "/g";
  ASSERT_EQ(symlink("elsewhere", g.c_str()), 0);
  EXPECT_EQ(kez({"mv", "-n", "g", dst}).status, 0);
  EXPECT_EQ(readFile("g"), "G");
  EXPECT_EQ(linkText(g), "elsewhere");
}

// The removal after a move across file systems takes away only what the
// copy carried. Each run below disturbs the source while it is moved (tmpfs,
// to the test's file system) and then looks at both places: every file that
// was in the tree, or came in, is in one of them, and the status is 0 only
// when the source went whole. A notice names each entry that stayed.
class MoveRaceTest : public CrossDeviceTest {
 protected:
  void SetUp() override {
    CrossDeviceTest::SetUp();
    if (IsSkipped()) return;
    counter_ = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counter_, MAP_FAILED);
    new (counter_) std::atomic<long>(0);
  }
  void TearDown() override {
    stopHelper();
    if (counter_ != nullptr && counter_ != MAP_FAILED) munmap(counter_, sizeof(std::atomic<long>));
    CrossDeviceTest::TearDown();
  }

  // Starts fn in a child that only makes system calls (its paths are made
  // before), after it has counted once on counter_.
  void startHelper(const std::function<void()>& fn) {
    counter_->store(0);
    helper_ = fork();
    ASSERT_GE(helper_, 0);
    if (helper_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) fn();
    }
    ASSERT_TRUE(waitUntil([&] { return counter_->load() > 0; })) << "the helper never ran";
  }
  void stopHelper() {
    if (helper_ <= 0) return;
    kill(helper_, SIGKILL);
    int ignored;
    waitpid(helper_, &ignored, 0);
    helper_ = -1;
  }

  // Every regular file's content under root, counted.
  static std::map<std::string, int> contents(const std::string& root) {
    std::map<std::string, int> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      ++found[contentOf(it->path())];
    }
    return found;
  }

  // Each line of err names an entry under prefix: one that stayed in the
  // source as the removal found it (or under the name it was set aside
  // with, when its own was taken meanwhile), one the copy left out as changed (the
  // source then stays whole), or one that went between the copy's listing
  // and its look (which ends the copy; the source stays whole).
  static void expectOnlyNotices(const std::string& err, const std::string& prefix) {
    size_t at = 0;
    while (at < err.size()) {
      size_t end = err.find('\n', at);
      ASSERT_NE(end, std::string::npos) << err;
      std::string line = err.substr(at, end - at);
      bool named = line.starts_with("mv: '" + prefix) ||
                   line.starts_with("mv: cannot stat '" + prefix) ||
                   line.starts_with("mv: cannot open '" + prefix);
      bool known =
          line.ends_with("' appeared while being moved; not removed") ||
          line.ends_with("' changed while being moved; not removed") ||
          line.ends_with("' changed while being copied; not copied") ||
          line.find("' changed while being moved; kept as '" + prefix) != std::string::npos ||
          line.ends_with(": No such file or directory");
      EXPECT_TRUE(named && known) << line;
      at = end + 1;
    }
  }

  // prefix followed by i.
  static std::string numbered(std::string_view prefix, int i) {
    std::string s(prefix);
    s += std::to_string(i);
    return s;
  }

  // Makes count files named PREFIX<i> holding PREFIX<i> in dir.
  void makeFiles(const std::string& dir, const std::string& prefix, int count) {
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    for (int i = 0; i < count; ++i) put(dir + "/" + numbered(prefix, i), numbered(prefix, i));
  }

  // The status of a child that could not be traced.
  static constexpr int kTraceRefused = 126;

  // Starts argv[0]... (the kez binary) with env in cwd, standard error to
  // errFile, traced by this process: it stops before its first instruction.
  static pid_t startTraced(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd,
                           const std::string& errFile) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string& binary = test::kezBinary();
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kTraceRefused);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDWR);
    if (err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0)
      _exit(127);
    execve(binary.c_str(), args.data(), envp.data());
    _exit(127);
  }

  // Runs the traced process pid from one system call to the next until
  // hold(number, arguments, result) is true at the end of one; it stays
  // stopped there. False when it ended first (*status says how).
  static bool runTraced(pid_t pid, int* status,
                        const std::function<bool(uint64_t, const uint64_t*, int64_t)>& hold) {
    int pass = 0;  // a signal to hand on
    uint64_t nr = 0, args[6] = {};
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) != 0) return false;
      pass = 0;
      if (waitpid(pid, status, 0) != pid || !WIFSTOPPED(*status)) return false;
      if (WSTOPSIG(*status) != (SIGTRAP | 0x80)) {
        pass = WSTOPSIG(*status);
        continue;
      }
      struct __ptrace_syscall_info info {};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) return false;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        nr = info.entry.nr;
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), args);
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && hold(nr, args, info.exit.rval)) {
        return true;
      }
    }
  }

  std::atomic<long>* counter_ = nullptr;
  pid_t helper_ = -1;
};

// The case as first seen: a file written into a directory being moved,
// once the move has started writing the destination, stays and fails the
// move. The move is held (stopped) while the file is written, so the file
// comes in between its copy and its removal on every run.
CLI_TEST_F(MoveRaceTest, AFileWrittenDuringTheMoveStays) {
  const std::string dst = path("dst");
  makeDir("dst");
  for (int run = 0, late = 0; run < 3; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    std::filesystem::remove_all(other_ + "/src");
    std::filesystem::remove_all(dst + "/proj");
    makeFiles(other_ + "/src/proj/a", "a", 2000);
    makeFiles(other_ + "/src/proj/z", "z", 2000);
    RunOptions o;
    o.cwd = other_;
    std::string refused;
    pid_t pid = test::startProgram(
        "/bin/sh",
        {"sh", "-c",
         "exec " + test::kezCommand() + " mv src/proj " + dst + "/proj 2>" + path("err")},
        withDefaults(o), &refused);
    ASSERT_GT(pid, 0) << refused;
    bool started = waitUntil([&] { return access((dst + "/proj/a").c_str(), F_OK) == 0; });
    kill(pid, SIGSTOP);
    ASSERT_TRUE(started) << "the move never began writing";
    ASSERT_TRUE(waitUntil([&] {
      std::string state = test::procStatusField(pid, "State");
      return state.empty() || state[0] == 'T' || state[0] == 'Z';
    }));
    // Written only while the source is still there: a move finished before
    // it could be held proves nothing, and the run is made again.
    bool written = exists(other_ + "/src/proj");
    if (written) put(other_ + "/src/proj/new.txt", "new");
    kill(pid, SIGCONT);
    int status = waitExit(pid);
    if (!written) {
      ASSERT_LT(++late, 20) << "every move ended before it could be held";
      --run;
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile("err"), "mv: 'src/proj/new.txt' appeared while being moved; not removed\n");
    EXPECT_EQ(holds(other_ + "/src/proj"), "dir[new.txt]");
    EXPECT_EQ(readFile("dst/proj/a/a1999"), "a1999");
    EXPECT_EQ(readFile("dst/proj/z/z1999"), "z1999");
    EXPECT_EQ(contents(dst + "/proj").size(), 4000u);
  }
}

// Another process saves a file in the tree over and over (a temporary file
// renamed over it) while the tree is moved: its last save is never lost.
CLI_TEST_F(MoveRaceTest, FilesSavedDuringTheMoveAreNeverLost) {
  const std::string dst = path("dst");
  makeDir("dst");
  const std::string src = other_ + "/src/proj";
  const std::string doc = src + "/doc.txt", temp = src + "/.doc.txt.tmp";
  int kept = 0;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    std::filesystem::remove_all(other_ + "/src");
    std::filesystem::remove_all(dst + "/proj");
    makeFiles(src, "f", 2000);
    put(doc, "save 0");
    startHelper([&] {
      long n = counter_->load() + 1;
      char text[32];
      int len = snprintf(text, sizeof text, "save %ld", n);
      int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return;
      bool whole = write(fd, text, len) == len;
      close(fd);
      if (whole && rename(temp.c_str(), doc.c_str()) == 0) counter_->store(n);
    });
    RunOptions o;
    o.cwd = other_;
    RunResult r = kez({"mv", "src/proj", dst + "/proj"}, o);
    stopHelper();
    const long last = counter_->load();
    expectOnlyNotices(r.err, "src/proj/");
    EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r;
    if (r.status == 0) {
      EXPECT_FALSE(exists(src));
    } else {
      ++kept;
    }
    // The last save, or a later one the helper had no time to count.
    long newest = -1;
    for (const std::string& place : {doc, dst + "/proj/doc.txt"}) {
      if (!exists(place)) continue;
      long n = -1;
      std::string text = contentOf(place);
      ASSERT_EQ(sscanf(text.c_str(), "save %ld", &n), 1) << text;
      newest = std::max(newest, n);
    }
    EXPECT_GE(newest, last);
    std::map<std::string, int> found = contents(dst + "/proj");
    for (const auto& [text, n] : contents(src)) found[text] += n;
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(found.count(numbered("f", i))) << i;
  }
  std::cout << kept << " of 10 moves kept part of their source\n";
}

// Another process exchanges files of the tree with files beside it
// (RENAME_EXCHANGE) while the tree is moved: none is in neither place.
CLI_TEST_F(MoveRaceTest, FilesSwappedDuringTheMoveAreNeverLost) {
  constexpr int kSwapped = 64;
  const std::string dst = path("dst");
  makeDir("dst");
  const std::string src = other_ + "/src";
  std::vector<std::string> inside, beside;
  for (int i = 0; i < kSwapped; ++i) {
    inside.push_back(src + numbered("/t/s", i));
    beside.push_back(src + numbered("/o", i));
  }
  int kept = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst + "/t");
    makeFiles(src + "/t", "f", 500);
    for (int i = 0; i < kSwapped; ++i) {
      put(inside[i], numbered("s", i));
      put(beside[i], numbered("o", i));
    }
    if (run == 0 &&
        renameat2(AT_FDCWD, inside[0].c_str(), AT_FDCWD, beside[0].c_str(), RENAME_EXCHANGE) != 0)
      GTEST_SKIP() << "the file system cannot exchange names: " << strerror(errno);
    startHelper([&] {
      for (int i = 0; i < kSwapped; ++i)
        renameat2(AT_FDCWD, inside[i].c_str(), AT_FDCWD, beside[i].c_str(), RENAME_EXCHANGE);
      counter_->fetch_add(1);
    });
    RunOptions o;
    o.cwd = other_;
    RunResult r = kez({"mv", "src/t", dst + "/t"}, o);
    stopHelper();
    expectOnlyNotices(r.err, "src/t/");
    EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r;
    if (r.status == 0) {
      EXPECT_FALSE(exists(src + "/t"));
    } else {
      ++kept;
    }
    std::map<std::string, int> found = contents(dst + "/t");
    for (const auto& [text, n] : contents(src)) found[text] += n;
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(found.count(numbered("f", i))) << i;
    for (int i = 0; i < kSwapped; ++i) {
      EXPECT_TRUE(found.count(numbered("s", i))) << "s" << i << " is in neither place";
      EXPECT_TRUE(found.count(numbered("o", i))) << "o" << i << " is in neither place";
    }
  }
  std::cout << kept << " of 20 moves kept part of their source\n";
}

// A move told to end while it takes a file of its source away. This process
// traces the move and holds it at one step of that file's removal: right
// after the rename aside, right after the look there, or after the rename
// aside with the file changed meanwhile, so that it goes back. There the
// move gets an ending signal and is let go. It ends by that signal, but only
// once the file is gone or back under its own name: nothing stays under a
// name aside, and every file is in one of the two places.
CLI_TEST_F(MoveRaceTest, AMoveEndedWhileItRemovesLeavesNothingAside) {
  enum Hold { kAfterRenameAside, kAfterLookAside, kChangedAside };
  struct Row {
    Hold hold;
    int sig;
  };
  const std::vector<Row> rows = {
      {kAfterRenameAside, SIGTERM},
      {kAfterLookAside, SIGINT},
      {kChangedAside, SIGHUP},
      {kAfterRenameAside, SIGQUIT},
  };
  const char* const holdNames[] = {"after the rename aside", "after the look aside",
                                   "changed after the rename aside"};
  constexpr int kFiles = 8;
  const std::string src = other_ + "/src", dst = path("dst");
  std::vector<std::string> argv = {"kez"};
  for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
  argv.insert(argv.end(), {"mv", "src/t", dst + "/t"});
  std::vector<std::string> env;
  for (const auto& [k, v] : test::baseEnvironment(dir())) env.push_back(k + "=" + v);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << holdNames[row.hold] << ", " << strsignal(row.sig));
    std::filesystem::remove_all(src);
    std::filesystem::remove_all(dst);
    makeDir("dst");
    makeFiles(src + "/t", "f", kFiles);
    pid_t pid = startTraced(argv, env, other_, path("err"));
    ASSERT_GT(pid, 0);
    // Ended and reaped however the row ends.
    std::unique_ptr<pid_t, void (*)(pid_t*)> reap(&pid, [](pid_t* p) {
      if (*p <= 0) return;
      kill(*p, SIGKILL);
      waitpid(*p, nullptr, 0);
    });
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFSTOPPED(status)) {
      pid = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kTraceRefused)
        GTEST_SKIP() << "the kernel refuses to let this process trace its child";
      FAIL() << "the move could not start: " << status;
    }
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0)
        << strerror(errno);
    bool aside = false;
    bool held = runTraced(pid, &status, [&](uint64_t nr, const uint64_t* args, int64_t rval) {
      if (nr == SYS_renameat2 && args[4] == RENAME_NOREPLACE && rval == 0 && !aside) {
        aside = true;
        return row.hold != kAfterLookAside;
      }
      return aside && nr == SYS_newfstatat;
    });
    ASSERT_TRUE(held) << "the move ended before the hold (" << status << "): " << readFile("err");
    // The file held, found by its name aside.
    std::string asideName, file;
    for (const auto& e : std::filesystem::directory_iterator(src + "/t")) {
      std::string name = e.path().filename();
      if (name.starts_with(".kez-mv-")) asideName = e.path();
    }
    ASSERT_FALSE(asideName.empty());
    file = contentOf(asideName);
    if (row.hold == kChangedAside) {
      std::ofstream(asideName, std::ios::app) << "+";
    }
    ASSERT_EQ(kill(pid, row.sig), 0);
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, 0), 0) << strerror(errno);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << status;
    for (const std::string& root : {src, dst}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kez-mv-")) << e.path();
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = numbered("f", i);
      const std::string before = src + "/t/" + name, after = dst + "/t/" + name;
      if (name == file) {
        // The file held is gone from the source, or back there as changed.
        EXPECT_EQ(holds(before), row.hold == kChangedAside ? "file:" + name + "+" : "-");
        EXPECT_EQ(holds(after), "file:" + name);
      } else {
        EXPECT_TRUE(holds(before) == "file:" + name || holds(after) == "file:" + name) << name;
      }
    }
  }
}

// Names of one file in the tree: removing one moves the change time of the
// others on, which is no change of what was copied.
CLI_TEST_F(CrossDeviceTest, MovesHardLinkedFilesWhole) {
  makeDir("t/sub");
  writeFile("t/a", "A");
  ASSERT_EQ(link(path("t/a").c_str(), path("t/b").c_str()), 0);
  ASSERT_EQ(link(path("t/a").c_str(), path("t/sub/c").c_str()), 0);
  RunResult r = kez({"mv", "t", other_});
  EXPECT_EQ(r, (RunResult{"", "", 0})) << r;
  EXPECT_FALSE(exists("t"));
  EXPECT_EQ(holds(other_ + "/t"), "dir[a,b,sub]");
  EXPECT_EQ(contentOf(other_ + "/t/sub/c"), "A");
}

// As the first process of a container mv's names aside start with
// ".kez-mv-1-", as do the names a move ended by a signal leaves: such an
// entry of a source is moved like any other, and so is one that takes the
// first name this move would set a file aside under.
NAMESPACE_TEST_F(CrossDeviceTest, AsProcessOneMovesEntriesNamedLikeItsOwnAside) {
  makeDir("t/sub");
  writeFile("t/.kez-mv-1-1", "left by a move ended earlier");
  writeFile("t/a", "A");
  writeFile("t/sub/.kez-mv-1-7", "x");
  std::vector<std::string> argv = {"kez"};
  for (const std::string& g : test::harnessGlobalOptions()) argv.push_back(g);
  argv.insert(argv.end(), {"mv", "t", other_});
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string& binary = test::kezBinary();
  std::optional<RunResult> r = test::inNamespaces(
      CLONE_NEWPID | CLONE_NEWNS,
      [&]() -> int {
        if (getpid() != 1) {
          fprintf(stderr, "not process 1 but %d", static_cast<int>(getpid()));
          return 99;
        }
        fflush(nullptr);
        execv(binary.c_str(), args.data());
        perror("exec");
        return 127;
      },
      withDefaults({}));
  if (!r) return;
  EXPECT_EQ(*r, (RunResult{"", "", 0})) << *r;
  EXPECT_FALSE(exists("t"));
  EXPECT_EQ(holds(other_ + "/t"), "dir[.kez-mv-1-1,a,sub]");
  EXPECT_EQ(contentOf(other_ + "/t/.kez-mv-1-1"), "left by a move ended earlier");
  EXPECT_EQ(holds(other_ + "/t/sub"), "dir[.kez-mv-1-7]");
}

}  // namespace
}  // namespace kez
