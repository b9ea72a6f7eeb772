// The shell language in-process: tokens, assignment words, expansion and
// simple commands, as tables, and the tokenizer and expansion against
// generated texts whose words and values are known.
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "process/shell.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

// Words in brackets, operators in angle brackets, literal dollar markers as
// "\$": [echo] [\$HOME] <;> [x]
std::string render(const std::vector<ShellToken>& tokens) {
  std::string out;
  for (const ShellToken& t : tokens) {
    if (!out.empty()) out += ' ';
    std::string text = t.text;
    for (size_t at; (at = text.find(literalDollarMarker)) != std::string::npos;)
      text.replace(at, literalDollarMarker.size(), "\\$");
    out += t.isOperator ? "<" + text + ">" : "[" + text + "]";
  }
  return out;
}

std::string withMarkers(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '$')
      out += literalDollarMarker;
    else
      out.push_back(c);
  }
  return out;
}

TEST(ShellTokens, Table) {
  struct Row {
    std::string text, tokens;
  };
  const std::vector<Row> rows = {
      {"echo '' x", "[echo] [] [x]"},
      {"a'b c'd", "[ab cd]"},
      {"a\\ b", "[a b]"},
      {"'$HOME' \\$HOME \"\\$HOME\" \"$HOME\"", "[\\$HOME] [\\$HOME] [\\$HOME] [$HOME]"},
      {"a\\\nb \"c\\\nd\"", "[a\nb] [c\nd]"},
      {"a#b a #b\nc", "[a#b] [a] <\n> [c]"},
      {"'' #b", "[]"},
      {"''#b", "[]"},
      {"x\\#y \\#z", "[x#y] [#z]"},
      {"a;;b", "[a] <;> <;> [b]"},
      {"a&&b|c>>f", "[a] <&&> [b] <|> [c] <>>> [f]"},
      {"cat << x", "[cat] <<> <<> [x]"},
      {"a&b||c>d<e", "[a] <&> [b] <||> [c] <>> [d] <<> [e]"},
      {"a>>>b", "[a] <>>> <>> [b]"},
      {"a\r\nb\r\n", "[a] <\n> [b] <\n>"},
      {"\t a \t", "[a]"},
      {"x\\", "[x]"},
      {"\\", ""},
      {"", ""},
      {"# only", ""},
      {"\"a\\b\\\"c\\`d\\\\\"", "[a\\b\"c`d\\]"},
      {"\"\\'\"", "[\\']"},
      {"'a\\b\"c\nd'", "[a\\b\"c\nd]"},
      {"\"x\" 'y'z\"\"", "[x] [yz]"},
      {"* ~ ( ) { } = `", "[*] [~] [(] [)] [{] [}] [=] [`]"},
      {"caf\xc3\xa9 \xff", "[caf\xc3\xa9] [\xff]"},
      {"a$ $ ${x", "[a$] [$] [${x]"},
  };
  for (const Row& r : rows) {
    Result<std::vector<ShellToken>> t = shellTokens(r.text);
    ASSERT_TRUE(t.ok()) << r.text << ": " << t.err.str();
    EXPECT_EQ(render(t.value), r.tokens) << "text: " << r.text;
  }
}

TEST(ShellTokens, UnterminatedQuoteGivesNoTokens) {
  for (std::string text : {"'", "\"", "echo a; echo \"b", "a 'b\\''", "\"\\\"", "ok\n'"}) {
    Result<std::vector<ShellToken>> t = shellTokens(text);
    EXPECT_EQ(t.err.str(), "unterminated quote") << text;
    EXPECT_TRUE(t.value.empty()) << text;
  }
}

TEST(ShellAssignment, Table) {
  struct Row {
    std::string word;
    bool ok;
    std::string name, value;
  };
  const std::vector<Row> rows = {
      {"A=1", true, "A", "1"},       {"_a9=x=y", true, "_a9", "x=y"},
      {"A=", true, "A", ""},         {"A=$B", true, "A", "$B"},
      {"1A=x", false, "", ""},       {"=x", false, "", ""},
      {"A-B=x", false, "", ""},      {"A", false, "", ""},
      {"\xc3\xa9=1", false, "", ""}, {"a b=1", false, "", ""},
  };
  for (const Row& r : rows) {
    std::optional<ShellAssignmentPair> a = shellAssignment(r.word);
    ASSERT_EQ(a.has_value(), r.ok) << r.word;
    if (a) {
      EXPECT_EQ(*a, (ShellAssignmentPair{r.name, r.value})) << r.word;
    }
  }
}

class ShellVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetShellState({"zero", "one"});
    setShellVariable("A", "1");
    setShellVariable("AB", "2");
    setShellVariable("10", "ten");
    setShellVariable("1x", "onex");
    setShellVariable("a b", "spaced");
    setShellVariable("V", "$A");
    ASSERT_EQ(setenv("KEZ_SHELL_TEST_ENV", "env", 1), 0);
  }
  void TearDown() override {
    unsetenv("KEZ_SHELL_TEST_ENV");
    resetShellState({});
  }
};

TEST_F(ShellVariablesTest, Expansion) {
  shellLastStatus = -1;
  const std::string pid = std::to_string(getpid());
  struct Row {
    std::string word, out;
  };
  const std::vector<Row> rows = {
      {"$A", "1"},
      {"$AB", "2"},
      {"${A}B", "1B"},
      {"$0 $1 $2", "zero one "},
      {"$10", "ten"},
      {"$1x", "onex"},
      {"${a b}", "spaced"},
      {"${}", ""},
      {"$", "$"},
      {"a$", "a$"},
      {"${x", "${x"},
      {"${A", "${A"},
      {"${A}${", "1${"},
      {"${${A}", ""},
      {"${x${A}", ""},
      {"${x $A", "${x 1"},
      {"$-", "-"},
      {"$/x", "/x"},
      {"$$", pid},
      {"${$}", pid},
      {"$?", "-1"},
      {"${?}", "-1"},
      {"$V", "$A"},
      {"$A$AB$A", "121"},
      {"$KEZ_SHELL_TEST_ENV", "env"},
      {"$UNSET_ZZ.", "."},
      {withMarkers("$A"), "$A"},
      {withMarkers("$") + "A", "$A"},
      {"$" + withMarkers("$"), "$"},
      {"${" + withMarkers("$") + "}", ""},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  for (const Row& r : rows) EXPECT_EQ(expandShellWord(r.word), r.out) << "word: " << r.word;
  // The empty name holds what read stored under it.
  shellVariables()[""] = "E";
  EXPECT_EQ(expandShellWord("$-$"), "E-$");
}

TEST_F(ShellVariablesTest, StoreGoesToTheEnvironmentOnlyForItsNames) {
  setShellVariable("KEZ_SHELL_TEST_ENV", "new");
  EXPECT_STREQ(getenv("KEZ_SHELL_TEST_ENV"), "new");
  EXPECT_EQ(shellVariables().count("KEZ_SHELL_TEST_ENV"), 0u);
  setShellVariable("KEZ_SHELL_TEST_OWN", "own");
  EXPECT_EQ(getenv("KEZ_SHELL_TEST_OWN"), nullptr);
  EXPECT_EQ(shellVariable("KEZ_SHELL_TEST_OWN"), "own");
  // A name no environment entry can have is looked up in the table alone.
  setShellVariable("a=b", "x");
  EXPECT_EQ(shellVariable("a=b"), "x");
  EXPECT_EQ(shellVariable(std::string("KEZ_SHELL_TEST_ENV\0x", 20)), "");
}

// Assignments, arguments and redirections of one command, rendered as
// "A=1 B=2 | cmd C=3 | <in >out" (">>out" for an append).
std::string renderCommand(const ShellSimpleCommand& c) {
  std::string out;
  for (const ShellAssignmentPair& a : c.assignments) out += a.name + "=" + a.value + " ";
  out += "|";
  for (const std::string& a : c.args) out += " " + a;
  out += " |";
  if (c.input) out += " <" + *c.input;
  if (c.output) out += (c.append ? " >>" : " >") + *c.output;
  return out;
}

TEST_F(ShellVariablesTest, Commands) {
  struct Row {
    std::string text, command;  // command: renderCommand, or the error
  };
  const std::vector<Row> rows = {
      {"A=1 B=2 cmd C=3", "A=1 B=2 | cmd C=3 |"},
      {"> f A=1 cmd", "A=1 | cmd | >f"},
      {"1A=x =x", "| 1A=x =x |"},
      {"X=$A Y=$X", "X=1 Y= | |"},
      {"cat << x", "| cat x | <<"},
      {"a > f >> g < h < i", "| a | <i >>g"},
      {"a >> f > g", "| a | >g"},
      {"a > $UNSET_ZZ", "| a | >"},
      {"echo $UNSET_ZZ x ''", "| echo  x  |"},
      {"a > > b", "| a b | >>"},
      {"'A=1' cmd", "A=1 | cmd |"},
      {"\\A=1 cmd", "A=1 | cmd |"},
      {"a'$A'=1", "| a$A=1 |"},
      {"", "| |"},
      {"a &", "unexpected \"&\""},
      {"a & b", "unexpected \"&\""},
      {"a ; b", "unexpected \";\""},
      {"a \n", "unexpected \"\\n\""},
      {"a >", "missing redirection target"},
      {"<", "missing redirection target"},
  };
  for (const Row& r : rows) {
    Result<std::vector<ShellToken>> t = shellTokens(r.text);
    ASSERT_TRUE(t.ok()) << r.text;
    Result<ShellSimpleCommand> c = shellCommand(t.value);
    EXPECT_EQ(c.ok() ? renderCommand(c.value) : c.err.str(), r.command) << "text: " << r.text;
  }
}

// Random words (any bytes of the language's special set), each written in a
// random mix of quoting forms and separated by blanks, comments and
// operators, tokenize back to exactly those words and operators; expanding a
// word gives the word back, since every dollar sign in it was quoted.
TEST(ShellTokens, QuotedWordsComeBack) {
  std::mt19937 rng(2024);
  const std::string alphabet = " \t\r\n'\"\\$#;&|<>`{}=*~()ab_9\xc3\xa9";
  const std::vector<std::string> operators = {";", "\n", "&", "&&", "|", "||", "<", ">", ">>"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto quoteChunk = [&](const std::string& chunk) {
    bool plain = chunk.find_first_not_of("ab_9=*~{}()") == std::string::npos && !chunk.empty();
    switch (pick(plain ? 4 : 3)) {
      case 0:
        if (chunk.find('\'') == std::string::npos) return "'" + chunk + "'";
        [[fallthrough]];
      case 1: {
        std::string out = "\"";
        for (char c : chunk) {
          if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
          out.push_back(c);
        }
        return out + "\"";
      }
      case 2: {
        std::string out;
        for (char c : chunk) out += std::string("\\") + c;
        // An escaped byte alone makes a word; an empty chunk needs quotes.
        return chunk.empty() ? std::string("''") : out;
      }
      default: return chunk;
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::vector<ShellToken> want;
    bool afterWord = false;
    size_t items = 1 + pick(8);
    for (size_t k = 0; k < items; ++k) {
      if (pick(4) == 0) {
        const std::string& op = operators[pick(operators.size())];
        if (op == "\n" && pick(2) == 0) text += " #" + std::string(1 + pick(5), 'c');
        text += op + " ";
        want.push_back({op, true});
        afterWord = false;
        continue;
      }
      if (afterWord) text += std::string(1, " \t\r"[pick(3)]);
      std::string word;
      size_t len = pick(7);
      for (size_t i = 0; i < len; ++i) word.push_back(alphabet[pick(alphabet.size())]);
      // Cut the word into chunks, each quoted its own way.
      size_t at = 0;
      do {
        size_t n = std::min(word.size() - at, 1 + pick(4));
        text += quoteChunk(word.substr(at, n));
        at += n;
      } while (at < word.size());
      want.push_back({withMarkers(word), false});
      afterWord = true;
    }
    Result<std::vector<ShellToken>> got = shellTokens(text);
    ASSERT_TRUE(got.ok()) << text;
    ASSERT_EQ(render(got.value), render(want)) << "text: " << text;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].isOperator) continue;
      std::string original;
      for (size_t at = 0, p;; at = p + literalDollarMarker.size()) {
        p = want[i].text.find(literalDollarMarker, at);
        original.append(want[i].text, at, p == std::string::npos ? std::string::npos : p - at);
        if (p == std::string::npos) break;
        original.push_back('$');
      }
      EXPECT_EQ(expandShellWord(got.value[i].text), original) << "text: " << text;
    }
  }
}

// Words put together from pieces whose expansion is known: literal text,
// $NAME ended by a byte that cannot continue a name, ${ANY}, $$, $?, lone
// and quoted dollar signs; the expansion is the concatenation.
TEST_F(ShellVariablesTest, ExpansionOfGeneratedWords) {
  std::mt19937 rng(77);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  shellLastStatus = 3;
  const std::string pid = std::to_string(getpid());
  setShellVariable("b_1", "B1");
  setShellVariable("x y}", "never");  // a braced name ends at the first "}"
  setShellVariable("x y", "XY");
  struct Piece {
    std::string word, out;
  };
  const std::vector<Piece> pieces = {
      {"lit", "lit"},   {"-", "-"},       {"/.", "/."},
      {"$A-", "1-"},    {"$b_1/", "B1/"}, {"$UNSET_ZZ-", "-"},
      {"${A}", "1"},    {"${AB}", "2"},   {"${x y}", "XY"},
      {"${}", ""},      {"${A}A", "1A"},  {"$$-", pid + "-"},
      {"$?", "3"},      {"${?}", "3"},    {withMarkers("$A"), "$A"},
      {"$V.", "$A."},   {"$-", "-"},      {" ", " "},
      {"$10-", "ten-"}, {"{}", "{}"},     {"}", "}"},
  };
  for (int round = 0; round < 2000; ++round) {
    std::string word, want;
    size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) {
      const Piece& p = pieces[pick(pieces.size())];
      word += p.word;
      want += p.out;
    }
    // A lone dollar sign may end the word.
    if (pick(5) == 0) {
      word += "$";
      want += "$";
    }
    EXPECT_EQ(expandShellWord(word), want) << "word: " << word;
  }
}

// An interactive line may hold 64 KiB; a longer one ends the loop, as the
// end of the input does, with the status so far.
CLI_TEST(InteractiveShell, LinesUpTo64KiB) {
  test::RunOptions o;
  o.in = "echo a\n#" + std::string(65535, 'x') + "\r\necho b\n#" + std::string(65536, 'x') +
         "\necho c\n";
  test::RunResult r = test::runFunction(
      [] {
        resetShellState({"sh"});
        return runInteractiveShell();
      },
      o);
  EXPECT_EQ(r, (test::RunResult{"a\nb\n", "$ $ $ $ ", 0}));
}

}  // namespace
}  // namespace kez
