/*
 * Runs the openers and readers against real files, directories, links, pipes and sockets,
 * comparing exact error texts as well as values, since callers show those texts. The limit and
 * file-kind tests are tables walked by one loop, where a row's expected string also selects which
 * checks apply. The forEachLine tests at the end work on strings in memory and need no fixture.
 */
#include "frame/files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "frame/lines.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class FilesTest : public test::CliTest {};

CLI_TEST_F(FilesTest, OpenFileClosesOnExecAndNamesThePath) {
  writeFile("f", "x");
  Result<UniqueFd> fd = openFile(path("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.err.str();
  EXPECT_EQ(fcntl(fd.value.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // O_EXCL makes the open fail if the name exists, so the mode checked next can only come from the
  // 0600 passed here.
  Result<UniqueFd> made = openFile(path("new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.ok()) << made.err.str();
  // The mask can be read only by setting it: umask returns the old one and leaves 022 in force for
  // the process. An old mask of 022 takes nothing from 0600.
  EXPECT_EQ(modeOf("new"), 0600u & ~umask(022));

  Result<UniqueFd> missing = openFile(path("none"), O_RDONLY);
  // A Result built from an Error keeps its default value, here a UniqueFd that holds nothing.
  EXPECT_FALSE(missing.value.valid());
  EXPECT_EQ(missing.err.code(), ENOENT);
  EXPECT_EQ(missing.err.str(), "open " + path("none") + ": no such file or directory");
}

CLI_TEST_F(FilesTest, CloseFileSaysWhyAndLetsGo) {
  writeFile("f", "x");
  Result<UniqueFd> fd = openFile(path("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.err.str();
  // False means success here, as an Error is true only when set.
  EXPECT_FALSE(closeFile(fd.value, "f"));
  EXPECT_FALSE(fd.value.valid());
  EXPECT_FALSE(closeFile(fd.value, "f"));  // nothing left to close

  // A descriptor that is no longer open: close fails with EBADF.
  UniqueFd gone(::dup(0));
  ASSERT_TRUE(gone.valid());
  ::close(gone.get());
  // The wrapper still holds the number closed behind its back. Nothing may open a file in between,
  // or the number could be reused and this close would succeed.
  Error e = closeFile(gone, "f");
  EXPECT_EQ(e.str(), "close f: bad file descriptor");
  EXPECT_FALSE(gone.valid());
}

CLI_TEST_F(FilesTest, ReadSmallFileLimits) {
  writeFile("five", "12345");
  writeFile("empty", "");
  // The limit is judged by what a read returns: for "five" with limit 4, kRefuse asks for a full
  // buffer, gets 5 bytes and finds them over the room of 4. kTruncate asks for 4, then has no room
  // left and stops. With limit 0 it never reads, while kRefuse still reads once, which is how an
  // empty file passes.
  struct Row {
    const char* file;
    size_t limit;
    Oversize oversize;
    const char* want;  // nullptr: "file is too large"
  } rows[] = {
      {"five", 5, Oversize::kRefuse, "12345"},  // exactly at the limit
      {"five", 4, Oversize::kRefuse, nullptr},   {"five", 0, Oversize::kRefuse, nullptr},
      {"empty", 0, Oversize::kRefuse, ""},       {"five", 4, Oversize::kTruncate, "1234"},
      {"five", 9, Oversize::kTruncate, "12345"}, {"five", 0, Oversize::kTruncate, ""},
  };
  for (const Row& r : rows) {
    Result<std::string> got = readSmallFile(path(r.file), r.limit, r.oversize);
    SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.limit));
    if (r.want) {
      EXPECT_TRUE(got.ok()) << got.err.str();
      EXPECT_EQ(got.value, r.want);
    } else {
      EXPECT_EQ(got.err.str(), "file is too large");
      EXPECT_EQ(got.err.code(), 0);
    }
  }
}

CLI_TEST_F(FilesTest, ReadSmallFileErrorsAndProcFiles) {
  Result<std::string> missing = readSmallFile(path("none"), 100);
  EXPECT_EQ(missing.err.str(), "open " + path("none") + ": no such file or directory");
  makeDir("d");
  // A directory can be opened read-only, so the failure comes from the read and the text begins
  // with "read", not "open".
  Result<std::string> dirRead = readSmallFile(path("d"), 100);
  EXPECT_EQ(dirRead.err.str(), "read " + path("d") + ": is a directory");
  // Files of the kernel report size 0 and are read to their end all the same.
  Result<std::string> self = readSmallFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(self.ok()) << self.err.str();
  EXPECT_TRUE(self.value.starts_with("Name:")) << self.value;
  EXPECT_NE(self.value.find("\nPid:"), std::string::npos);
}

// Every kind of file that is not a regular one is refused at once, a named
// pipe without a writer and a device too, without being opened at all; a
// regular file comes back blocking, with its status. The failure kind tells
// the refusal from an open error.
CLI_TEST_F(FilesTest, OpenRegularFileNeverWaits) {
  writeFile("file", "text");
  ASSERT_EQ(symlink("file", path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", path("fifo-link").c_str()), 0);
  makeDir("dir");
  makeSocket("socket");
  ASSERT_EQ(symlink("/dev/null", path("device").c_str()), 0);
  // An open of the named pipe or the directory would show here.
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  // A watch follows the inode, so opening the pipe through "fifo-link" would be reported too.
  for (const char* watched : {"fifo", "dir"})
    ASSERT_GE(inotify_add_watch(opens, path(watched).c_str(), IN_OPEN), 0) << watched;
  using enum RegularFileFailure;
  using enum LastLink;
  // The same name can fail differently by link mode. Under kRefuse the first look sees "link" as a
  // symbolic link and leaves it to the open, which fails with ELOOP, hence kOpen; a socket is
  // recognised by that look in either mode, hence kNotRegular.
  struct Row {
    const char* name;
    LastLink last;
    RegularFileFailure kind;
    std::string want;  // the error; "" for the file's text
  };
  const std::string nope = "not a regular file";
  const Row rows[] = {
      {"file", kFollow, kNone, ""},
      {"link", kFollow, kNone, ""},
      {"link", kRefuse, kOpen, "open " + path("link") + ": too many levels of symbolic links"},
      {"fifo", kFollow, kNotRegular, nope},
      {"fifo-link", kFollow, kNotRegular, nope},
      {"fifo-link", kRefuse, kOpen,
       "open " + path("fifo-link") + ": too many levels of symbolic links"},
      {"dir", kFollow, kNotRegular, nope},
      {"socket", kFollow, kNotRegular, nope},
      {"socket", kRefuse, kNotRegular, nope},
      {"device", kFollow, kNotRegular, nope},
      {"none", kFollow, kOpen, "open " + path("none") + ": no such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.last == kRefuse ? " no-follow" : ""));
    struct stat st {};
    RegularFileResult fd = openRegularFile(path(r.name), r.last, &st);
    EXPECT_EQ(fd.err.str(), r.want);
    EXPECT_EQ(fd.failure, r.kind);
    if (!r.want.empty()) {
      EXPECT_FALSE(fd.value.valid());
      Result<std::string> text = readRegularFile(path(r.name), 100);
      // readRegularFile takes no link mode and always follows, so its error is comparable only in
      // the kFollow rows; under kRefuse, "link" would read as "text".
      if (r.last == kFollow) {
        EXPECT_EQ(text.err.str(), r.want);
      }
      continue;
    }
    ASSERT_TRUE(fd.value.valid());
    const int fl = fcntl(fd.value.get(), F_GETFL);
    // The open itself used O_NONBLOCK; this proves it was cleared again before the descriptor was
    // handed over.
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(fcntl(fd.value.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(readRegularFile(path(r.name), 100).value, "text");
  }
  char event[4096];
  // An empty queue gives -1 with EAGAIN, so neither opener touched the pipe or the directory in
  // any row. Without IN_NONBLOCK above, this read would wait forever when the test ought to pass.
  EXPECT_EQ(read(opens, event, sizeof event), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(opens);
}

CLI_TEST_F(FilesTest, ReadSmallFdStartsAtTheOffset) {
  writeFile("f", "header\nbody\n");
  Result<UniqueFd> fd = openFile(path("f"), O_RDONLY);
  ASSERT_TRUE(fd.ok());
  // "header\n" is 7 bytes, so reading begins at the "b" of "body".
  ASSERT_EQ(lseek(fd.value.get(), 7, SEEK_SET), 7);
  // The limit counts from the offset: the 5 bytes left just fit, though the whole file has 12.
  Result<std::string> rest = readSmallFd(fd.value.get(), "f", 5);
  EXPECT_EQ(rest.value, "body\n");
  EXPECT_GE(fcntl(fd.value.get(), F_GETFD), 0);  // still open
}

// A newline ends a line rather than separating two, so "a\n" is one line and "\n" is one empty
// line, while empty text has none. A carriage return stays part of its line.
TEST(ForEachLine, Splits) {
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\n\n", {"a\r", "b", ""}},
  };
  for (const auto& [text, want] : rows) {
    std::vector<std::string> got;
    EXPECT_TRUE(forEachLine(text, [&](std::string_view l) { got.emplace_back(l); }));
    EXPECT_EQ(got, want) << text;
  }
}

TEST(ForEachLine, StopsWhenAsked) {
  std::vector<std::string> got;
  // Returning false stops the walk after the current line, so "stop" itself is delivered but "c"
  // is not.
  bool whole = forEachLine("a\nstop\nc\n", [&](std::string_view l) {
    got.emplace_back(l);
    return l != "stop";
  });
  EXPECT_FALSE(whole);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
  // A last line without a newline still counts as a completed walk.
  EXPECT_TRUE(forEachLine("a\nb", [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace kez
