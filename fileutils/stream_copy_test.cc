#include "fileutils/stream_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/cli.h"
#include "tests/fault_fs.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

std::string bytesOf(size_t n) {
  std::string s;
  for (unsigned x = 1; s.size() < n; x = x * 1103515245 + 12345)
    s.push_back(static_cast<char>(x >> 16));
  return s;
}

// What faultfs appends when it grows a file: 'a' + offset % 26.
std::string grown(std::string s, size_t to) {
  while (s.size() < to) s.push_back(static_cast<char>('a' + s.size() % 26));
  return s;
}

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

// Files on a file system that serves fewer bytes than asked, or that grow
// while they are read, are copied to the end a read sees, in the kernel and
// plainly alike, into a file and into a pipe.
NAMESPACE_TEST_P(StreamCopyPaths, ShortReadsAndGrowingFilesAreReadToTheEnd) {
  makeDir("back");
  makeDir("mnt");
  makeDir("dst");
  const std::string big = bytesOf(1000000);
  struct Row {
    const char* what;
    std::function<void(test::FaultFsOptions&)> set;
    std::string want;
  };
  const Row rows[] = {
      {"short reads", [](test::FaultFsOptions& o) { o.shortReads = 3000; }, big},
      {"a growing file",
       [](test::FaultFsOptions& o) {
         o.resizes.push_back({"big", 500000, 1500000});
       },
       grown(big, 1500000)},
      {"short reads of a growing file",
       [](test::FaultFsOptions& o) {
         o.shortReads = 70000;
         o.resizes.push_back({"big", 500000, 1500000});
       },
       grown(big, 1500000)},
  };
  const bool plain = GetParam();
  for (const Row& row : rows) {
    for (bool toPipe : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (toPipe ? ", into a pipe" : ", into a file"));
      writeFile("back/big", big);
      test::FaultFsOptions o;
      o.backing = path("back");
      o.mountPoint = path("mnt");
      row.set(o);
      const std::string in = path("mnt/big"), out = path("dst/out");
      std::optional<test::RunResult> r = test::withFaultFs(o, [&]() -> int {
        forceStreamCopyPlain(plain);
        int from = ::open(in.c_str(), O_RDONLY);
        int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (from < 0 || to < 0) return 3;
        CopyResult c;
        if (!toPipe) {
          c = streamCopy(from, to, in, out);
        } else {
          // The pipe's far end copies into the file as it fills.
          int p[2];
          if (pipe(p) != 0) return 4;
          pid_t reader = fork();
          if (reader == 0) {
            close(p[1]);
            _exit(streamCopy(p[0], to, "pipe", out).err ? 1 : 0);
          }
          close(p[0]);
          c = streamCopy(from, p[1], in, "pipe");
          close(p[1]);
          int ws;
          if (waitpid(reader, &ws, 0) != reader || ws != 0) return 5;
        }
        close(from);
        close(to);
        printf("%llu %s", static_cast<unsigned long long>(c.bytes), c.err.str().c_str());
        return 0;
      });
      if (!r) return;
      EXPECT_EQ(*r, (test::RunResult{std::to_string(row.want.size()) + " ", "", 0})) << *r;
      EXPECT_EQ(readFile("dst/out"), row.want);
    }
  }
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

// Files with holes, copied with their holes kept and whole (forceCopyWholeFile), each through
// the kernel's calls and the buffered loop (forceStreamCopyPlain): every way gives the same
// bytes, size, count and status, and the kept holes take no blocks in the copy.
struct HoleShape {
  const char* what;
  off_t size;
  std::vector<std::pair<off_t, size_t>> data;  // offset, length
};

class CopyHolesPaths : public StreamCopy,
                       public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void TearDown() override {
    forceCopyWholeFile(false);
    forceStreamCopyPlain(false);
    StreamCopy::TearDown();
  }
  // Writes the shape as rel; false when the file holds no holes (a file
  // system that stores them as data, or a shape without any).
  bool make(const std::string& rel, const HoleShape& h) {
    int fd = openAt(rel, O_WRONLY | O_CREAT | O_TRUNC);
    for (auto [at, len] : h.data) {
      // Each stretch its own bytes.
      std::string bytes = bytesOf(static_cast<size_t>(at % 997) + len).substr(at % 997);
      EXPECT_EQ(pwrite(fd, bytes.data(), len, at), static_cast<ssize_t>(len));
    }
    EXPECT_EQ(ftruncate(fd, h.size), 0);
    close(fd);
    struct stat st = info(rel);
    return st.st_blocks * 512 < st.st_size;
  }
};

INSTANTIATE_TEST_SUITE_P(HolesKeptOrWhole, CopyHolesPaths,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

CLI_TEST_P(CopyHolesPaths, SameBytesSizeAndCount) {
  const auto [whole, plain] = GetParam();
  constexpr off_t kMiB = 1 << 20;
  const HoleShape shapes[] = {
      {"a leading hole", 3 * kMiB, {{2 * kMiB, kMiB}}},
      {"a trailing hole", 5 * kMiB, {{0, 300000}}},
      // Data from just before one page to past the buffered loop's block.
      {"data across block boundaries",
       4 * kMiB,
       {{4095, kStreamCopyBlock + 2}, {kMiB - 1, 2 * kStreamCopyBlock + 3}, {3 * kMiB, 10}}},
      {"no holes", 700001, {{0, 700001}}},
      {"all holes", 2 * kMiB, {}},
  };
  for (const HoleShape& h : shapes) {
    SCOPED_TRACE(h.what);
    size_t dataBytes = 0;
    for (const auto& d : h.data) dataBytes += d.second;
    if (!make("in", h) && dataBytes < static_cast<size_t>(h.size))
      GTEST_SKIP() << "this file system keeps no holes";
    forceCopyWholeFile(whole);
    forceStreamCopyPlain(plain);
    int in = openAt("in", O_RDONLY);
    int out = openAt("out", O_WRONLY | O_CREAT | O_TRUNC);
    CopyResult r = copyKeepingHoles(in, out, "in", "out");
    close(in);
    close(out);
    forceCopyWholeFile(false);
    forceStreamCopyPlain(false);
    EXPECT_FALSE(r.err) << r.err.str();
    EXPECT_EQ(r.bytes, static_cast<uint64_t>(h.size));
    EXPECT_EQ(info("out").st_size, h.size);
    EXPECT_TRUE(readFile("out") == readFile("in"));
    if (!whole) {
      // Allowing a block at each end of every stretch of data for the
      // file system's own rounding.
      const blkcnt_t slack = static_cast<blkcnt_t>(16 * (h.data.size() + 1));
      EXPECT_LE(info("out").st_blocks, info("in").st_blocks + slack);
    }
  }
}

}  // namespace
}  // namespace kez
