/*
 * Runs the writer against two real descriptors, /dev/full for a failing write and a pipe for the
 * order of bytes, and checks both wordings of a write error on plain Error values.
 */
#include "frame/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace kez {
namespace {

TEST(Writer, BuffersAndKeepsFirstError) {
  // This device opens normally and fails each write with ENOSPC, so the error can first appear at
  // the flush.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  Writer w(fd, 4096, "/dev/full");
  w.write("small");
  EXPECT_FALSE(w.err());  // still buffered
  Error e = w.flush();
  EXPECT_EQ(e.str(), "write /dev/full: no space left on device");
  w.write("more");
  EXPECT_EQ(w.flush().str(), e.str());
  close(fd);
}

TEST(WriteError, BothFormsKeepTheirWording) {
  Error full = Error::sys(ENOSPC, "write", "/dev/stdout");
  EXPECT_EQ(writeError(full).str(), "write error: write /dev/stdout: no space left on device");
  EXPECT_EQ(writeErrorText(full).str(), "write error: No space left on device");
  // A failure that carries no system error number reads the same either way.
  Error plain = Error::text("short write");
  EXPECT_EQ(writeError(plain).str(), "write error: short write");
  EXPECT_EQ(writeErrorText(plain).str(), "write error: short write");
}

TEST(Writer, LargeWritesArriveInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Nothing reads until the writer is done, so all 10,004 bytes must fit in the pipe or the flush
  // would block.
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::string big(10000, 'x');
  {
    Writer w(p[1], 4096);
    w.write("a").write(big).put('b').printf("%d", 42);
    EXPECT_FALSE(w.flush());
  }
  // With the write end open, the read loop below would wait instead of seeing the end.
  close(p[1]);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, "a" + big + "b42");
}

}  // namespace
}  // namespace kez
