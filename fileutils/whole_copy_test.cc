// Copies by cp, cat and mv from file systems that serve fewer bytes than asked or whose files
// change while they are read: every byte a read can get arrives, and a move
// takes its source away only when the copy carried all of it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/fault_fs.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::FaultFsOptions;
using test::RunResult;

std::string bytesOf(size_t n, unsigned seed) {
  std::string s;
  s.reserve(n);
  for (unsigned x = seed; s.size() < n; x = x * 1103515245 + 12345)
    s.push_back(static_cast<char>(x >> 16));
  return s;
}

// What growing appends: 'a' + offset % 26.
std::string grown(std::string s, size_t to) {
  while (s.size() < to) s.push_back(static_cast<char>('a' + s.size() % 26));
  return s;
}

class WholeCopy : public test::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    makeDir("back/t/sub");
    makeDir("mnt");
    makeDir("dst");
    big_ = bytesOf(1000000, 1);
    writeFile("back/big", big_);
    for (int i = 0; i < 3; ++i) {
      tree_.push_back(bytesOf(300000 + i, 10 + i));
      writeFile("back/t/" + std::string(i == 2 ? "sub/" : "") + "f" + std::to_string(i), tree_[i]);
    }
  }

  FaultFsOptions options() const {
    FaultFsOptions o;
    o.backing = path("back");
    o.mountPoint = path("mnt");
    return o;
  }

  // The tree's file i as it is under root.
  std::string treeFile(const std::string& root, int i) const {
    return readFile(root + "/" + (i == 2 ? "sub/" : "") + "f" + std::to_string(i));
  }

  std::string big_;
  std::vector<std::string> tree_;
};

// One run of kez inside the file system's namespace. In args, M stands for
// the mount point; standard output goes to dst/out when toFile.
struct WholeCase {
  const char* what;
  std::function<void(FaultFsOptions&)> set;
  std::vector<std::string> args;
  bool toFile;
  std::string err;  // M for the mount point
  int status;
  std::function<void()> check;  // after the run, outside
};

std::string replaceM(std::string s, const std::string& m) {
  for (size_t at = 0; (at = s.find("M/", at)) != std::string::npos; at += m.size())
    s.replace(at, 1, m);
  return s;
}

NAMESPACE_TEST_F(WholeCopy, ShortReadsAndChangingFiles) {
  const std::string m = path("mnt");
  auto shortReads = [](FaultFsOptions& o) { o.shortReads = 3000; };
  const std::string bigGrown = grown(big_, 1500000);
  // A hole, big_, and a hole to the end.
  const std::string holes = std::string(1 << 20, '\0') + big_ + std::string(952576, '\0');
  auto writeHoles = [&] {
    int fd = ::open(path("back/holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, big_.data(), big_.size(), 1 << 20), static_cast<ssize_t>(big_.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(holes.size())), 0);
    ::close(fd);
  };
  const WholeCase cases[] = {
      {"cp, short reads",
       shortReads,
       {"cp", "M/big", "dst/big"},
       false,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/big"), big_); }},
      {"cp -a of a tree, short reads",
       shortReads,
       {"cp", "-a", "M/t", "dst/t"},
       false,
       "",
       0,
       [&] {
         for (int i = 0; i < 3; ++i) EXPECT_EQ(treeFile("dst/t", i), tree_[i]) << i;
       }},
      {"cat, short reads",
       shortReads,
       {"cat", "M/big"},
       true,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/out"), big_); }},
      {"mv across file systems, short reads",
       shortReads,
       {"mv", "M/big", "dst/big"},
       false,
       "",
       0,
       [&] {
         EXPECT_EQ(readFile("dst/big"), big_);
         EXPECT_FALSE(exists("back/big"));
       }},
      {"mv of a tree across file systems, short reads",
       shortReads,
       {"mv", "M/t", "dst/t"},
       false,
       "",
       0,
       [&] {
         for (int i = 0; i < 3; ++i) EXPECT_EQ(treeFile("dst/t", i), tree_[i]) << i;
         EXPECT_FALSE(exists("back/t"));
       }},
      {"cp, a file that grows while it is read",
       [](FaultFsOptions& o) {
         o.resizes.push_back({"big", 500000, 1500000});
       },
       {"cp", "M/big", "dst/big"},
       false,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/big"), bigGrown); }},
      {"cat, a file that grows while it is read",
       [](FaultFsOptions& o) {
         o.resizes.push_back({"big", 500000, 1500000});
       },
       {"cat", "M/big"},
       true,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/out"), bigGrown); }},
      {"cp, a file that grows while short reads serve it",
       [](FaultFsOptions& o) {
         o.shortReads = 70000;
         o.resizes.push_back({"big", 500000, 1500000});
       },
       {"cp", "M/big", "dst/big"},
       false,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/big"), bigGrown); }},
      // Cut below what was copied already: what arrived is more than the
      // file holds, so the source stays.
      {"mv of a file that shrinks while it is read",
       [](FaultFsOptions& o) {
         o.shortReads = 100000;
         o.resizes.push_back({"big", 600000, 300000});
       },
       {"mv", "M/big", "dst/big"},
       false,
       "mv: 'M/big' changed while being moved; not removed\n",
       1,
       [&] { EXPECT_EQ(readFile("back/big"), big_.substr(0, 300000)); }},
      // A file system that serves less than the size it reports: the copy
      // carried fewer bytes than the file holds, so the source stays whole
      // (what was copied stays too, as after any failed copy).
      {"mv of a file whose reads end before its size",
       [](FaultFsOptions& o) {
         o.earlyEnds.push_back({"big", 400000});
       },
       {"mv", "M/big", "dst/big"},
       false,
       "mv: 'M/big' changed while being moved; not removed\n",
       1,
       [&] {
         EXPECT_EQ(readFile("back/big"), big_);
         EXPECT_EQ(readFile("dst/big"), big_.substr(0, 400000));
       }},
      {"cp of a file whose reads end before its size",
       [](FaultFsOptions& o) {
         o.earlyEnds.push_back({"big", 400000});
       },
       {"cp", "M/big", "dst/big"},
       false,
       "",
       0,
       [&] { EXPECT_EQ(readFile("dst/big"), big_.substr(0, 400000)); }},
      // A file with holes is copied by its data, which the file system
      // here cannot tell from its holes: what it serves is what arrives,
      // and a change shows as it does for any file.
      {"cp of a file with holes that grows while it is read",
       [](FaultFsOptions& o) {
         o.resizes.push_back({"holes", 1500000, 3500000});
       },
       {"cp", "M/holes", "dst/holes"},
       false,
       "",
       0,
       [&] { EXPECT_TRUE(readFile("dst/holes") == grown(holes, 3500000)); }},
      {"mv of a file with holes that shrinks while it is read",
       [](FaultFsOptions& o) {
         o.shortReads = 100000;
         o.resizes.push_back({"holes", 1600000, 1200000});
       },
       {"mv", "M/holes", "dst/holes"},
       false,
       "mv: 'M/holes' changed while being moved; not removed\n",
       1,
       [&] { EXPECT_TRUE(readFile("back/holes") == holes.substr(0, 1200000)); }},
      {"mv of a file with holes",
       [](FaultFsOptions&) {},
       {"mv", "M/holes", "dst/holes"},
       false,
       "",
       0,
       [&] {
         EXPECT_TRUE(readFile("dst/holes") == holes);
         EXPECT_FALSE(exists("back/holes"));
       }},
  };
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system(("rm -rf " + path("dst") + "/* " + path("back") + "/*").c_str()), 0);
    writeFile("back/big", big_);
    writeHoles();
    makeDir("back/t/sub");
    for (int i = 0; i < 3; ++i)
      writeFile("back/t/" + std::string(i == 2 ? "sub/" : "") + "f" + std::to_string(i), tree_[i]);
    FaultFsOptions o = options();
    c.set(o);
    std::vector<std::string> argv = {"kez"};
    for (const std::string& a : c.args) argv.push_back(replaceM(a, m));
    test::RunOptions inner = withDefaults({});
    if (c.toFile) inner.stdoutFile = path("dst/out");
    std::optional<RunResult> r = test::withFaultFs(o, [&]() -> int {
      RunResult k = test::runProgram(test::kezBinary(), argv, inner);
      fputs(k.out.c_str(), stdout);
      fputs(k.err.c_str(), stderr);
      return k.status;
    });
    if (!r) return;
    EXPECT_EQ(*r, (RunResult{"", replaceM(c.err, m), c.status})) << *r;
    c.check();
  }
}

}  // namespace
}  // namespace kez
