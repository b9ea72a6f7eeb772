/*
 * Runs DataCopier directly on real descriptors and checks both the returned CopyResult and the
 * bytes that arrive. The fixture gives each test its own temporary directory, where "in" and "out"
 * are the names used and removed. The inputs go from regular files read at an offset, through a
 * /proc file and a pipe, to outputs that refuse the data.
 */
#include "fileutils/copy_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace kez {
namespace {

class DataCopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X's, so the template must be a modifiable string; an
    // empty TMPDIR counts as unset.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kez-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that creates another name must add it here.
    for (const char* n : {"/in", "/out"}) unlink((dir_ + n).c_str());
    rmdir(dir_.c_str());
  }
  int openOut(int extra = 0) {
    return open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra, 0644);
  }
  std::string readOut() {
    std::string s;
    int fd = open((dir_ + "/out").c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  }
  std::string dir_;
};

TEST_F(DataCopierTest, RegularFilesFromTheirOffsets) {
  std::string data;
  // Running digits past two blocks force several rounds and a partial last one, and make a lost or
  // misplaced block show.
  for (int i = 0; data.size() < 2 * DataCopier::kBlockSize + 100; ++i) data += std::to_string(i);
  int w = open((dir_ + "/in").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(w);
  DataCopier c;
  // Plain, then into a file opened for appending (no in-kernel copy there),
  // both from an input offset that is not 0.
  for (int extra : {0, O_APPEND}) {
    int in = open((dir_ + "/in").c_str(), O_RDONLY);
    ASSERT_EQ(lseek(in, 7, SEEK_SET), 7);
    int out = openOut(extra);
    CopyResult r = c.copy(in, out, "in", "out");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.bytes, data.size() - 7);
    close(in);
    close(out);
    EXPECT_EQ(readOut(), data.substr(7)) << extra;
  }
}

TEST_F(DataCopierTest, FilesWithoutSizeAndPipes) {
  DataCopier c;
  // /proc files claim to be empty regular files.
  int in = open("/proc/self/status", O_RDONLY);
  ASSERT_GE(in, 0);
  int out = openOut();
  EXPECT_FALSE(c.copy(in, out, "status", "out").err);
  close(in);
  close(out);
  EXPECT_NE(readOut().find("Name:"), std::string::npos);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data(300000, 'x');
  // The 300000 bytes exceed a default Linux pipe's capacity, so writing them before the copy
  // starts reading would block.
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(p[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The copy sees the end of its input only once the write end is closed.
    close(p[1]);
  });
  out = openOut();
  EXPECT_FALSE(c.copy(p[0], out, "pipe", "out").err);
  writer.join();
  close(p[0]);
  close(out);
  EXPECT_EQ(readOut(), data);
}

TEST_F(DataCopierTest, ReportsFailures) {
  DataCopier c;
  // This input never ends, so the copy returns only because the output fails.
  int in = open("/dev/zero", O_RDONLY);
  int out = open("/dev/full", O_WRONLY);
  if (out < 0) GTEST_SKIP() << "no /dev/full";
  CopyResult r = c.copy(in, out, "/dev/zero", "/dev/full");
  EXPECT_EQ(errText(r.err), "No space left on device");
  EXPECT_TRUE(r.writeFailed);
  close(out);
  // Creates the file, so that the read-only open below succeeds and the write is what fails.
  close(openOut());
  out = open((dir_ + "/out").c_str(), O_RDONLY);
  r = c.copy(in, out, "/dev/zero", "out");
  EXPECT_EQ(errText(r.err), "Bad file descriptor");
  close(in);
  close(out);
}

}  // namespace
}  // namespace kez
