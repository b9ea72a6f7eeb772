#include "fileutils/tree_walk.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "fileutils/dir_read.h"
#include "fileutils/dir_stack.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;

char typeLetter(unsigned char t) {
  switch (t) {
    case DT_DIR: return 'd';
    case DT_REG: return 'f';
    case DT_LNK: return 'l';
    case DT_UNKNOWN: return '?';
    default: return 'o';
  }
}

const char* stepName(WalkStep s) {
  switch (s) {
    case WalkStep::kStat: return "stat";
    case WalkStep::kOpen: return "open";
    case WalkStep::kRead: return "read";
    case WalkStep::kReturn: return "return";
  }
  return "?";
}

// Writes every call as one line; hooks change what it answers.
class Recorder : public TreeVisitor {
 public:
  std::vector<std::string> log;
  bool enterAll = false;  // ask to enter every entry, not only directories
  std::function<WalkAction(const WalkEntry&)> onVisit;
  std::function<WalkAction(const WalkEntry&, std::vector<DirEntryInfo>*)> onEntered;
  std::function<WalkAction(const WalkEntry&)> onLeft;
  std::function<WalkAction(const WalkEntry&, const Error&, WalkStep)> onFailed;

  WalkAction visit(const WalkEntry& e) override {
    std::string line = "visit " + std::string(e.path) + " " + typeLetter(e.type);
    if (e.st) line += " st";
    log.push_back(line);
    if (onVisit) {
      WalkAction a = onVisit(e);
      if (a != WalkAction::kContinue) return a;
    }
    bool dir = e.type == DT_DIR || e.type == DT_UNKNOWN;
    return dir || enterAll ? WalkAction::kEnter : WalkAction::kContinue;
  }
  WalkAction entered(const WalkEntry& e, std::vector<DirEntryInfo>* entries) override {
    log.push_back("enter " + std::string(e.path) +
                  (entries ? " " + std::to_string(entries->size()) : std::string()));
    return onEntered ? onEntered(e, entries) : WalkAction::kContinue;
  }
  WalkAction left(const WalkEntry& e) override {
    log.push_back("left " + std::string(e.path) + (e.lost ? " lost" : ""));
    return onLeft ? onLeft(e) : WalkAction::kContinue;
  }
  WalkAction failed(const WalkEntry& e, const Error& err, WalkStep step) override {
    log.push_back("fail " + std::string(e.path) + " " + stepName(step) + ": " + err.str());
    return onFailed ? onFailed(e, err, step) : WalkAction::kContinue;
  }
  std::string text() const {
    std::string s;
    for (const std::string& l : log) s += l + "\n";
    return s;
  }
};

// Runs f in a child process and returns what it returned; for limits and
// identities the test process must keep.
std::string inChild(const std::function<std::string()>& f) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string out = f();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(3);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild failed";
  return out;
}

// The bytes the program has allocated, or -1 where the allocator does not
// tell (the sanitizers' own).
long heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return -1;
#else
  return static_cast<long>(mallinfo2().uordblks);
#endif
}

size_t openDescriptors() {
  size_t n = 0;
  int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto list = readDirEntriesAt(fd, "/proc/self/fd", false);
  n = list.value.size();
  close(fd);
  return n - 1;  // not the one that read them
}

class TreeWalkTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    work_ = open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(work_, 0);
  }
  void TearDown() override {
    close(work_);
    CliTest::TearDown();
  }
  // t holds a, b/c and the link l to b; lt is a link to t.
  void makeTree() {
    makeDir("t/b");
    writeFile("t/a", "");
    writeFile("t/b/c", "");
    ASSERT_EQ(symlink("b", path("t/l").c_str()), 0);
    ASSERT_EQ(symlink("t", path("lt").c_str()), 0);
  }
  // A chain of depth directories named d under t, a file f in each.
  std::string makeChain(int depth, int filesPerLevel = 1) {
    std::string rel = "t";
    makeDir(rel);
    for (int i = 0; i < depth; ++i) {
      for (int k = 0; k < filesPerLevel; ++k)
        writeFile(rel + (filesPerLevel == 1 ? "/f" : "/f" + std::to_string(k)), "");
      rel += "/d";
      makeDir(rel);
    }
    return rel;
  }
  std::string walkLog(Recorder& r, const WalkOptions& o, const std::string& root,
                      WalkEnd want = WalkEnd::kDone) {
    TreeWalk w(r, o);
    WalkEnd end = w.walk(work_, root, root);
    EXPECT_EQ(static_cast<int>(end), static_cast<int>(want)) << root;
    return r.text();
  }
  int work_ = -1;
};

constexpr WalkOptions kTypes{WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kType};

CLI_TEST_F(TreeWalkTest, OrderTypesStatsAndLinkPolicies) {
  makeTree();
  const std::string tree =
      "enter t 3\nvisit t/a f\nvisit t/b d\nenter t/b 1\nvisit t/b/c f\nleft t/b\n"
      "visit t/l l\nleft t\n";
  struct Row {
    const char* name;
    WalkOptions o;
    std::string root;
    std::string log;
  } rows[] = {
      {"types from the read", kTypes, "t", "visit t d st\n" + tree},
      {"full stat",
       {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kFull},
       "t",
       "visit t d st\nenter t 3\nvisit t/a f st\nvisit t/b d st\nenter t/b 1\n"
       "visit t/b/c f st\nleft t/b\nvisit t/l l st\nleft t\n"},
      {"no stat at all",
       {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kNone},
       "t",
       "visit t ?\n" + tree},
      {"operand shown as given, entries cleaned", kTypes, "./t//",
       "visit ./t// d st\nenter ./t// 3\nvisit t/a f\nvisit t/b d\nenter t/b 1\n"
       "visit t/b/c f\nleft t/b\nvisit t/l l\nleft ./t//\n"},
      {"operand link not followed", kTypes, "lt", "visit lt l st\n"},
      {"operand link followed",
       {WalkLinks::kOperands, WalkOrder::kSorted, WalkStat::kType},
       "lt",
       "visit lt d st\nenter lt 3\nvisit lt/a f\nvisit lt/b d\nenter lt/b 1\n"
       "visit lt/b/c f\nleft lt/b\nvisit lt/l l\nleft lt\n"},
      {"missing operand", kTypes, "nope",
       "fail nope stat: lstat nope: no such file or directory\n"},
      {"missing followed operand",
       {WalkLinks::kOperands, WalkOrder::kSorted, WalkStat::kType},
       "nope",
       "fail nope stat: stat nope: no such file or directory\n"},
  };
  for (const Row& row : rows) {
    Recorder r;
    EXPECT_EQ(walkLog(r, row.o, row.root), row.log) << row.name;
  }
  // A link is never entered below the operand, even when asked.
  Recorder r;
  r.enterAll = true;
  std::string log = walkLog(r, kTypes, "t");
  EXPECT_NE(log.find("fail t/l open: open t/l: not a directory\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fail t/a open: open t/a: not a directory\n"), std::string::npos) << log;
}

CLI_TEST_F(TreeWalkTest, VisitorSteersTheWalk) {
  makeTree();
  struct Row {
    const char* name;
    std::function<void(Recorder&)> setup;
    std::string log;
    WalkEnd end = WalkEnd::kDone;
  } rows[] = {
      {"entries reordered and cut",
       [](Recorder& r) {
         r.onEntered = [](const WalkEntry& e, std::vector<DirEntryInfo>* list) {
           if (e.depth == 0) {
             std::reverse(list->begin(), list->end());
             list->pop_back();  // a
           }
           return WalkAction::kContinue;
         };
       },
       "visit t d st\nenter t 3\nvisit t/l l\nvisit t/b d\nenter t/b 1\nvisit t/b/c f\n"
       "left t/b\nleft t\n"},
      {"entries skipped",
       [](Recorder& r) {
         r.onEntered = [](const WalkEntry& e, std::vector<DirEntryInfo>*) {
           return e.depth == 1 ? WalkAction::kSkip : WalkAction::kContinue;
         };
       },
       "visit t d st\nenter t 3\nvisit t/a f\nvisit t/b d\nenter t/b 1\nleft t/b\n"
       "visit t/l l\nleft t\n"},
      {"stopped in a visit",
       [](Recorder& r) {
         r.onVisit = [](const WalkEntry& e) {
           return e.path == "t/b/c" ? WalkAction::kStop : WalkAction::kContinue;
         };
       },
       "visit t d st\nenter t 3\nvisit t/a f\nvisit t/b d\nenter t/b 1\nvisit t/b/c f\n",
       WalkEnd::kStopped},
      {"stopped on leaving",
       [](Recorder& r) { r.onLeft = [](const WalkEntry&) { return WalkAction::kStop; }; },
       "visit t d st\nenter t 3\nvisit t/a f\nvisit t/b d\nenter t/b 1\nvisit t/b/c f\n"
       "left t/b\n",
       WalkEnd::kStopped},
  };
  for (const Row& row : rows) {
    Recorder r;
    row.setup(r);
    EXPECT_EQ(walkLog(r, kTypes, "t", row.end), row.log) << row.name;
  }
}

// A directory of the tree becomes a link to a directory outside after the
// walk read its parent: nothing outside is visited, whether the walker looks
// at the entry again or trusts the type it read.
// What a walk examined may have been swapped before it is opened: only the
// same regular file opens, and a FIFO does not block the open.
CLI_TEST_F(TreeWalkTest, OpenExaminedFileRefusesSwaps) {
  writeFile("f", "x");
  writeFile("g", "y");
  ASSERT_EQ(symlink("f", path("l").c_str()), 0);
  ASSERT_EQ(mkfifo(path("p").c_str(), 0600), 0);
  struct stat f;
  ASSERT_EQ(lstat(path("f").c_str(), &f), 0);
  const struct {
    const char* name;
    const struct stat* examined;
    std::string want;
  } rows[] = {
      {"f", &f, "open"},
      {"f", nullptr, "open"},
      {"g", &f, "changed"},
      {"g", nullptr, "open"},
      {"l", nullptr, "changed"},
      {"p", nullptr, "changed"},
      {"missing", nullptr, "open m: no such file or directory"},
  };
  for (const auto& r : rows) {
    ExaminedFile got = openExaminedFile(work_, r.name, "m", r.examined);
    std::string text = got.err ? got.err.str() : got.changed ? "changed" : "open";
    EXPECT_EQ(text, r.want) << r.name;
    EXPECT_EQ(got.fd.get() >= 0, r.want == "open") << r.name;
  }
}

CLI_TEST_F(TreeWalkTest, LinkSwappedInIsNotFollowed) {
  makeTree();
  makeDir("outside/secret");
  for (WalkStat stat : {WalkStat::kType, WalkStat::kFull}) {
    for (WalkOrder order : {WalkOrder::kSorted, WalkOrder::kDirectory}) {
      std::string away = path("away" + std::to_string(static_cast<int>(stat)) +
                              std::to_string(static_cast<int>(order)));
      Recorder r;
      bool swapped = false;
      r.onEntered = [&](const WalkEntry& e, std::vector<DirEntryInfo>*) {
        if (e.depth == 0 && !swapped) {
          swapped = rename(path("t/b").c_str(), away.c_str()) == 0 &&
                    symlink(path("outside").c_str(), path("t/b").c_str()) == 0;
        }
        return WalkAction::kContinue;
      };
      std::string log = walkLog(r, {WalkLinks::kNever, order, stat}, "t");
      EXPECT_TRUE(swapped);
      EXPECT_EQ(log.find("secret"), std::string::npos) << log;
      EXPECT_EQ(log.find("enter t/b"), std::string::npos) << log;
      // Put the directory back for the next round.
      ASSERT_EQ(unlink(path("t/b").c_str()), 0);
      ASSERT_EQ(rename(away.c_str(), path("t/b").c_str()), 0);
    }
  }
}

CLI_TEST_F(TreeWalkTest, DeepTreeWithFewDescriptors) {
  const int kDepth = 40;
  makeChain(kDepth);
  std::string out = inChild([&]() -> std::string {
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
    size_t base = openDescriptors();
    Recorder r;
    size_t most = 0;
    r.onVisit = [&](const WalkEntry&) {
      most = std::max(most, openDescriptors() - base);
      return WalkAction::kContinue;
    };
    TreeWalk w(r, kTypes);
    std::ostringstream s;
    s << "limit " << w.openLimit() << "\n";
    s << "end " << static_cast<int>(w.walk(work_, "t", "t")) << "\n";
    s << "most " << most << "\n";
    s << "after " << openDescriptors() - base << "\n";
    // Post-order: each directory is left right after its own f.
    std::string prev;
    int pairs = 0;
    for (const std::string& l : r.log) {
      if (l.rfind("left ", 0) == 0 && prev == "visit " + l.substr(5) + "/f f") ++pairs;
      prev = l;
    }
    s << "pairs " << pairs << "\n";
    s << "lines " << r.log.size() << "\n";
    return s.str();
  });
  // 24 descriptors: 16 kept for the caller, half of the rest for the walk.
  // Each level: visit and enter of the directory, visit of f, left.
  EXPECT_EQ(out, "limit 4\nend 0\nmost 4\nafter 0\npairs " + std::to_string(kDepth) + "\nlines " +
                     std::to_string(1 + 2 + kDepth * 4) + "\n");
}

// The process has fewer descriptors left than the walk would keep open: it
// gives up ancestors and still walks the whole tree.
CLI_TEST_F(TreeWalkTest, OutOfDescriptorsGivesUpAncestors) {
  const int kDepth = 12;
  makeChain(kDepth);
  std::string out = inChild([&]() -> std::string {
    struct rlimit rl = {40, 40};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
    std::vector<int> held;
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    for (int i = 0; i < 3; ++i) {
      close(held.back());
      held.pop_back();
    }
    Recorder r;
    TreeWalk w(r, kTypes);
    WalkEnd end = w.walk(work_, "t", "t");
    for (int fd : held) close(fd);
    std::ostringstream s;
    s << "limit " << w.openLimit() << " end " << static_cast<int>(end) << " lines " << r.log.size();
    return s.str();
  });
  EXPECT_EQ(out, "limit 12 end 0 lines " + std::to_string(3 + kDepth * 4));
}

// A directory that is open while its closed parent is moved out from under
// it: the walk finishes what it holds, then cannot get back and gives up the
// operand instead of going on in the wrong place.
CLI_TEST_F(TreeWalkTest, DirectoryMovedWhileItsParentIsClosed) {
  std::string deepest = makeChain(20);
  std::string rel15 = "t";
  for (int i = 0; i < 15; ++i) rel15 += "/d";
  std::string rel14 = rel15.substr(0, rel15.size() - 2);
  std::string out = inChild([&]() -> std::string {
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
    for (WalkOrder order : {WalkOrder::kSorted, WalkOrder::kDirectory}) {
      Recorder r;
      bool done = false;
      r.onVisit = [&](const WalkEntry& e) {
        if (!done && e.path == deepest) {
          done = rename(path(rel15).c_str(), path("elsewhere").c_str()) == 0;
        }
        return WalkAction::kContinue;
      };
      TreeWalk w(r, {WalkLinks::kNever, order, WalkStat::kType});
      if (w.walk(work_, "t", "t") != WalkEnd::kLost) return "not lost:\n" + r.text();
      std::string want = "left " + rel15 + " lost\nfail " + rel14 +
                         " return: directory moved during the walk: " + rel14 + "\n";
      std::string log = r.text();
      if (log.size() < want.size() || log.substr(log.size() - want.size()) != want)
        return "wrong end:\n" + log;
      if (rename(path("elsewhere").c_str(), path(rel15).c_str()) != 0) return "no way back";
    }
    return "ok";
  });
  EXPECT_EQ(out, "ok");
}

// Directory order reads in batches, so a directory in the middle of its
// parent's batch leaves the rest of that batch to be read later, from memory
// or, once the parent was closed, from its position in the directory.
CLI_TEST_F(TreeWalkTest, DirectoryOrderVisitsEachEntryOnce) {
  makeChain(12, 40);
  std::string out = inChild([&]() -> std::string {
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
    Recorder r;
    int repeats = 0;
    r.onLeft = [&](const WalkEntry& e) {
      if (e.depth == 0 && repeats++ == 0 && lseek(e.fd, 0, SEEK_SET) == 0)
        return WalkAction::kRepeat;
      return WalkAction::kContinue;
    };
    TreeWalk w(r, {WalkLinks::kNever, WalkOrder::kDirectory, WalkStat::kNone});
    if (w.walk(work_, "t", "t") != WalkEnd::kDone) return "not done";
    std::map<std::string, int> visits;
    std::set<std::string> leftDirs;
    for (const std::string& l : r.log) {
      if (l.rfind("visit ", 0) == 0) {
        std::string p = l.substr(6, l.size() - 8);
        // Nothing is visited below a directory already left in this pass.
        for (const std::string& d : leftDirs)
          if (p.rfind(d + "/", 0) == 0) return "after leaving: " + l;
        ++visits[p];
      } else if (l == "left t") {
        leftDirs.clear();  // the second pass starts
      } else if (l.rfind("left ", 0) == 0) {
        leftDirs.insert(l.substr(5));
      } else if (l.rfind("fail ", 0) == 0) {
        return l;
      }
    }
    // The operand once, everything in it twice (the repeat).
    std::ostringstream s;
    s << visits.size() << " " << visits["t"];
    for (auto& [p, n] : visits)
      if (p != "t" && n != 2) s << " " << p << "=" << n;
    return s.str();
  });
  EXPECT_EQ(out, std::to_string(1 + 12 * 41) + " 1");
}

// A sorted walk deeper than its open directories: under WalkClosed::kReread a
// closed level gives up its entries and reads its directory again on the way
// back, resuming after the name it was in. Visits are those of kKeep, every
// entry once; a name added meanwhile after that point is found; and the
// memory held at the bottom does not grow with the entries of the levels
// above.
CLI_TEST_F(TreeWalkTest, ClosedLevelsAreReadAgain) {
  const int kDepth = 30, kFiles = 40;
  std::string rel = "t";
  makeDir(rel);
  for (int i = 0; i < kDepth; ++i) {
    writeFile(rel + "/c", "");  // before the directory d in name order
    for (int k = 0; k < kFiles; ++k) writeFile(rel + "/f" + std::to_string(100 + k), "");
    rel += "/d";
    makeDir(rel);
  }
  std::string bottom = rel;
  std::string out = inChild([&]() -> std::string {
    struct rlimit rl = {24, 24};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
    std::vector<std::string> logs[2];
    long held[2] = {0, 0};
    for (WalkClosed closed : {WalkClosed::kKeep, WalkClosed::kReread}) {
      int i = closed == WalkClosed::kKeep ? 0 : 1;
      Recorder r;
      r.onVisit = [&](const WalkEntry& e) {
        if (e.path == bottom) {
          held[i] += heapInUse();
          // After the entry the walk is in (t/d): only a directory read
          // again finds it.
          if (i == 1) writeFile("t/g", "");
        }
        return WalkAction::kContinue;
      };
      TreeWalk w(r, {WalkLinks::kNever, WalkOrder::kSorted, WalkStat::kType, closed});
      held[i] = -heapInUse();
      if (w.walk(work_, "t", "t") != WalkEnd::kDone) return "not done";
      logs[i] = r.log;
    }
    long gs = std::count(logs[1].begin(), logs[1].end(), "visit t/g f");
    std::erase(logs[1], "visit t/g f");
    if (logs[0] != logs[1]) return "logs differ";
    std::map<std::string, int> visits;
    for (const std::string& l : logs[0])
      if (l.rfind("visit ", 0) == 0) ++visits[l];
    std::ostringstream s;
    s << visits.size() << " g " << gs;
    for (auto& [l, n] : visits)
      if (n != 1) s << " " << l << "=" << n;
    // kKeep holds the names left in 26 closed levels: over 26 * 40 * 20 bytes.
    if (heapInUse() >= 0 && held[0] - held[1] < 26 * kFiles * 20)
      s << " held " << held[0] << " " << held[1];
    return s.str();
  });
  EXPECT_EQ(out, std::to_string(1 + kDepth * (2 + kFiles)) + " g 1");
}

// Every applet that walks reaches any depth and path length (here deeper
// than the directories a walk keeps open, the paths longer than the kernel
// takes whole), and prints whole paths.
CLI_TEST_F(TreeWalkTest, EveryWalkReachesAnyDepth) {
  const int kDepth = 1100;
  makeDir("deep");
  std::string deepest = "deep";
  {
    int fd = open(path("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdirat(fd, "dddd", 0755), 0);
      int next = openat(fd, "dddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0);
      close(fd);
      fd = next;
      deepest += "/dddd";
    }
    int f = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "needle\n", 7), 7);
    close(f);
    close(fd);
  }
  ASSERT_GT(deepest.size(), 4096u);
  const std::string leaf = deepest + "/leaf";
  auto tail = [](const std::string& out, size_t n) {
    return out.size() <= n ? out : out.substr(out.size() - n);
  };
  test::RunResult r = kez({"find", "deep", "-name", "leaf"});
  EXPECT_EQ(r.out, leaf + "\n");
  EXPECT_EQ(r.err, "");
  r = kez({"grep", "-r", "needle", "deep"});
  EXPECT_EQ(r.out, leaf + ":needle\n");
  EXPECT_EQ(r.err, "");
  r = kez({"ls", "-R", "deep"});
  EXPECT_EQ(tail(r.out, deepest.size() + 8), "\n" + deepest + ":\nleaf\n");
  EXPECT_EQ(r.err, "");
  r = kez({"tree", "deep"});
  const std::string report =
      "\u2514\u2500\u2500 leaf\n\n" + std::to_string(kDepth) + " directories, 1 file\n";
  EXPECT_EQ(tail(r.out, report.size()), report);
  EXPECT_EQ(r.status, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"du", "-s", "deep"}, {"chmod", "-R", "700", "deep"}, {"cp", "-r", "deep", "copy"}}) {
    r = kez(args);
    EXPECT_EQ(r.err, "") << test::Case{args};
    EXPECT_EQ(r.status, 0) << test::Case{args};
  }
  r = kez({"find", "copy", "-type", "f"});
  EXPECT_EQ(r.out, "copy" + leaf.substr(4) + "\n");
  r = kez({"rm", "-r", "deep", "copy"});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists("deep"));
  EXPECT_FALSE(exists("copy"));
}

// As an unprivileged user: a directory it cannot open is reported; when the
// visitor can fix it (its own directory), a retry walks it.
CLI_TEST_F(TreeWalkTest, UnreadableDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  makeDir("t/mine/x");
  makeDir("t/theirs/y");
  for (const char* p : {"t", "t/mine", "t/mine/x"})
    ASSERT_EQ(lchown(path(p).c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path("t/mine").c_str(), 0), 0);
  ASSERT_EQ(chmod(path("t/theirs").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir() + "/..").c_str(), 0755), 0);
  std::string out = inChild([&]() -> std::string {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return "setuid";
    Recorder r;
    r.onFailed = [](const WalkEntry& e, const Error& err, WalkStep step) {
      if (step == WalkStep::kOpen && err.code() == EACCES && !e.retried &&
          fchmodat(e.dirfd, e.name, 0700, 0) == 0)
        return WalkAction::kRetry;
      return WalkAction::kContinue;
    };
    TreeWalk w(r, kTypes);
    (void)w.walk(work_, "t", "t");
    return r.text();
  });
  EXPECT_EQ(out,
            "visit t d st\nenter t 2\n"
            "visit t/mine d\nfail t/mine open: open t/mine: permission denied\n"
            "enter t/mine 1\nvisit t/mine/x d\nenter t/mine/x 0\nleft t/mine/x\nleft t/mine\n"
            "visit t/theirs d\nfail t/theirs open: open t/theirs: permission denied\n"
            "left t\n");
}

CLI_TEST_F(TreeWalkTest, ReadDirEntries) {
  makeDir("big");
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("entry-with-a-name-long-enough-to-fill-batches-" + std::to_string(i));
    writeFile("big/" + names.back(), "");
  }
  makeDir("big/sub");
  names.push_back("sub");
  std::sort(names.begin(), names.end());
  int fd = open(path("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (bool sorted : {true, false}) {
    auto r = readDirEntriesAt(fd, "big", sorted);
    ASSERT_TRUE(r.ok()) << r.err.str();
    std::vector<std::string> got;
    for (const DirEntryInfo& e : r.value) {
      got.push_back(e.name);
      EXPECT_EQ(e.type, e.name == "sub" ? DT_DIR : DT_REG) << e.name;
    }
    if (!sorted) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);
  }
  close(fd);
  // Byte order: upper case, punctuation, lower case, then UTF-8.
  makeDir("order");
  for (const char* n : {"b", "B", "a", "\xc3\xa9", "_", ".hidden"})
    writeFile(std::string("order/") + n, "");
  fd = open(path("order").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto order = readDirEntriesAt(fd, "order");
  std::vector<std::string> got;
  for (const DirEntryInfo& e : order.value) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{".hidden", "B", "_", "a", "b", "\xc3\xa9"}));
  close(fd);
  writeFile("plain", "");
  fd = open(path("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readDirEntriesAt(fd, "plain").err.str(), "readdirent plain: not a directory");
  close(fd);
  // A record claiming no length ends the batch instead of looping.
  char batch[32] = {};
  size_t pos = 0;
  DirRecord rec;
  EXPECT_FALSE(nextDirRecord(batch, sizeof batch, &pos, &rec));
  EXPECT_EQ(pos, sizeof batch);
}

TEST(OpenDirLimit, FollowsTheDescriptorLimit) {
  std::string out = inChild([]() -> std::string {
    std::ostringstream s;
    for (rlim_t n : {rlim_t{1024}, rlim_t{64}, rlim_t{18}, rlim_t{10}}) {
      struct rlimit rl = {n, n};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
      s << openDirLimit() << " ";
    }
    return s.str();
  });
  EXPECT_EQ(out, "256 24 1 1 ");
}

}  // namespace
}  // namespace kez
