#include "fileutils/stream_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class StreamCopy : public test::CliTest {
 protected:
  int openAt(const std::string& rel, int flags) {
    int fd = ::open(path(rel).c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << rel;
    return fd;
  }
  std::string content() {
    std::string s;
    for (int i = 0; s.size() < 700000; ++i) s += std::to_string(i) + ' ';
    return s;
  }
};

// Each copy runs twice, in the kernel and with the buffered loop forced,
// and both must give the same bytes.
class StreamCopyPaths : public StreamCopy, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    StreamCopy::SetUp();
    forceStreamCopyPlain(GetParam());
  }
  void TearDown() override {
    forceStreamCopyPlain(false);
    StreamCopy::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(KernelAndPlain, StreamCopyPaths, ::testing::Bool());

CLI_TEST_P(StreamCopyPaths, FilesFromTheirOffsetsAndAppending) {
  const std::string data = content();
  writeFile("in", data);
  writeFile("out", "head:");
  for (int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE(flags);
    int in = openAt("in", O_RDONLY);
    int out = openAt("out", flags);
    ASSERT_EQ(lseek(in, 10, SEEK_SET), 10);
    ASSERT_EQ(lseek(out, 5, SEEK_SET), 5);
    CopyResult r = streamCopy(in, out, "in", "out");
    EXPECT_FALSE(r.err) << r.err.str();
    EXPECT_EQ(r.bytes, data.size() - 10);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(data.size()));
    close(in);
    close(out);
    EXPECT_EQ(readFile("out"), (flags & O_APPEND) ? "head:" + data.substr(10) + data.substr(10)
                                                  : "head:" + data.substr(10));
  }
}

CLI_TEST_P(StreamCopyPaths, ThroughPipesAndPseudoFiles) {
  const std::string data = content();
  writeFile("in", data);
  // File into a pipe, then the pipe into a file.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  int in = openAt("in", O_RDONLY);
  std::thread writer([&] {
    CopyResult r = streamCopy(in, p[1], "in", "pipe");
    EXPECT_FALSE(r.err) << r.err.str();
    close(p[1]);
  });
  int out = openAt("out", O_WRONLY | O_CREAT | O_TRUNC);
  CopyResult r = streamCopy(p[0], out, "pipe", "out");
  writer.join();
  EXPECT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.bytes, data.size());
  EXPECT_EQ(readFile("out"), data);
  close(in);
  close(p[0]);
  close(out);

  // A file the kernel reports as empty.
  int proc = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  out = openAt("maps", O_WRONLY | O_CREAT | O_TRUNC);
  r = streamCopy(proc, out, "/proc/self/maps", "maps");
  EXPECT_FALSE(r.err);
  EXPECT_GT(r.bytes, 0u);
  EXPECT_EQ(readFile("maps").size(), r.bytes);
  close(proc);
  close(out);
}

CLI_TEST_F(StreamCopy, ErrorsNameTheirSide) {
  writeFile("in", "some data");
  makeDir("d");
  int dirFd = openAt("d", O_RDONLY | O_DIRECTORY);
  int out = openAt("out", O_WRONLY | O_CREAT);
  CopyResult r = streamCopy(dirFd, out, "d", "out");
  EXPECT_EQ(r.err.str(), "read d: is a directory");
  EXPECT_FALSE(r.writeFailed);
  int in = openAt("in", O_RDONLY);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  r = streamCopy(in, full, "in", "/dev/full");
  EXPECT_EQ(r.err.str(), "write /dev/full: no space left on device");
  EXPECT_TRUE(r.writeFailed);
  EXPECT_EQ(r.bytes, 0u);
  for (int fd : {dirFd, out, in, full}) close(fd);
}

}  // namespace
}  // namespace kez
