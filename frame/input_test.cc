#include "frame/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "tests/piece_reader.h"

namespace kez {
namespace {

// Serves a string in pieces of a given size, then an optional error.
using StringReader = test::PieceReader;

std::vector<std::string> lines(const std::string& s, size_t piece = 7,
                               size_t max = LineScanner::kMaxLine) {
  StringReader r(s, piece);
  LineScanner sc(r, max);
  std::vector<std::string> out;
  std::string_view l;
  while (sc.next(&l)) out.emplace_back(l);
  EXPECT_FALSE(sc.err()) << sc.err().str();
  return out;
}

TEST(LineScanner, CarriageReturnsAndLastLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("\n"), V{""});
  EXPECT_EQ(lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(lines("a\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(lines("abc\r"), V{"abc"});
  EXPECT_EQ(lines("a\r\r\n"), V{"a\r"});
  EXPECT_EQ(lines("a\r\nb\r\n\r\n"), (V{"a", "b", ""}));
  EXPECT_EQ(lines("x\ry\n"), V{"x\ry"});
  // Lines longer than the pieces read and than the first buffer.
  std::string big(200000, 'q');
  EXPECT_EQ(lines(big + "\n" + big, 70000), (V{big, big}));
}

TEST(LineScanner, TooLongLine) {
  // A small limit stands in for the 64 MiB one: lines shorter than the limit
  // pass, a line of the limit's length or more stops the reading.
  StringReader ok(std::string(15, 'a') + "\n" + std::string(15, 'b'), 4);
  LineScanner s1(ok, 16);
  std::string_view l;
  ASSERT_TRUE(s1.next(&l));
  ASSERT_TRUE(s1.next(&l));
  EXPECT_EQ(l, std::string(15, 'b'));
  EXPECT_FALSE(s1.next(&l));
  EXPECT_FALSE(s1.err());

  StringReader bad("ok\n" + std::string(16, 'a') + "\nnext\n", 5);
  LineScanner s2(bad, 16);
  ASSERT_TRUE(s2.next(&l));
  EXPECT_EQ(l, "ok");
  EXPECT_FALSE(s2.next(&l));
  EXPECT_EQ(s2.err().str(), "line too long");
}

TEST(LineScanner, ShortLineLimit) {
  // The short reader's limit is 64 KiB: one byte less, with its newline, fits.
  std::string fits(kShortLineLimit - 1, 'a'), over(kShortLineLimit, 'b');
  StringReader r(fits + "\n" + over + "\n", 4096);
  LineScanner sc = newShortLineScanner(r);
  std::string_view l;
  ASSERT_TRUE(sc.next(&l));
  EXPECT_EQ(l.size(), fits.size());
  EXPECT_FALSE(sc.next(&l));
  EXPECT_EQ(sc.err().str(), "line too long");
}

TEST(LineScanner, ReadErrorAndScanErr) {
  StringReader r("one\ntwo", 100, EIO);
  LineScanner sc(r);
  std::string_view l;
  ASSERT_TRUE(sc.next(&l));
  EXPECT_EQ(l, "one");
  EXPECT_FALSE(sc.next(&l));  // the partial line is lost with the error
  EXPECT_EQ(sc.err().code(), EIO);

  // scanErr writes to descriptor 2; catch it through a pipe.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(2);
  dup2(p[1], 2);
  bool a = scanErr("cut", "-", sc);
  bool b = scanErr("sort", "", sc);
  bool c = scanErr("uniq", "f", sc);
  dup2(saved, 2);
  close(saved);
  close(p[1]);
  char buf[1024];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  EXPECT_TRUE(a && b && c);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "cut: standard input: Input/output error\n"
            "sort: read failed: standard input: Input/output error\n"
            "uniq: error reading 'f': Input/output error\n");
}

TEST(OpenInput, MissingFileKeepsOpenError) {
  Result<Input> r = openInput("/nonexistent/kez-test");
  EXPECT_EQ(r.err.str(), "open /nonexistent/kez-test: no such file or directory");
  Result<Input> in = openInput("-");
  EXPECT_FALSE(in.err);
  EXPECT_EQ(in.value.fd(), 0);
  EXPECT_FALSE(in.value.close());
  EXPECT_NE(fcntl(0, F_GETFD), -1);  // standard input stays open
}

}  // namespace
}  // namespace kez
