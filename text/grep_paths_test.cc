// grep's fast paths against its plain path: every search runs twice
// in-process, once as GrepMatcher chooses and once forced onto the plain
// path (the expression on each line alone), and both runs must write the
// same bytes, report the same errors and end with the same status. The
// generated inputs come with carriage returns and without: a block that
// holds one is searched line by line, so only the inputs without bring the
// roads over whole blocks to the comparison, and the roads the blocks take
// are counted to show that they do.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/in_process.h"
#include "tests/test_kind.h"
#include "text/grep_match.h"

namespace kez {
namespace {

struct Outcome : test::InProcessOutcome {
  GrepRoadCounts roads;  // the blocks of the run, by road
};

// grep ARGS FILE with FILE holding input, its standard error caught too.
Outcome grepOnce(const std::vector<std::string>& args, const std::string& input, bool plain) {
  static test::InProcessCatcher catcher;
  int in = memfd_create("kez-grep-in", MFD_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_EQ(pwrite(in, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
  std::vector<std::string> argv = args;
  const std::string path = "/proc/self/fd/" + std::to_string(in);
  argv.push_back(path);
  forceGrepPlainPath(plain);
  Outcome o;
  static_cast<test::InProcessOutcome&>(o) =
      catcher.run([&](int out) { return grepTo(argv, out, &o.roads); });
  forceGrepPlainPath(false);
  close(in);
  // The file's name as the same for every run.
  for (std::string* s : {&o.out, &o.err})
    for (size_t at; (at = s->find(path)) != std::string::npos;) s->replace(at, path.size(), "FILE");
  return o;
}

const std::string kKelvin = "\xe2\x84\xaa", kLongS = "\xc5\xbf";

// A pattern and the path grep takes for it without options.
struct PatternCase {
  std::vector<std::string> args;
  GrepPath path;
};

std::vector<PatternCase> patternCases() {
  std::vector<PatternCase> cases = {
      {{"ab"}, GrepPath::kLiteral},
      {{"b\r"}, GrepPath::kLiteral},
      {{"caf\xc3\xa9"}, GrepPath::kLiteral},
      {{"[ab_]"}, GrepPath::kByteSet},
      {{"^[ab]"}, GrepPath::kByteSet},
      {{"b$"}, GrepPath::kByteSet},
      {{"-E", "(a|x)"}, GrepPath::kByteSet},
      {{"[\xc3\xa9]"}, GrepPath::kBlock},
      {{"[\xc3\xa9x]"}, GrepPath::kBlock},
      {{"-E", "([\xc3\xa9]|[\xc3\xbc])"}, GrepPath::kBlock},
      {{"[^a]"}, GrepPath::kBlock},
      {{"a.*b"}, GrepPath::kBlock},
      {{"^$"}, GrepPath::kBlock},
      {{"-E", "x*"}, GrepPath::kBlock},
      {{""}, GrepPath::kBlock},
      {{"\\(ab\\)*c"}, GrepPath::kBlock},
      {{"."}, GrepPath::kBlock},
      {{"-E", "[0-9]+ (code|Error)"}, GrepPath::kRequired},
      {{"-E", "xAB|bcx_"}, GrepPath::kRequired},
      {{"-E", "dis.|sky"}, GrepPath::kRequired},
      {{"key.*s"}, GrepPath::kRequired},
      {{"sky"}, GrepPath::kLiteral},
      {{"^world"}, GrepPath::kRequired},
      {{"-e", "ab", "-e", "cd"}, GrepPath::kPatternSet},
      {{"-e", "key", "-e", "a.b", "-e", "^s"}, GrepPath::kPatternSet},
  };
  // Enough expressions for the set's prefilter.
  PatternCase many{{}, GrepPath::kPatternSet};
  for (int k = 0; k < 24; ++k) {
    many.args.push_back("-e");
    many.args.push_back((k % 2 == 0 ? "ab" : "sk") + std::string(static_cast<size_t>(k % 5), 'y') +
                        (k % 3 == 0 ? "[x_]" : "e*s"));
  }
  cases.push_back(many);
  return cases;
}

// The option sets every pattern runs under.
const std::vector<std::vector<std::string>> kOptionSets = {
    {},
    {"-i"},
    {"-w"},
    {"-x"},
    {"-v"},
    {"-c"},
    {"-n"},
    {"-F"},
    {"-i", "-w"},
    {"-i", "-x"},
    {"-v", "-n"},
    {"-c", "-v"},
    {"-i", "-F"},
    {"-w", "-F"},
    {"-x", "-F"},
    {"-i", "-v"},
    {"-m", "3", "-n"},
    {"-l"},
};

// Texts of every kind a line may hold: plain words, the characters that fold
// with "k" and "s", other characters beyond ASCII, invalid UTF-8, NUL and
// carriage returns in the middle and at the ends of lines.
std::string randomText(std::mt19937& rng, size_t size, bool longLines) {
  const std::vector<std::string> words = {"ab",
                                          "cd",
                                          "key",
                                          "KEY",
                                          kKelvin + "ey",
                                          "sky",
                                          "s" + kKelvin + "y",
                                          "disk",
                                          "DI" + kLongS + "K",
                                          kLongS,
                                          "is",
                                          "ask",
                                          "caf\xc3\xa9",
                                          "\xc3\xbc"
                                          "ber",
                                          "x",
                                          "b.a",
                                          "bcx_",
                                          "xab",
                                          "abyx",
                                          "skyyes",
                                          "12 code",
                                          "7 Error",
                                          "a_ab",
                                          "\xff",
                                          "\xc3",
                                          std::string("a\0b", 3),
                                          "\r",
                                          "",
                                          "_",
                                          "GET",
                                          "abc",
                                          "c"};
  std::string s;
  while (s.size() < size) {
    int count = static_cast<int>(rng() % 7);
    std::string line;
    for (int w = 0; w < count; ++w) {
      if (w > 0) line += rng() % 5 == 0 ? "\t" : " ";
      line += words[rng() % words.size()];
    }
    if (longLines && rng() % 200 == 0) line.append(70000 + rng() % 3000, rng() % 2 ? 'b' : 'y');
    if (rng() % 9 == 0) line += '\r';
    s += line + "\n";
  }
  return s;
}

// An input, and the roads that blocks of it must take, each at least once,
// over the runs whose path GrepMatcher chooses.
struct Input {
  std::string name, text;
  std::vector<GrepRoad> roads;
};

// The inputs: a small one and one of many blocks whose lines fall across
// the reader's 64 KiB blocks wherever they fall, each with and without a
// final newline (an unterminated last line ending in a required string
// that does not match, too), and each again without its carriage returns.
// A block with one is searched line by line, so only the inputs without
// them bring every road over whole blocks to the comparison.
std::vector<Input> inputs() {
  std::mt19937 rng(4242);
  std::vector<Input> in;
  std::string small = randomText(rng, 3000, false);
  std::string large = randomText(rng, 300000, true);
  const std::vector<GrepRoad> withCR = {GrepRoad::kLines, GrepRoad::kSet, GrepRoad::kLiteral};
  in.push_back({"small", small, withCR});
  in.push_back({"small, no final newline", small + "GET /index.html 200 keyss x code", withCR});
  in.push_back({"large", large, withCR});
  in.push_back({"large, no final newline", large.substr(0, large.size() - 1), withCR});
  in.push_back({"empty", "", {}});
  in.push_back({"one line, no newline", "hello world", {}});
  const std::vector<GrepRoad> wholeBlocks = {GrepRoad::kSet, GrepRoad::kByteSet, GrepRoad::kLiteral,
                                             GrepRoad::kCandidates, GrepRoad::kBlockSearch};
  for (size_t i = 0; i < 4; ++i) {
    Input plain = in[i];
    std::erase(plain.text, '\r');
    plain.name += ", no carriage return";
    plain.roads = wholeBlocks;
    in.push_back(plain);
  }
  return in;
}

class GrepPaths : public ::testing::TestWithParam<int> {};

CLI_TEST_P(GrepPaths, AgreeWithThePlainPath) {
  const Input in = inputs()[static_cast<size_t>(GetParam())];
  const std::string& name = in.name;
  const std::string& input = in.text;
  const bool hasCR = input.find('\r') != std::string::npos;
  GrepRoadCounts roads;
  for (const PatternCase& p : patternCases()) {
    for (const std::vector<std::string>& opts : kOptionSets) {
      std::vector<std::string> args = opts;
      args.insert(args.end(), p.args.begin(), p.args.end());
      if (p.args.size() == 1) args.insert(args.end() - 1, "-e");  // "-" patterns stay patterns
      Outcome fast = grepOnce(args, input, false);
      Outcome plain = grepOnce(args, input, true);
      std::string row;
      for (const std::string& a : args) row += " '" + a + "'";
      ASSERT_NE(plain.status, 2) << name << ":" << row << ": " << plain.err;
      ASSERT_EQ(fast.status, plain.status) << name << ":" << row;
      ASSERT_EQ(fast.err, plain.err) << name << ":" << row;
      ASSERT_TRUE(fast.out == plain.out) << name << ":" << row << "\nfast:\n"
                                         << fast.out.substr(0, 2000) << "\nplain:\n"
                                         << plain.out.substr(0, 2000);
      // Without a carriage return no block needs the lines one by one.
      if (!hasCR) {
        EXPECT_EQ(fast.roads[GrepRoad::kLines], 0u) << name << ":" << row;
      }
      for (size_t r = 0; r < kGrepRoads; ++r) roads.blocks[r] += fast.roads.blocks[r];
    }
  }
  for (GrepRoad r : in.roads)
    EXPECT_GT(roads[r], 0u) << name << ": no block took road " << static_cast<int>(r);
}

INSTANTIATE_TEST_SUITE_P(Inputs, GrepPaths, ::testing::Range(0, 10));

// The table above reaches every path, and the switch reaches the plain one.
TEST(GrepPathChoice, TheTableReachesEveryPath) {
  std::set<GrepPath> seen;
  for (const PatternCase& p : patternCases()) {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < p.args.size(); ++i) {
      if (p.args[i] == "-E" || p.args[i] == "-e") continue;
      patterns.push_back(p.args[i]);
    }
    bool ere = p.args[0] == "-E";
    for (bool icase : {false, true}) {
      auto m = GrepMatcher::build(patterns, {.ignoreCase = icase, .extended = ere});
      ASSERT_FALSE(m.err) << p.args[0];
      if (!icase) {
        EXPECT_EQ(m.value->path(), p.path) << p.args.back();
      }
      seen.insert(m.value->path());
    }
  }
  EXPECT_EQ(seen.size(), 6u);  // every path but the plain one
  EXPECT_TRUE(seen.count(GrepPath::kFoldedLiteral));
  forceGrepPlainPath(true);
  auto m = GrepMatcher::build({"ab"}, {});
  forceGrepPlainPath(false);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value->path(), GrepPath::kPlain);
}

}  // namespace
}  // namespace kez
