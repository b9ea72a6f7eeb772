// Files that change while an archiver or a compressor reads them: the
// archive keeps the size its header announced, and the change is named.
#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_applets.h"
#include "archive/archive_io.h"
#include "frame/temp_file.h"
#include "tests/cli.h"
#include "tests/open_hold.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// A file as announced (before) against what reading it gives: the bytes
// handed on are always exactly the announced size, cut or made up with
// zeros, and the change is what the file did.
TEST(AnnouncedFile, CutOrMadeUp) {
  char tmpl[] = "/tmp/kez-announced-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  // Crosses the copy's piece of 128 KiB, with and without a remainder.
  const size_t kPiece = 128 * 1024;
  struct Row {
    size_t actual;    // bytes in the file
    off_t announced;  // the size before says
    bool otherMtime;  // before's modification time differs
    FileChange change;
  };
  const Row rows[] = {
      {10, 10, false, FileChange::kNone},
      {0, 0, false, FileChange::kNone},
      {kPiece, kPiece, false, FileChange::kNone},
      {kPiece * 2 + 7, kPiece * 2 + 7, false, FileChange::kNone},
      {11, 10, false, FileChange::kGrew},
      {kPiece + 1, kPiece, false, FileChange::kGrew},
      {1, 0, false, FileChange::kGrew},
      {9, 10, false, FileChange::kShrank},
      {0, 10, false, FileChange::kShrank},
      {kPiece, kPiece * 2 + 3, false, FileChange::kShrank},
      {10, 10, true, FileChange::kChanged},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.actual) + " announced " + std::to_string(r.announced));
    std::string content(r.actual, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    before.st_size = r.announced;
    if (r.otherMtime) before.st_mtim.tv_sec -= 100;
    std::string got;
    FileChange change = FileChange::kNone;
    Error e = copyAnnouncedFile(
        fd, "f", before,
        [&](std::string_view d) {
          got.append(d);
          return Error();
        },
        &change);
    EXPECT_EQ(e.str(), "");
    EXPECT_EQ(change, r.change);
    std::string want = content.substr(0, static_cast<size_t>(r.announced));
    want.resize(static_cast<size_t>(r.announced), '\0');
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  close(fd);
}

class ChangingInput : public test::CliTest {};

using test::RunOptions;
using test::RunResult;

enum Change { kUnchanged, kGrow, kShrink, kOverwrite };

// tar -c, cpio -o and gzip of a file of 1,000 bytes that another writer
// changes at the first read: the archivers name the file and what it did,
// keep its member at its announced size, go on with the next file (g) and
// end the archive soundly, then end 1; gzip names it, writes no output and
// keeps it. Each run is held at its first read of the file (fanotify),
// where the change is made.
CLI_TEST_F(ChangingInput, NamedAndAnnouncedSizeKept) {
  struct Row {
    std::string applet;
    Change change;
    std::string err;
    int status;
  };
  const Row rows[] = {
      {"tar", kUnchanged, "", 0},
      {"tar", kGrow, "tar: file grew while archiving: f\n", 1},
      {"tar", kShrink, "tar: file shrank while archiving: f\n", 1},
      {"tar", kOverwrite, "tar: file changed while archiving: f\n", 1},
      {"cpio", kUnchanged, "", 0},
      {"cpio", kGrow, "cpio: file grew while archiving: f\n", 1},
      {"cpio", kShrink, "cpio: file shrank while archiving: f\n", 1},
      {"cpio", kOverwrite, "cpio: file changed while archiving: f\n", 1},
      {"gzip", kUnchanged, "", 0},
      {"gzip", kGrow, "gzip: f: input grew while being compressed\n", 1},
      {"gzip", kShrink, "gzip: f: input shrank while being compressed\n", 1},
      {"gzip", kOverwrite, "gzip: f: input changed while being compressed\n", 1},
  };
  std::string original;
  for (int i = 0; i < 1000; ++i) original.push_back(static_cast<char>('0' + i % 10));
  int n = 0;
  for (const Row& r : rows) {
    const std::string sub = "r" + std::to_string(n++);
    SCOPED_TRACE(sub + " " + r.applet + " " + std::to_string(r.change));
    makeDir(sub);
    makeDir(sub + "/out");
    writeFile(sub + "/f", original);
    writeFile(sub + "/g", "next\n");
    // Long ago, so that an overwrite shows in the time whatever the
    // clock's grain.
    setMtime(sub + "/f", 1000000);
    int fd = open(path(sub + "/f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    test::OpenHold hold;
    std::string refused =
        hold.start({path(sub + "/f")}, FAN_ACCESS_PERM, [fd, change = r.change](int seen, pid_t) {
          if (seen != 1) return;
          if (change == kGrow) {
            EXPECT_EQ(pwrite(fd, "more", 4, 1000), 4);
          } else if (change == kShrink) {
            EXPECT_EQ(ftruncate(fd, 400), 0);
          } else if (change == kOverwrite) {
            EXPECT_EQ(pwrite(fd, std::string(1000, 'X').data(), 1000, 0), 1000);
          }
        });
    if (!refused.empty()) {
      close(fd);
      GTEST_SKIP() << "read permission events refused: " << refused;
    }
    RunOptions o;
    o.cwd = path(sub);
    RunResult got;
    if (r.applet == "tar") got = kez({"tar", "-cf", "a.tar", "f", "g"}, o);
    if (r.applet == "cpio") {
      o.in = "f\ng\n";
      got = kez({"cpio", "-o", "-F", "a.cpio"}, o);
    }
    if (r.applet == "gzip") got = kez({"gzip", "f"}, o);
    EXPECT_GE(hold.stop(), 1) << "reads of f held";
    close(fd);
    EXPECT_EQ(got.err, r.err);
    EXPECT_EQ(got.status, r.status);

    // What the member holds: the file at its announced size, as read.
    std::string member = r.change == kOverwrite ? std::string(1000, 'X') : original;
    if (r.change == kShrink) member = original.substr(0, 400) + std::string(600, '\0');
    RunOptions x;
    x.cwd = path(sub + "/out");
    if (r.applet == "tar") {
      RunResult ex = kez({"tar", "-xf", "../a.tar"}, x);
      EXPECT_EQ(ex.err, "");
      EXPECT_EQ(ex.status, 0);
      EXPECT_TRUE(readFile(sub + "/out/f") == member);
      EXPECT_EQ(readFile(sub + "/out/g"), "next\n");
    }
    if (r.applet == "cpio") {
      RunResult ex = kez({"cpio", "-i", "-F", "../a.cpio"}, x);
      EXPECT_EQ(ex.err, "");
      EXPECT_EQ(ex.status, 0);
      EXPECT_TRUE(readFile(sub + "/out/f") == member);
      EXPECT_EQ(readFile(sub + "/out/g"), "next\n");
    }
    if (r.applet == "gzip") {
      EXPECT_EQ(exists(sub + "/f.gz"), r.status == 0);
      EXPECT_EQ(exists(sub + "/f"), r.status != 0);
    }
    // No temporary file is left.
    if (DIR* d = opendir(path(sub).c_str())) {
      while (dirent* e = readdir(d)) EXPECT_FALSE(isTempName(e->d_name)) << e->d_name;
      closedir(d);
    }
  }
}

// tar -c and cpio -o give the same bytes whether empty files are read or
// taken as whole with their headers (forceEmptyFileReads).
CLI_TEST_F(ChangingInput, EmptyFilesBothWaysAgree) {
  makeDir("t/e");
  for (const char* name : {"t/a", "t/e/b", "t/e/c", "t/z"}) writeFile(name, "");
  writeFile("t/data", "some data\n");
  writeFile("t/e/more", std::string(5000, 'm'));
  for (const char* name : {"t", "t/a", "t/e", "t/e/b", "t/e/c", "t/z", "t/data", "t/e/more"})
    setMtime(name, 1600000000);
  const std::string list = "t\nt/a\nt/data\nt/e\nt/e/b\nt/e/c\nt/e/more\nt/z\n";
  for (const char* applet : {"tar", "cpio"}) {
    SCOPED_TRACE(applet);
    RunResult ways[2];
    for (bool forced : {false, true}) {
      RunOptions o = withDefaults({});
      if (std::string(applet) == "cpio") o.in = list;
      ways[forced] = test::runFunction(
          [&] {
            forceEmptyFileReads(forced);
            if (std::string(applet) == "tar") return cmdTar({"-cf", "-", "t"});
            return cmdCpio({"-o"});
          },
          o);
    }
    EXPECT_EQ(ways[0].status, 0) << ways[0];
    EXPECT_EQ(ways[0].err, "");
    EXPECT_GT(ways[0].out.size(), 0u);
    EXPECT_TRUE(ways[0] == ways[1]);
  }
}

// A regular file its user may not read is refused, empty or not, whether
// empty files are read or not: tar -c and cpio -o end 1 at it, naming the
// refused open. Run as another user, since root reads every file.
CLI_TEST_F(ChangingInput, UnreadableFilesRefusedEmptyOrNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  writeFile("empty", "", 0);
  writeFile("data", "secret\n", 0);
  writeFile("g", "next\n");
  struct Row {
    std::string applet;
    std::string file;
  };
  const Row rows[] = {{"tar", "empty"}, {"tar", "data"}, {"cpio", "empty"}, {"cpio", "data"}};
  for (const Row& r : rows) {
    for (bool forced : {false, true}) {
      SCOPED_TRACE(r.applet + " " + r.file + (forced ? " read" : " taken whole"));
      RunOptions o = withDefaults({});
      o.asNobody = true;
      if (r.applet == "cpio") o.in = r.file + "\ng\n";
      RunResult got = test::runFunction(
          [&] {
            forceEmptyFileReads(forced);
            if (r.applet == "tar") return cmdTar({"-cf", "-", r.file, "g"});
            return cmdCpio({"-o"});
          },
          o);
      ASSERT_EQ(got.refused, "");
      EXPECT_EQ(got.err, r.applet + ": open " + r.file + ": permission denied\n");
      EXPECT_EQ(got.status, 1);
    }
  }
}

}  // namespace
}  // namespace kez
