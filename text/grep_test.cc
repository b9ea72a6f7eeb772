#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/test_kind.h"
#include "text/posix_regex.h"

namespace kez {
namespace {

using test::Case;
using test::CliTest;
using test::RunOptions;
using test::RunResult;

class GrepTest : public CliTest {};

CLI_TEST_F(GrepTest, OptionsAndSelection) {
  const std::string words = "ab\nx ab y\nxaby\na_ab\n";
  checkCases({
      {{"grep", "-w", "ab"}, words, "ab\nx ab y\n", "", 0},
      {{"grep", "-x", "ab"}, words, "ab\n", "", 0},
      {{"grep", "-e", "a", "-e", "b"}, "a\nc\nb\n", "a\nb\n", "", 0},
      {{"grep", "a+b"}, "a+b\naab\n", "a+b\n", "", 0},
      {{"grep", "-E", "a+b"}, "a+b\naab\n", "aab\n", "", 0},
      {{"grep", "a\\{2\\}b"}, "aab\nab\n", "aab\n", "", 0},
      {{"grep", "-F", "a.*"}, "a.*b\naxx\n", "a.*b\n", "", 0},
      {{"grep", "-F", "-E", "a|b"}, "a|b\na\n", "a|b\n", "", 0},
      {{"grep", "-i", "ABC"}, "xabcx\nab\n", "xabcx\n", "", 0},
      {{"grep", "--ignore-case", "--line-number", "B"}, "a\nb\n", "2:b\n", "", 0},
      {{"grep", "-v", "-c", "x"}, "x\ny\nz", "2\n", "", 0},
      {{"grep", "-vn", "x"}, "x\ny\nx\nz", "2:y\n4:z\n", "", 0},
      {{"grep", "-m2", "x"}, "x1\nx2\nx3\n", "x1\nx2\n", "", 0},
      {{"grep", "-m", "1k", "-c", "x"}, "x\nx\n", "2\n", "", 0},
      {{"grep", "-m", "0", "-c", "x"}, "x\n", "0\n", "", 1},
      {{"grep", "-m", "1", "-v", "-n", "x"}, "x\ny\nz\n", "2:y\n", "", 0},
      {{"grep", "-H", "x"}, "x\n", "(standard input):x\n", "", 0},
      {{"grep", "-Hc", "x"}, "x\n", "(standard input):1\n", "", 0},
      {{"grep", "-l", "x"}, "x\nx\n", "(standard input)\n", "", 0},
      {{"grep", "-q", "x"}, "y\nx\n", "", "", 0},
      {{"grep", "--quiet", "x"}, "y\n", "", "", 1},
      {{"grep", "--", "-v"}, "a-v\nb\n", "a-v\n", "", 0},
      {{"grep", "-ea"}, "a\nb\n", "a\n", "", 0},
      {{"grep", "-em"}, "m\nx\n", "m\n", "", 0},
      {{"grep", "-e", "-v"}, "a-v\nb\n", "a-v\n", "", 0},
      {{"grep", "", "-"}, "a\n\n", "a\n\n", "", 0},
      {{"grep", "x"}, "ax\r\nb\r\n", "ax\n", "", 0},
      {{"grep", "x$"}, "ax\r\nbx\n", "ax\nbx\n", "", 0},
      {{"grep", "-c", "^$"}, "a\n\r\nb\n", "1\n", "", 0},
      {{"grep", "^b"}, "ab\nb\n", "b\n", "", 0},
      {{"grep", "^$"}, "a\nb\n", "", "", 1},
      {{"grep", "-vc", "x*"}, "a\nb\n", "0\n", "", 1},
      {{"grep", "-xE", "[ab]*"}, "a\nbc\n", "a\n", "", 0},
      {{"grep", "-E", "a$|^c"}, "ab\nba\nca\n", "ba\nca\n", "", 0},
      {{"grep", "-E", "a[^x]b"}, "a\nb\naxb\nayb\n", "ayb\n", "", 0},
      {{"grep", "-E", "\\t"}, "a\tb\nt\n", "a\tb\n", "", 0},
      // Lines are first filtered for " code" or " error" in either case.
      {{"grep", "-E", "[0-9] (code|Error)"},
       "1 Error\n2 error\n3 code\nx code\n4 CODE\n",
       "1 Error\n3 code\n",
       "",
       0},
      // Folded, "s" and "k" also match LATIN SMALL LETTER LONG S and KELVIN
      // SIGN, which the filter's pieces leave out.
      {{"grep", "-i", "-E", "section|sky"},
       "\xc5\xbf"
       "ection\nSECTION\nxection\ns\xe2\x84\xaay\n",
       "\xc5\xbf"
       "ection\nSECTION\ns\xe2\x84\xaay\n",
       "",
       0},
      {{"grep", "-c", "last"}, "first\nlast", "1\n", "", 0},
      {{"grep", "y"}, "x\n", "", "", 1},
  });
}

// A last line without a newline that holds a string every match needs, yet
// does not match, ends the search of its input like any other line.
CLI_TEST_F(GrepTest, UnterminatedLastLineHoldingARequiredString) {
  const std::string get = "GET /index.html 200";
  const std::string ere = "GET /index.html [45][0-9]{2}";
  makeDir("d");
  writeFile("d/log", "GET /a 404\n" + get);
  checkCases({
      {{"grep", "^world"}, "hello world", "", "", 1},
      {{"grep", "-E", ere}, get, "", "", 1},
      {{"grep", "-q", "-E", ere}, get, "", "", 1},
      {{"grep", "-c", "-E", ere}, get, "0\n", "", 1},
      {{"grep", "-v", "-E", ere}, get, get + "\n", "", 0},
      {{"grep", "-l", "-E", ere}, get, "", "", 1},
      {{"grep", "-n", "-E", ere}, "GET /index.html 500\n" + get, "1:GET /index.html 500\n", "", 0},
      {{"grep", "-i", "-E", ere}, "get /index.html 2000", "", "", 1},
      {{"grep", "-r", "-E", "GET /.* [45][0-9]{2}", "d"}, "", "d/log:GET /a 404\n", "", 0},
      {{"grep", "-rc", "-E", ere, "d"}, "", "d/log:0\n", "", 1},
  });
}

// A bracket expression whose members are characters of several bytes
// matches those characters.
CLI_TEST_F(GrepTest, BracketOfCharactersBeyondASCII) {
  const std::string words = "café\nabc\nüber\nx\n";
  checkCases({
      {{"grep", "[é]"}, words, "café\n", "", 0},
      {{"grep", "-v", "[é]"}, words, "abc\nüber\nx\n", "", 0},
      {{"grep", "-c", "[éx]"}, words, "2\n", "", 0},
      {{"grep", "[ÄÖÜ]"}, "Äpfel\nApfel\n", "Äpfel\n", "", 0},
      {{"grep", "-E", "([é]|[ü])"}, words, "café\nüber\n", "", 0},
      {{"grep", "^[é]"}, "été\ncafé\n", "été\n", "", 0},
      {{"grep", "[é]$"}, "café\nété x\n", "café\n", "", 0},
      {{"grep", "[é]"}, "café", "café\n", "", 0},
  });
}

CLI_TEST_F(GrepTest, UsageAndPatternErrors) {
  checkCases({
      {{"grep"}, "", "", "grep: no pattern given\n", 2},
      {{"grep", "-e"}, "", "", "grep: option requires an argument -- 'e'\n", 2},
      {{"grep", "x", "-m"}, "", "", "grep: option requires an argument -- 'm'\n", 2},
      {{"grep", "-m", "1.5", "x"}, "", "", "grep: invalid max count \"1.5\"\n", 2},
      {{"grep", "-m", "-1", "x"}, "", "", "grep: invalid max count \"-1\"\n", 2},
      {{"grep", "-ie", "x"}, "", "", "grep: invalid option -- 'e'\n", 2},
      {{"grep", "--max-count=1", "x"}, "", "", "grep: invalid option -- '-'\n", 2},
      {{"grep", "-o", "x"}, "", "", "grep: invalid option -- 'o'\n", 2},
      // -e and -m are values only as the first letter of a word; an unknown
      // letter is named by its first byte.
      {{"grep", "-cm", "1", "x"}, "", "", "grep: invalid option -- 'm'\n", 2},
      {{"grep", "-iZe", "x"}, "", "", "grep: invalid option -- 'Z'\n", 2},
      {{"grep", "-i\xc3\xa9", "x"}, "", "", "grep: invalid option -- '\xc3'\n", 2},
      {{"grep", "\\(a\\)\\1"},
       "",
       "",
       "grep: regular-expression backreferences such as \\1 are not supported by RE2\n",
       2},
      {{"grep", "-E", "\\d"}, "", "", "grep: invalid escape sequence: \\d\n", 2},
      {{"grep", "-E", "(?i)a"}, "", "", "grep: no argument for repetition operator: ?\n", 2},
      {{"grep", "a\\{,3\\}"}, "", "", "grep: invalid BRE interval \\{,3\\}\n", 2},
      {{"grep", "[a"}, "", "", "grep: unterminated bracket expression\n", 2},
      // In a set of patterns the joined expression still names the fault.
      {{"grep", "-E", "-e", "a", "-e", "a**"}, "", "", "grep: bad repetition operator: **\n", 2},
      {{"grep", "-F", "-e", "a", "-e", "b\xff"}, "", "", "grep: invalid UTF-8\n", 2},
      {{"grep", "-E", "-e", "a", "-e", "\\d"}, "", "", "grep: invalid escape sequence: \\d\n", 2},
      {{"grep", "-e", "a", "-e", "a\\{1001\\}"},
       "",
       "",
       "grep: invalid repetition size: {1001}\n",
       2},
      {{"grep", "-E", "-e", "x(", "-e", "a"}, "", "", "grep: missing ): (x()|(a)\n", 2},
  });
}

CLI_TEST_F(GrepTest, Files) {
  writeFile("f", "x1\ny\nx2\n");
  writeFile("g", "nothing\n");
  makeDir("d");
  checkCases({
      {{"grep", "x", "f", "g"}, "", "f:x1\nf:x2\n", "", 0},
      {{"grep", "-h", "-H", "x", "f", "g"}, "", "x1\nx2\n", "", 0},
      {{"grep", "-c", "x", "f", "g"}, "", "f:2\ng:0\n", "", 0},
      {{"grep", "-c", "-l", "x", "f", "g"}, "", "f\n", "", 0},
      // With -e every operand is a file, the first one too.
      {{"grep", "f", "-e", "y"}, "", "y\n", "", 0},
      {{"grep", "-n", "x", "-", "f"}, "x0\n", "(standard input):1:x0\nf:1:x1\nf:3:x2\n", "", 0},
      {{"grep", "x", "nosuch"},
       "",
       "",
       "grep: nosuch: open nosuch: no such file or directory\n",
       2},
      {{"grep", "x", "d", "f"}, "", "f:x1\nf:x2\n", "grep: d: Is a directory\n", 2},
      {{"grep", "-q", "x", "nosuch", "f"},
       "",
       "",
       "grep: nosuch: open nosuch: no such file or directory\n",
       0},
      {{"grep", "-q", "x", "f", "nosuch"}, "", "", "", 0},
      {{"grep", "-q", "zz", "nosuch"},
       "",
       "",
       "grep: nosuch: open nosuch: no such file or directory\n",
       1},
      {{"grep", "-m", "0", "x", "nosuch"},
       "",
       "",
       "grep: nosuch: open nosuch: no such file or directory\n",
       2},
      // An operand met before -e is searched as a file.
      {{"grep", "f", "-e", "y"}, "", "y\n", "", 0},
  });
}

CLI_TEST_F(GrepTest, Recursive) {
  makeDir("t");
  makeDir("t/sub");
  writeFile("t/a", "hit a\n");
  writeFile("t/sub/b", "hit b\nmiss\n");
  writeFile("t/sub/c", "miss\n");
  ASSERT_EQ(symlink("a", path("t/link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("t/sub/fifo").c_str(), 0644), 0);
  RunOptions inT;
  inT.cwd = path("t");
  RunResult r = run("grep", {"-r", "hit"}, inT);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "a:hit a\nsub/b:hit b\n");
  EXPECT_EQ(r.status, 0);
  inT.cwd = dir();
  checkCases(
      {
          {{"grep", "-r", "hit", "t/"}, "", "t/a:hit a\nt/sub/b:hit b\n", "", 0},
          {{"grep", "-rc", "hit", "t/sub"}, "", "t/sub/b:1\nt/sub/c:0\n", "", 0},
          {{"grep", "-rl", "hit", "t/link", "t"}, "", "t/link\nt/a\nt/sub/b\n", "", 0},
          {{"grep", "-rh", "b", "t"}, "", "hit b\n", "", 0},
          {{"grep", "-r", "x", "-"}, "", "", "grep: -: stat -: no such file or directory\n", 2},
          {{"grep", "-rq", "hit", "t"}, "", "", "", 0},
      },
      inT);
  // A link to a directory named on the command line is searched through.
  ASSERT_EQ(symlink("t/sub", path("sl").c_str()), 0);
  r = run("grep", {"-r", "hit", "sl"});
  EXPECT_EQ(r.out, "sl/b:hit b\n");
}

// Files of a walk are read up to the size they had when opened; the ends of
// blocks and of the read buffer fall where they fall.
CLI_TEST_F(GrepTest, RecursiveReadsEachFileToItsEnd) {
  makeDir("w");
  writeFile("w/empty", "");
  writeFile("w/unterminated", "x\nhit u");
  std::string longLine(65536 - 4, 'a');
  writeFile("w/full", "hi\n" + longLine.substr(1) + "\n");  // exactly one buffer
  writeFile("w/nonl", std::string(65536, 'h'));             // one buffer, no newline
  writeFile("w/over", "hit 1\n" + longLine + "\nhit 2");    // crosses the buffer
  RunOptions inW;
  inW.cwd = path("w");
  checkCases(
      {{{"grep", "-rc", "h"}, "", "empty:0\nfull:1\nnonl:1\nover:2\nunterminated:1\n", "", 0},
       {{"grep", "-r", "hit"}, "", "over:hit 1\nover:hit 2\nunterminated:hit u\n", "", 0},
       {{"grep", "-rn", "a$"},
        "",
        "full:2:" + longLine.substr(1) + "\nover:2:" + longLine + "\n",
        "",
        0}},
      inW);
}

CLI_TEST_F(GrepTest, LineTooLongIsAReadError) {
  std::string big(64 * 1024 * 1024, 'a');
  writeFile("big", "x\n" + big + "\nx\n");
  writeFile("ok", "x\n");
  RunResult r = run("grep", {"x", "big", "ok"});
  EXPECT_EQ(r.out, "big:x\nok:x\n");
  EXPECT_EQ(r.err, "grep: big: line too long\n");
  EXPECT_EQ(r.status, 2);
}

// The block-wide search must select exactly the lines that matching each line
// alone selects. Random inputs mix short and long lines, carriage returns,
// empty lines and a missing final newline, and cross the reader's block size.
std::vector<std::string> referenceLines(const std::string& in) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string::npos ? in.size() : nl;
    std::string line = in.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// One random input per round: rounds 0 to 2 small, 3 to 5 large (many
// blocks), 6 without carriage returns; odd rounds end without a newline. Each round is a test of
// its own so that the sanitizer build runs them side by side.
class GrepBlockSearch : public GrepTest, public ::testing::WithParamInterface<int> {};

CLI_TEST_P(GrepBlockSearch, AgreesWithLineByLine) {
  const int round = GetParam();
  std::mt19937 rng(12345 + round);
  const char alphabet[] = "aab bcx_\r\n\n\n.é";
  auto randomText = [&](size_t n) {
    std::string s;
    while (s.size() < n) {
      std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
      s.push_back(alphabet[pick(rng)]);
      if (rng() % 4000 == 0) s.append(70000, 'b');  // longer than one block
    }
    return s;
  };
  struct P {
    std::vector<std::string> args;  // options and the pattern
    std::string ere;                // the same selection as one ERE for the reference
    bool icase = false;
  };
  std::vector<P> patterns = {
      {{"ab"}, "ab"},
      {{"-F", "b.a"}, "b\\.a"},
      {{"b\r"}, "b\r"},
      {{"-E", "^a|b$"}, "^a|b$"},
      {{"-E", "a[^x]b"}, "a[^x]b"},
      {{"-E", "a[[:space:]]*c"}, "a[[:space:]]*c"},
      {{"^$"}, "^$"},
      {{"-w", "ab"}, "(^|[^[:alnum:]_])(ab)($|[^[:alnum:]_])"},
      {{"-x", "-E", "[ab]*"}, "^([ab]*)$"},
      {{"-i", "AB"}, "AB", true},
      {{"-E", "x.*"}, "x.*"},
      {{"é"}, "é"},
      {{"-x", "ab"}, "^(ab)$"},
      {{"-xF", "b"}, "^(b)$"},
      // One character of a set, looked up without the engine.
      {{"-E", "(a|x)"}, "(a|x)"},
      {{"^[ab]"}, "^[ab]"},
      {{"b$"}, "b$"},
      {{"^c$"}, "^c$"},
      {{"[_.]"}, "[_.]"},
      // Lines are filtered first for strings every match holds (the filter
      // folds case; the expression decides).
      {{"-E", "(bcx|ab_)[a ]*b"}, "(bcx|ab_)[a ]*b"},
      {{"-E", "xAB|bcx_"}, "xAB|bcx_"},
      {{"-i", "-E", "A.*BCX"}, "A.*BCX", true},
  };
  // Pattern sets: fixed strings in one automaton, and expressions behind the
  // prefilter once there are more than a handful.
  std::vector<P> sets = {
      {{"-F", "-e", "ab", "-e", "b.", "-e", "\r"}, "(ab)|(b\\.)|(\r)"},
      {{"-F", "-i", "-e", "AB", "-e", "cX"}, "(AB)|(cX)", true},
      {{"-F", "-x", "-e", "ab", "-e", "b"}, "(^(ab)$)|(^(b)$)"},
  };
  P many{{"-E"}, ""};
  for (int k = 0; k < 40; ++k) {
    std::string e = k % 2 == 0 ? "ab" : "c";
    e.append(static_cast<size_t>(k % 2 == 0 ? k % 5 : k % 7), k % 2 == 0 ? 'b' : 'x');
    e += k % 2 == 0 ? "[x_]" : "b+a";
    many.args.push_back("-e");
    many.args.push_back(e);
    many.ere += k > 0 ? "|(" : "(";
    many.ere += e;
    many.ere += ")";
  }
  sets.push_back(many);
  P manyWords = many;
  manyWords.args.insert(manyWords.args.begin(), "-w");
  manyWords.ere.clear();
  for (size_t k = 2; k < many.args.size(); k += 2)
    manyWords.ere.append(k > 2 ? "|((^|[^[:alnum:]_])(" : "((^|[^[:alnum:]_])(")
        .append(many.args[k])
        .append(")($|[^[:alnum:]_]))");
  sets.push_back(manyWords);
  patterns.insert(patterns.end(), sets.begin(), sets.end());
  const size_t firstExtra = 14;  // the patterns after these run in a few rounds only
  {
    std::string in = randomText(round < 3 ? 2000 : round < 6 ? 300000 : 100000);
    if (round % 2 == 1 && !in.empty() && in.back() == '\n') in.pop_back();
    // Blocks without a carriage return take the block-wide roads.
    if (round == 6) std::erase(in, '\r');
    writeFile("in", in);
    std::vector<std::string> lines = referenceLines(in);
    for (size_t k = 0; k < patterns.size(); ++k) {
      const P& p = patterns[k];
      if (k >= firstExtra && round != 1 && round != 3 && round != 6) continue;
      auto re = compilePOSIXERE(p.ere, p.icase);
      ASSERT_FALSE(re.err) << p.ere;
      std::string want, wantInv;
      size_t n = 0, nInv = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        bool m = RE2::PartialMatch(lines[i], *re.value);
        (m ? want : wantInv) += std::to_string(i + 1) + ":" + lines[i] + "\n";
        (m ? n : nInv)++;
      }
      for (bool inv : {false, true}) {
        auto grep = [&](std::string opt) {
          std::vector<std::string> args = {"grep"};
          if (!opt.empty()) args.push_back(opt);
          args.insert(args.end(), p.args.begin(), p.args.end());
          args.push_back("in");
          return kez(args).out;
        };
        EXPECT_EQ(grep(inv ? "-vn" : "-n"), inv ? wantInv : want)
            << p.ere << " inv=" << inv << " round " << round;
        EXPECT_EQ(grep(inv ? "-vc" : "-c"), std::to_string(inv ? nInv : n) + "\n") << p.ere;
        // Without line numbers selected runs are written as whole spans.
        std::string plain;
        for (size_t i = 0; i < lines.size(); ++i)
          if (RE2::PartialMatch(lines[i], *re.value) != inv) plain += lines[i] + "\n";
        EXPECT_EQ(grep(inv ? "-v" : ""), plain) << p.ere << " inv=" << inv;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, GrepBlockSearch, ::testing::Range(0, 7));

// Folded, "k" and "s" also match KELVIN SIGN and LATIN SMALL LETTER LONG S.
// Blocks without those characters are filtered for whole strings (a folded
// fixed string is then found without the expression), blocks with them for
// the pieces between; both must select what the expression selects.
CLI_TEST_F(GrepTest, FoldedStringsAcrossBlocks) {
  std::mt19937 rng(515);
  const std::string kelvin = "\xe2\x84\xaa", longS = "\xc5\xbf";
  const std::vector<std::string> words = {
      "key",  "KEY", kelvin + "ey", "disk", "DI" + longS + "K", "is", "I" + longS, "sky", "ask",
      kelvin, "foo", "bar",         "x"};
  std::string in;
  // Stretches of plain text longer than a read block between lines that hold
  // the two characters.
  while (in.size() < 600000) {
    bool plain = (in.size() / 150000) % 2 == 0;
    std::string line;
    for (int w = static_cast<int>(rng() % 8); w > 0; --w) {
      const std::string& word = words[rng() % words.size()];
      bool special =
          word.find(kelvin) != std::string::npos || word.find(longS) != std::string::npos;
      if (plain && special) continue;
      line += word + " ";
    }
    in += line + "\n";
  }
  writeFile("in", in);
  std::vector<std::string> lines = referenceLines(in);
  for (std::string ere : {"key", "is", "ask", "k[a-z]y", "disk|x", "s.*k"}) {
    auto re = compilePOSIXERE(ere, true);
    ASSERT_FALSE(re.err) << ere;
    std::string want;
    for (size_t i = 0; i < lines.size(); ++i)
      if (RE2::PartialMatch(lines[i], *re.value))
        want += std::to_string(i + 1) + ":" + lines[i] + "\n";
    EXPECT_EQ(kez({"grep", "-n", "-i", "-E", ere, "in"}).out, want) << ere;
  }
}

}  // namespace
}  // namespace kez
