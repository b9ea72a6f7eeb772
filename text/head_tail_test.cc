/*
 * Checks the head and tail engines directly and then through the command line. The engine tests
 * feed one text through readers that deliver it in pieces, and through a real descriptor where
 * seeking is possible, then compare the captured output with slow reference helpers that work on
 * the whole string. The command tests run the program on rows of arguments and input, on files in
 * a test directory and on a full device. The last test starts a child that follows a file while
 * the test appends to it, so there the order of writes, waits and signals matters.
 */
#include "text/head_tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

#include "tests/capture_writer.h"
#include "tests/cli.h"
#include "tests/piece_reader.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::kezCommand;

using test::PieceReader;

// What a function writes through a Writer, and its error.
std::string capture(const std::function<Error(Writer&)>& f, Error* err = nullptr) {
  return test::captureWriter(
      [&](Writer& w) {
        Error e = f(w);
        // The error travels beside the text, so a caller can check that a failure left no output
        // behind; callers that pass no err compare the text alone.
        if (err != nullptr) *err = e;
      },
      4096);
}

// The last count pieces of s, each ending at a newline (the last maybe not).
std::string lastLinesByHand(const std::string& s, int64_t count) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(at, end - at));
    at = end;
  }
  std::string out;
  // With 5 lines and a count of 2 the copy starts at index 3. The comparison comes first because
  // subtracting a larger count, such as 100000000, would wrap around in unsigned arithmetic.
  for (size_t i = lines.size() > static_cast<size_t>(count) ? lines.size() - count : 0;
       i < lines.size(); ++i)
    out += lines[i];
  return out;
}

// s from its line number count on (the first line is 1).
std::string linesFromByHand(const std::string& s, int64_t count) {
  size_t at = 0;
  // Counts 0 and 1 skip nothing. When the lines run out, at stops at s.size(), where substr still
  // gives an empty string instead of throwing.
  for (int64_t k = 1; k < count && at < s.size(); ++k) {
    size_t nl = s.find('\n', at);
    at = nl == std::string::npos ? s.size() : nl + 1;
  }
  return s.substr(at);
}

// Makes lines of 0 to maxLine - 1 equal letters until the text holds at least the given bytes, so
// empty lines occur and the size may overshoot by part of a line. Without endNewline the text
// closes with an unterminated "tail".
std::string randomLines(std::mt19937& rng, size_t bytes, int maxLine, bool endNewline) {
  std::string s;
  while (s.size() < bytes) {
    int len = static_cast<int>(rng() % static_cast<unsigned>(maxLine));
    s.append(static_cast<size_t>(len), static_cast<char>('a' + rng() % 26));
    s.push_back('\n');
  }
  if (!endNewline) s += "tail";
  return s;
}

// The fixed seed makes a failing round repeatable. Rounds 2 and 5 get the long lines; round 2 ends
// in a newline and round 5 does not, so both endings are met with lines that span blocks.
TEST(TailEngine, LastLinesOfStreamsAndFilesMatchByHand) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    // Long lines in some rounds, so that a single line spans several blocks.
    int maxLine = round % 3 == 2 ? 200000 : 300;
    std::string text = randomLines(rng, 400000 + round * 1000, maxLine, round % 2 == 0);
    // A memory file can be seeked like a file on disk but needs no cleanup beyond close. Writing
    // leaves its offset at the end, which is why each use below rewinds it first.
    int fd = memfd_create("in", 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The largest count exceeds the number of lines in every round, so the last-lines result must
    // then be the whole text and the from-start result must be empty.
    for (int64_t count : {1, 2, 3, 17, 1000, 5000, 100000000}) {
      std::string want = lastLinesByHand(text, count);
      // The piece size changes with the round (4000, 4777, 5554 and so on), which moves the piece
      // borders relative to the lines.
      PieceReader r(text, 4000 + round * 777);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastLines(w, r, count, false); }), want)
          << round << " " << count;
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      Input in(fd, "in", false);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastLines(w, in, count, false, fd); }), want)
          << round << " " << count;
      // Even when the function seeks and reads only the tail, the descriptor must end up where a
      // full read would have left it.
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
      PieceReader r2(text, 3000 + round * 555);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastLines(w, r2, count, true); }),
                linesFromByHand(text, count))
          << round << " +" << count;
      PieceReader r3(text, 3000 + round * 555);
      EXPECT_EQ(capture([&](Writer& w) { return emitFirstLines(w, r3, count, 65536); }),
                text.substr(0, text.size() - linesFromByHand(text, count + 1).size()))
          << round << " head " << count;
    }
    // Bytes, from the end and from the start.
    for (int64_t count : {1, 5, 32768, 32769, 100000, 10000000}) {
      // Clamping the count keeps the subtraction from wrapping; for 10000000 the start becomes 0
      // and the whole text is wanted.
      std::string want = text.substr(text.size() - std::min<size_t>(count, text.size()));
      PieceReader r(text, 5000);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastBytes(w, r, count, false); }), want);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      Input in(fd, "in", false);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastBytes(w, in, count, false, fd); }), want);
      // Byte numbers start at 1, so count 5 skips 4 bytes. A count past the end clamps to the size
      // and wants nothing.
      std::string fromStart = text.substr(std::min<size_t>(count - 1, text.size()));
      PieceReader r2(text, 5000);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastBytes(w, r2, count, true); }), fromStart);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      EXPECT_EQ(capture([&](Writer& w) { return emitLastBytes(w, in, count, true, fd); }),
                fromStart);
    }
    close(fd);
  }
}

// The peak resident size of this process in KiB (VmHWM), or -1.
long peakResidentKiB() {
  // The kernel's high-water mark never falls when memory is freed, so only the growth between two
  // calls says something, and an earlier peak in the same process would hide a later one.
  const std::string peak = test::procStatusField(0, "VmHWM");
  return peak.empty() ? -1 : strtol(peak.c_str(), nullptr, 10);
}

// Input that arrives a few bytes at a time fills each block before the next
// one starts: the room taken stays near the count, whatever the piece size.
CLI_TEST(TailEngine, LastBytesOfSmallPiecesTakeBoundedRoom) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks resident";
#endif
  // A running count makes neighbouring stretches of the text differ, so bytes taken from a
  // slightly wrong offset would not compare equal.
  const std::string text = [] {
    std::string s;
    for (size_t i = 0; s.size() < 600 * 1024; ++i) s += std::to_string(i) + ",";
    return s;
  }();
  struct Row {
    size_t piece;
    int64_t count;
  } rows[] = {{1, 1}, {1, 100 * 1024}, {7, 32769}, {4096, 300 * 1024}, {65536, 5}};
  for (const Row& row : rows) {
    // In a child of its own, so the peak measures this run alone.
    test::RunResult r = test::runFunction([&] {
      test::PieceReader in(text, row.piece);
      std::string want = text.substr(text.size() - std::min<size_t>(row.count, text.size()));
      // Taken after the expected string is built, so that string's own memory is not charged to
      // the call being measured.
      const long before = peakResidentKiB();
      std::string got = capture([&](Writer& w) { return emitLastBytes(w, in, row.count, false); });
      const long grown = peakResidentKiB() - before;
      // The child reports through its exit status: 3 when the peak can't be read, 2 for wrong
      // bytes, 1 for too much growth. For the 300 KiB row the limit is 600 + 2048 = 2648 KiB.
      if (before < 0) return 3;
      if (got != want) return 2;
      printf("grew by %ld KiB\n", grown);
      // The count, its copy in the output and two blocks, with room for the
      // kernel's lag in counting resident pages; a block per piece would be
      // many times more.
      return grown > 2 * row.count / 1024 + 2048 ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0) << row.piece << " " << row.count << " " << r;
  }
}

TEST(TailEngine, ReadErrorWritesNothing) {
  for (bool bytes : {false, true}) {
    // The text holds more than the two lines or bytes asked for, so output written before the
    // error was seen would show up here.
    PieceReader r("a\nb\nc\n", SIZE_MAX, EIO);
    Error err;
    std::string out = capture(
        [&](Writer& w) {
          return bytes ? emitLastBytes(w, r, 2, false) : emitLastLines(w, r, 2, false);
        },
        &err);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.code(), EIO);
  }
}

TEST(HeadEngine, FirstLinesAcrossPieces) {
  // Four newlines and an unterminated fifth line: count 5 must include that last piece, and count
  // 6 asks for more than there is. The block size of 7 ends the first block right after
  // "one\ntwo", before its newline.
  std::string text = "one\ntwo\n\nfour\nno newline";
  for (size_t piece : {1, 3, 4096}) {
    for (int64_t count : {0, 1, 3, 5, 6}) {
      std::string want;
      int64_t k = count;
      for (char c : text) {
        if (k == 0) break;
        want += c;
        if (c == '\n') --k;
      }
      PieceReader r(text, piece);
      EXPECT_EQ(capture([&](Writer& w) { return emitFirstLines(w, r, count, 7); }), want)
          << piece << " " << count;
    }
  }
}

TEST(TailCount, Signs) {
  struct Row {
    const char* text;
    int64_t count;
    bool fromStart, ok;
  } rows[] = {
      {"7", 7, false, true},       {"-7", 7, false, true}, {"+7", 7, true, true},
      {" +2k ", 2048, true, true}, {"+0", 0, true, true},  {"--7", 0, false, false},
      {"+-7", 0, true, false},     {"", 0, false, false},  {"x", 0, false, false},
  };
  for (const Row& r : rows) {
    Result<TailCount> c = parseTailCount(r.text);
    EXPECT_EQ(c.ok(), r.ok) << r.text;
    // For refused texts the other two columns of the row are fillers and are not compared.
    if (!r.ok) continue;
    EXPECT_EQ(c.value.count, r.count) << r.text;
    EXPECT_EQ(c.value.fromStart, r.fromStart) << r.text;
  }
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class HeadTailCli : public CliTest {};

CLI_TEST_F(HeadTailCli, StandardInput) {
  // Holds twelve lines, two more than the default count. The first ten take 9 * 2 + 3 = 21 bytes,
  // and the first "3\n" marks where the last ten begin.
  std::string ten;
  for (int i = 1; i <= 12; ++i) ten += std::to_string(i) + "\n";
  // Each row gives the arguments, standard input, expected output, expected error text and status.
  // Among the rules pinned here: a later -n replaces an earlier -c, and tail -f on standard input
  // ends with that input.
  checkCases({
      {{"head"}, ten, ten.substr(0, 21), "", 0},
      {{"head", "-n", "2"}, "a\r\nb\nc\n", "a\r\nb\n", "", 0},
      {{"head", "-n3"}, "a\nb", "a\nb", "", 0},
      {{"head", "-c", "3"}, "abcdef", "abc", "", 0},
      {{"head", "-qc1k"}, std::string(2000, 'x'), std::string(1024, 'x'), "", 0},
      {{"head", "-n", " 2 "}, "a\nb\nc\n", "a\nb\n", "", 0},
      {{"head", "-n", "0"}, "a\n", "", "", 0},
      {{"head", "-c", "2", "-n", "1"}, "ab\ncd\n", "ab\n", "", 0},
      {{"head", "-v", "-n", "1"}, "a\nb\n", "==> standard input <==\na\n", "", 0},
      {{"head", "-7"}, "", "", "head: invalid option -- \"-7\"\n", 1},
      {{"head", "--lines=7"}, "", "", "head: invalid option -- \"--lines=7\"\n", 1},
      {{"head", "-f"}, "", "", "head: invalid option -- \"-f\"\n", 1},
      {{"head", "-q\xc3\xa9"}, "", "", "head: invalid option -- \"-\\xc3\"\n", 1},
      {{"head", "-qn1", "-", "-v"}, "a\nb\n", "a\n", "", 0},
      {{"head", "-n"}, "", "", "head: option requires an argument -- 'n'\n", 1},
      {{"head", "-n", "-7"}, "", "", "head: invalid number: \"-7\"\n", 1},
      {{"head", "-c", "5B"}, "", "", "head: invalid number: \"5B\"\n", 1},
      {{"tail"}, ten, ten.substr(ten.find("3\n")), "", 0},
      {{"tail", "-n", "1"}, "a\nb", "b", "", 0},
      {{"tail", "-n", "2"}, "a\nb\r\nc\n", "b\r\nc\n", "", 0},
      {{"tail", "-n", "-2"}, "a\nb\nc\n", "b\nc\n", "", 0},
      {{"tail", "-n", "-10"}, ten, ten.substr(ten.find("3\n")), "", 0},
      {{"tail", "-n+2"}, "a\nb\nc\n", "b\nc\n", "", 0},
      {{"tail", "-n", "+0"}, "a\nb\n", "a\nb\n", "", 0},
      {{"tail", "-n", "+1"}, "a\nb\n", "a\nb\n", "", 0},
      {{"tail", "-n", "+5"}, "a\nb\n", "", "", 0},
      {{"tail", "-n", "0"}, "a\nb\n", "", "", 0},
      {{"tail", "-c", "+3"}, "abcdef", "cdef", "", 0},
      {{"tail", "-c", "2"}, "abcdef", "ef", "", 0},
      {{"tail", "-c", "0"}, "abcdef", "", "", 0},
      {{"tail", "-f"}, "a\nb\n", "a\nb\n", "", 0},
      {{"tail", "-f", "-n", "1", "-"}, "a\nb\n", "b\n", "", 0},
      {{"tail", "-7"}, "", "", "tail: invalid option -- \"-7\"\n", 1},
      {{"tail", "-n", "--7"}, "", "", "tail: invalid number: \"--7\"\n", 1},
      {{"tail", "-c"}, "", "", "tail: option requires an argument -- 'c'\n", 1},
      {{"tail", "-f", "a", "b"}, "", "", "tail: following multiple files is not supported\n", 1},
  });
}

CLI_TEST_F(HeadTailCli, HeadersAndMissingFiles) {
  writeFile("a", "a1\na2\n");
  writeFile("b", "b1\n");
  // A file with this name proves that a bare "+7" is an operand, not a count.
  writeFile("+7", "plus\n");
  // The blank line separates a header from what came before, so the first header has none. In the
  // "nope" row below, b's header still gets one although the first operand printed nothing.
  const std::string both = "==> a <==\na1\na2\n\n==> b <==\nb1\n";
  const std::string missing = "cannot open 'nope' for reading: No such file or directory\n";
  for (const char* app : {"head", "tail"}) {
    std::string a = app;
    checkCases({
        {{a, "a", "b"}, "", both, "", 0},
        {{a, "-q", "a", "b"}, "", "a1\na2\nb1\n", "", 0},
        {{a, "-v", "-q", "a", "b"}, "", "a1\na2\nb1\n", "", 0},
        {{a, "-q", "-v", "a", "b"}, "", "a1\na2\nb1\n", "", 0},
        {{a, "--verbose", "b"}, "", "==> b <==\nb1\n", "", 0},
        {{a, "nope", "b"}, "", "\n==> b <==\nb1\n", a + ": " + missing, 1},
        {{a, "b", "-", "--", "-n"},
         "in\n",
         "==> b <==\nb1\n\n==> standard input <==\nin\n",
         a + ": cannot open '-n' for reading: No such file or directory\n",
         1},
        {{a, "+7"}, "", "plus\n", "", 0},
    });
  }
}

CLI_TEST_F(HeadTailCli, LinesOfAnyLength) {
  // Longer than the largest line the shared line reader takes.
  std::string big(65 << 20, 'x');
  writeFile("big", "first\n" + big + "\nlast");
  test::RunResult r = kez({"head", "-n", "2", path("big")});
  EXPECT_EQ(r.status, 0);
  // The 7 extra bytes are "first\n" and the newline that ends the long line.
  EXPECT_EQ(r.out.size(), big.size() + 7);
  r = kez({"tail", "-n", "2", path("big")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, big + "\nlast");
}

CLI_TEST_F(HeadTailCli, WriteErrors) {
  writeFile("a", "a\n");
  writeFile("b", "b\n");
  for (const char* app : {"head", "tail"}) {
    // The shell is there for the redirection: /dev/full fails writes with ENOSPC, whose text the
    // expected message carries.
    auto r = test::runProgram("/bin/sh", {"sh", "-c", kezCommand() + " " + app + " a >/dev/full"},
                              {.cwd = dir()});
    EXPECT_EQ(r.err, std::string(app) + ": write error: No space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
  // tail stops at the failed flush after its first operand.
  auto r = test::runProgram("/bin/sh", {"sh", "-c", kezCommand() + " tail a b >/dev/full"},
                            {.cwd = dir()});
  EXPECT_EQ(r.err, "tail: write error: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(HeadTailCli, FollowPrintsWhatIsAppended) {
  writeFile("log", "old1\nold2\n");
  test::RunOptions toOut;
  // Output goes to a file so the test can look at it while the child is still running.
  toOut.stdoutFile = path("out");
  pid_t pid = start({"tail", "-f", "-n", "1", "log"}, toOut);
  ASSERT_GT(pid, 0);
  // Ends the child however the test leaves this scope.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // The check matters because kill with pid 0 would signal the test's whole process group.
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // Polls for the exact content, since the follower sleeps between reads and appended text shows
  // up with a delay.
  auto waitFor = [&](const std::string& want) {
    return test::waitUntil([&] { return readFile("out") == want; });
  };
  EXPECT_TRUE(waitFor("old2\n")) << readFile("out");
  int fd = open(path("log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new\n", 4), 4);
  EXPECT_TRUE(waitFor("old2\nnew\n")) << readFile("out");
  // Text without a newline must appear as well: following passes on bytes as they arrive and does
  // not wait for a full line.
  ASSERT_EQ(write(fd, "more", 4), 4);
  EXPECT_TRUE(waitFor("old2\nnew\nmore")) << readFile("out");
  close(fd);
  kill(pid, SIGTERM);
  int status = waitExit(pid);
  // The child has been waited for, so its pid may be reused; clearing it keeps the destructor from
  // signalling a stranger.
  reaper.pid = 0;
  EXPECT_EQ(status, 128 + SIGTERM);
}

}  // namespace
}  // namespace kez
