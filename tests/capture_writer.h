// Catching what code writes through a Writer, for engine tests that call a
// report writer in-process instead of running the applet.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "frame/output.h"

namespace kez::test {

// What fn writes through a Writer with a buffer of bufferSize bytes (0:
// every piece goes straight out) and name in its errors, caught in an
// in-memory file. The writer is flushed after fn; a failed flush fails the
// test.
inline std::string captureWriter(const std::function<void(Writer&)>& fn, size_t bufferSize = 0,
                                 std::string_view name = "out") {
  int fd = memfd_create("kez-test-out", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  {
    Writer w(fd, bufferSize, name);
    fn(w);
    EXPECT_EQ(w.flush().str(), "");
  }
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace kez::test
