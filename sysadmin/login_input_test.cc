/*
 * Checks readLoginLine and findShadowAccount on real files written to the test's directory.
 * readAll drains one LoginReader and turns each result into a string, so a whole file compares as
 * a list. That list is held against hand-written rows at the limits, and for random input against
 * reference(), which applies the length rule to the full string and so knows nothing of buffering.
 */
#include "sysadmin/login_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

class LoginInputTest : public test::CliTest {
 protected:
  // Every line of content as readLoginLine gives it: the text, or "<long>"
  // for "input line is too long"; "<end>" last.
  std::vector<std::string> readAll(const std::string& content, size_t max) {
    writeFile("in", content);
    int fd = open(path("in").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    LoginReader reader(fd);
    std::vector<std::string> out;
    // Content of n bytes holds at most n lines, so n + 1 calls reach the end. A reader that never
    // reports it stops here anyway, and the missing "<end>" fails the comparison.
    for (size_t guard = 0; guard <= content.size() + 1; ++guard) {
      LoginLine l = readLoginLine(reader, max);
      if (l.end) {
        out.push_back("<end>");
        break;
      }
      if (l.err) {
        EXPECT_EQ(l.err.str(), "input line is too long");
        out.push_back("<long>");
        // Reading goes on after a long line, to show that the next one starts right behind its
        // line feed.
        continue;
      }
      out.emplace_back(l.bytes.view().begin(), l.bytes.view().end());
    }
    // LoginReader wipes its buffer but does not close the descriptor.
    close(fd);
    return out;
  }
};

// The plain rule: a line is too long when it has more than max + 1 bytes
// with its line feed, or more than max once the line feed and one carriage
// return are gone.
std::vector<std::string> reference(const std::string& content, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string raw = content.substr(start, end - start);
    start = end;
    std::string line = raw;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With max 1024, 1024 letters and "\r\n" make 1026 raw bytes: too long, though 1024 remain
    // once stripped. 1023 letters and "\r\n" make 1025 and pass.
    out.push_back(raw.size() > max + 1 || line.size() > max ? "<long>" : line);
  }
  out.push_back("<end>");
  return out;
}

CLI_TEST_F(LoginInputTest, LineLimits) {
  const std::string a1023(1023, 'a'), a1024(1024, 'a'), a1025(1025, 'a');
  struct Row {
    std::string in;
    std::vector<std::string> want;
  };
  // The 5000-byte lines overflow the 1026-byte buffer and take the dropping path; 1025 letters
  // with a line feed just fit and are refused by length instead.
  const Row rows[] = {
      {"", {"<end>"}},
      {"pw\n", {"pw", "<end>"}},
      {"pw\r\nx", {"pw", "x", "<end>"}},
      {"\n\r\n", {"", "", "<end>"}},
      {a1024 + "\nok\n", {a1024, "ok", "<end>"}},
      {a1025 + "\nok\n", {"<long>", "ok", "<end>"}},
      {a1024 + "\r\nok\n", {"<long>", "ok", "<end>"}},
      {a1023 + "\r\nok\n", {a1023, "ok", "<end>"}},
      {std::string(5000, 'b') + "\nok", {"<long>", "ok", "<end>"}},
      {std::string(5000, 'b'), {"<long>", "<end>"}},
      {a1025, {"<long>", "<end>"}},
  };
  for (const Row& r : rows) EXPECT_EQ(readAll(r.in, 1024), r.want) << r.in.size();
}

CLI_TEST_F(LoginInputTest, MatchesThePlainRule) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string in;
    int lines = static_cast<int>(rng() % 12);
    for (int i = 0; i < lines; ++i) {
      // About one line in four has 1000 to 1099 letters, around the 1024 limit and the buffer
      // size; the others have 0 to 39, around the limit of 16.
      size_t len = rng() % 4 == 0 ? 1000 + rng() % 100 : rng() % 40;
      for (size_t k = 0; k < len; ++k) in.push_back(static_cast<char>('a' + rng() % 26));
      if (rng() % 3 == 0) in.push_back('\r');
      if (i + 1 < lines || rng() % 2) in.push_back('\n');
    }
    size_t max = rng() % 2 ? 1024 : 16;
    ASSERT_EQ(readAll(in, max), reference(in, max)) << "round " << round;
  }
}

CLI_TEST_F(LoginInputTest, ShadowLookup) {
  struct Row {
    std::string file;
    bool found;
    std::string hash;
    int64_t expiry;
    std::string error;
  };
  // The first entry with at least two fields wins, and the expiry is the eighth field: empty or
  // absent gives -1.
  const Row rows[] = {
      {"root:!:1::::::\nalice:H\n", true, "H", -1, ""},
      {"alice:H:1:0:99999:7::19000:\nalice:second\n", true, "H", 19000, ""},
      {"alice:H:1:0:99999:7:::\r\n", true, "H", -1, ""},
      {"alice\nbob:H\n", false, "", -1, ""},
      {"alice:H:1:0:99999:7::x:\n", false, "", -1, "invalid shadow entry for alice"},
      {"alice:H:1:0:99999:7::-1:\n", false, "", -1, "invalid shadow entry for alice"},
  };
  for (const Row& r : rows) {
    writeFile("shadow", r.file);
    Result<ShadowAccount> got = findShadowAccount(path("shadow"), "alice");
    EXPECT_EQ(got.err.str(), r.error) << r.file;
    if (!r.error.empty()) continue;
    EXPECT_EQ(got.value.found, r.found) << r.file;
    EXPECT_EQ(got.value.hash, r.hash) << r.file;
    EXPECT_EQ(got.value.expiry, r.expiry) << r.file;
  }
  EXPECT_EQ(findShadowAccount(path("missing"), "alice").err.str(),
            "open " + path("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kez
