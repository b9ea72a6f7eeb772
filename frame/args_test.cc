/*
 * Checks an argument walker by rendering each walk as one line of text and comparing it with the
 * expected line. walk() writes options in the order they come, then the operands or the error, so
 * a single table row covers ids, values, order and message wording. The rows of the main table
 * share one long-option list and differ in the syntax they point to. Smaller tests cover errors
 * worded by the caller in mid-walk, message templates, prefix matching and the splitting of letter
 * clusters.
 */
#include "frame/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kez {
namespace {

// Walks args and renders what came out: one "id[=value]" per option (letters
// as themselves, long ids as numbers), then "| operands", or "! message".
std::string walk(const Args& args, const ArgSyntax& syn) {
  ArgWalker w(args, syn);
  std::string out;
  // The loop ends both after the last word and at an error, so failed() has to be asked afterwards
  // to tell them apart.
  while (w.next()) {
    if (w.id() == kArgOperand) {
      out.append("@").append(w.value()).append(" ");
      continue;
    }
    // A long option shows its number even when its id is a letter, so "-p" renders as p and
    // "--parents" as #112, the code of 'p'.
    if (w.isLetter())
      out.append(w.text());
    else
      out.append("#").append(std::to_string(w.id()));
    // An empty value still counts as a value: "--output-delimiter=" renders as #1= while a bare
    // "--color" is just #2.
    if (w.hasValue()) out.append("=").append(w.value());
    out.append(" ");
  }
  if (w.failed()) return out.append("! ").append(w.error().str());
  out.append("|");
  for (const std::string& o : w.takeOperands()) out.append(" ").append(o);
  return out;
}

// Names are stored with their dashes, which lets single-dash words share the table. An id that is
// a letter ties the word to that letter: a missing value for "--mode" is reported for 'm', while
// "--file", with id 5, is named in full.
constexpr LongOption kLongs[] = {
    {"--parents", 'p'},
    {"--mode", 'm', ArgValue::kRequired},
    {"--output-delimiter", 1, ArgValue::kAttached},
    {"--color", 2, ArgValue::kOptional},
    {"-maxdepth", 3, ArgValue::kRequired},
    {"-name", 4, ArgValue::kRequired},
    {"--file", 5, ArgValue::kSeparate},
    {"-F", 'F', ArgValue::kRequired, "-F requires a separator"},
};

TEST(ArgWalker, Forms) {
  // The é takes two bytes in UTF-8, so its row checks that a cluster is split by characters, not
  // bytes.
  ArgSyntax clusters{.letters = "pmvé", .valueLetters = "m", .longs = kLongs};
  ArgSyntax anyLetter{.valueLetters = "m", .longs = kLongs};
  ArgSyntax ordered = clusters;
  // The first operand now ends option reading, and a later "--" stays among the operands.
  ordered.permute = false;
  // Without clusters "-pv" is looked up as one word and fails, yet a lone "-p" still reads as a
  // letter.
  ArgSyntax words{.longs = kLongs, .clusters = false, .invalidWord = "invalid option %q"};
  ArgSyntax inlineOps = clusters;
  inlineOps.operandsInline = true;
  // Only the first word may go without a dash, and only if it reads wholly as known letters: "cvq"
  // remains an operand, and so does the "cv" after it.
  ArgSyntax keys{.letters = "cvfz", .valueLetters = "f", .keyLetters = true};
  ArgSyntax numeric = clusters;
  // The returned 9 becomes the option id and the whole word its value, so "-5" renders as #9=-5.
  // The size test keeps w[1] in bounds for a lone "-".
  numeric.special = [](std::string_view w) {
    if (w.size() > 1 && w[0] == '-' && w[1] >= '0' && w[1] <= '9') return 9;
    return kArgPass;
  };
  ArgSyntax negatives = clusters;
  negatives.special = [](std::string_view w) {
    return w.size() > 1 && w[0] == '-' && w[1] >= '0' && w[1] <= '9' ? kArgOperand : kArgPass;
  };
  ArgSyntax noDoubleDash = clusters;
  noDoubleDash.doubleDash = false;
  ArgSyntax custom = clusters;
  custom.invalidLetter = "unknown flag %q";
  custom.missingValue = "-%s wants a value";
  custom.missingLongValue = "option '%s' requires an argument";
  // With whole words "-p" fails although 'p' is listed, and "-" is an operand only after "--".
  ArgSyntax whole{.letters = "p", .longs = kLongs, .wholeWords = true};
  ArgSyntax loose = whole;
  // An empty "--mode=" takes the next word as its value; "--file=x" still fails, since that option
  // takes its value only as a separate word.
  loose.looseEquals = true;
  loose.missingLongValue = "option %q requires an argument";

  struct Row {
    const ArgSyntax* syn;
    Args args;
    std::string want;
  } rows[] = {
      // Clusters, attached and separate values, "-" and "--".
      {&clusters, {"-pv", "a", "-m755", "b"}, "p v m=755 | a b"},
      {&clusters, {"-vm", "755", "-", "--", "-p"}, "v m=755 | - -p"},
      {&clusters, {"-m", "-p"}, "m=-p |"},
      {&clusters, {"-m"}, "! option requires an argument -- 'm'"},
      {&clusters, {"-pvx"}, "p v ! invalid option -- 'x'"},
      {&clusters, {"-é", "-ü"}, "é ! invalid option -- 'ü'"},
      {&clusters, {"-\xff"}, "! invalid option -- '\xff'"},
      {&anyLetter, {"-xyz", "o"}, "x y z | o"},
      // Long options: exact names, = and separate values.
      {&clusters, {"--parents", "--mode=7", "--mode", "8"}, "#112 #109=7 #109=8 |"},
      {&clusters, {"--mode"}, "! option requires an argument -- 'm'"},
      {&clusters, {"--par"}, "! invalid option \"--par\""},
      {&clusters, {"--parents=1"}, "! invalid option \"--parents=1\""},
      {&clusters, {"--output-delimiter=", "--output-delimiter=,"}, "#1= #1=, |"},
      {&clusters, {"--output-delimiter", "x"}, "! invalid option \"--output-delimiter\""},
      {&clusters, {"--color", "--color=auto", "x"}, "#2 #2=auto | x"},
      {&clusters, {"--file", "--file=x"}, "#5=--file=x |"},
      {&clusters, {"--file=x"}, "! invalid option \"--file=x\""},
      {&clusters, {"--file"}, "! option requires an argument -- '--file'"},
      {&custom, {"--mode"}, "! option '--mode' requires an argument"},
      {&custom, {"-m"}, "! -m wants a value"},
      {&custom, {"-q"}, "! unknown flag \"q\""},
      // Word options.
      {&words, {"-maxdepth", "2", "-name", "*.c", "-p", "x"}, "#3=2 #4=*.c p | x"},
      {&words, {"-pv"}, "! invalid option \"-pv\""},
      {&words, {"-maxdepth"}, "! option requires an argument -- '-maxdepth'"},
      // An option may word its own missing-value message.
      {&words, {"-F", ":"}, "#70=: |"},
      {&words, {"-F"}, "! -F requires a separator"},
      {&clusters, {"-name", "x"}, "#4=x |"},
      // Whole words only: no letters, no clusters, no attached values.
      {&whole, {"-maxdepth", "2", "x", "--parents", "-F", ":"}, "#3=2 #112 #70=: | x"},
      {&whole, {"-p"}, "! invalid option \"-p\""},
      {&whole, {"-maxdepth2"}, "! invalid option \"-maxdepth2\""},
      {&whole, {"-"}, "! invalid option \"-\""},
      {&whole, {"a", "--", "-", "-p"}, "| a - -p"},
      // Loose "=": a value a flag does not take is dropped, an empty one is none.
      {&loose,
       {"--parents=1", "--mode=", "7", "--mode=8", "--mode", "9"},
       "#112 #109=7 #109=8 #109=9 |"},
      {&loose, {"--mode="}, "! option \"--mode=\" requires an argument"},
      {&loose, {"--file=x"}, "! invalid option \"--file=x\""},
      {&loose, {"--nope=x"}, "! invalid option \"--nope=x\""},
      // Options after operands, or not.
      {&clusters, {"a", "-p", "b"}, "p | a b"},
      {&ordered, {"-p", "a", "-p", "--", "b"}, "p | a -p -- b"},
      {&inlineOps, {"a", "-p", "b", "--", "-v"}, "@a p @b | -v"},
      // Special forms.
      {&numeric, {"-5", "-p", "a"}, "#9=-5 p | a"},
      {&negatives, {"-5", "-p", "-1.5"}, "p | -5 -1.5"},
      {&noDoubleDash, {"-p", "--", "x"}, "p ! invalid option \"--\""},
      // An old-style first word of letters reads as if it had a dash.
      {&keys, {"cvf", "arch.tar", "a", "-z"}, "c v f=arch.tar z | a"},
      {&keys, {"cfv", "x"}, "c f=v | x"},
      {&keys, {"cf"}, "c ! option requires an argument -- 'f'"},
      {&keys, {"-cf", "x", "y"}, "c f=x | y"},
      {&keys, {"cvq", "cv"}, "| cvq cv"},
      {&keys, {"x", "cv"}, "| x cv"},
      {&keys, {"", "cv"}, "|  cv"},
  };
  for (const Row& r : rows) {
    std::string got = walk(r.args, *r.syn);
    EXPECT_EQ(got, r.want) << ::testing::PrintToString(r.args);
  }
}

// Applets that check letters themselves report the unknown ones, and their
// own errors about an option, in their wording.
TEST(ArgWalker, UnknownAndFail) {
  // No letters are listed, so the walker hands out "-q" and the caller has to reject it.
  ArgSyntax syn{.valueLetters = "n", .longs = kLongs, .invalidWord = "unrecognized option '%s'"};
  Args args = {"-q", "--color=x"};
  ArgWalker w(args, syn);
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.unknown().str(), "invalid option -- 'q'");
  ASSERT_TRUE(w.next());
  EXPECT_EQ(w.unknown().str(), "unrecognized option '--color'");
  EXPECT_EQ(w.fail("bad value for %s").str(), "bad value for --color");
  // Neither unknown() nor fail() leaves the walk marked as failed.
  EXPECT_FALSE(w.next());
  EXPECT_FALSE(w.failed());
}

TEST(ArgMessages, TemplatesAndPrefixes) {
  EXPECT_EQ(fillArgMessage("invalid option -- '%s'", "x"), "invalid option -- 'x'");
  EXPECT_EQ(fillArgMessage("invalid option %q", "-\n"), "invalid option \"-\\n\"");
  EXPECT_EQ(fillArgMessage("100% %d %s", "a"), "100% %d a");
  // Order decides: the first word that starts with the given text wins, even over an exact match,
  // so "li" gives 3 (link), not 5.
  const std::string_view words[] = {"address", "route", "rule", "link", "lst", "li"};
  struct {
    const char* w;
    int want;
  } rows[] = {{"a", 0}, {"address", 0}, {"addresses", -1}, {"r", 1},  {"ru", 2}, {"rul", 2},
              {"l", 3}, {"li", 3},      {"ls", 4},         {"x", -1}, {"", -1},  {"A", -1}};
  for (auto r : rows) EXPECT_EQ(matchPrefix(r.w, words), r.want) << r.w;
}

// The second column lists letters that take a value: the rest of the cluster becomes that value,
// so "-nvq" gives "-n", "vq". A value letter at the end, as in "-5n", adds no word, and everything
// from "--" on stays as it was.
TEST(ExpandShortOptions, Table) {
  struct Row {
    std::vector<std::string> in;
    std::string letters;
    std::vector<std::string> out;
  };
  const Row rows[] = {
      {{"-abc"}, "", {"-a", "-b", "-c"}},
      {{"-ab", "--ab", "-", "-x"}, "", {"-a", "-b", "--ab", "-", "-x"}},
      {{"-a", "--", "-bc"}, "", {"-a", "--", "-bc"}},
      {{"-10"}, "", {"-1", "-0"}},
      {{"-n5"}, "n", {"-n", "5"}},
      {{"-n55"}, "n", {"-n", "55"}},
      {{"-vn5"}, "n", {"-v", "-n", "5"}},
      {{"-5n"}, "n", {"-5", "-n"}},
      {{"-nvq"}, "n", {"-n", "vq"}},
      {{"-m755", "x"}, "m", {"-m", "755", "x"}},
      {{"-vm", "755"}, "m", {"-v", "-m", "755"}},
      {{"word", "-xy", "--", "-ab"}, "", {"word", "-x", "-y", "--", "-ab"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in[0]);
    EXPECT_EQ(expandShortOptions(r.in, r.letters), r.out);
  }
}

}  // namespace
}  // namespace kez
