// The argument walker: one reader for every option style the applets use.
//
// An applet describes its syntax in an ArgSyntax (which letters and long or
// word options it knows, which take a value, whether options may follow
// operands, its own message wording) and pulls options one at a time:
//
//   ArgWalker w(args, kSyntax);
//   while (w.next()) {
//     switch (w.id()) {
//       case 'p': o.parents = true; break;
//       case 'm': o.mode = w.value(); break;
//     }
//   }
//   if (w.failed()) return w.error();
//   o.operands = w.takeOperands();
//
// The forms it reads:
//   -abc          a cluster of letters (UTF-8 characters), one option each
//   -n5, -n 5     a value letter takes the rest of its word or the next word
//   --name        a long option, exact match only
//   --name=v      a long option's value (when its ArgValue allows it)
//   --name v      the same, when the value is kRequired or kSeparate
//   -name, -maxdepth 2   word options (listed in ArgSyntax::longs), whole-word match
//                 (only such words with ArgSyntax::wholeWords)
//   --            ends the options: every later word is an operand
//   -             an operand (standard input, usually)
// Options may follow operands unless ArgSyntax::permute is false, in which
// case the first operand ends the options. ArgSyntax::special lets an applet
// claim its own forms (numeric options such as -5, negative numbers as
// operands) before the walker reads a word; keyLetters reads an old-style
// first word of letters without a dash ("cvf") as if it had one.
//
// Messages are templates in the applet's own wording: "%s" becomes the
// option as typed (the letter alone for a letter, the whole word otherwise)
// and "%q" the same in kez's quoting. The walker never prints; errors come
// back as Error values for the handler to print.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

// How an option takes a value.
enum class ArgValue : uint8_t {
  kNone,      // never; "--name=v" is an unknown option
  kRequired,  // always: "--name=v" or "--name v" ("-n5" or "-n 5" for a letter)
  kAttached,  // only as "--name=v"; "--name" alone is an unknown option
  kOptional,  // "--name" or "--name=v"
  kSeparate,  // only as "--name v"; "--name=v" is an unknown option
};

struct LongOption {
  std::string_view name;  // with its dashes: "--parents", "-maxdepth"
  int id;                 // what ArgWalker::id() reports: often the letter it stands for
  ArgValue value = ArgValue::kNone;
  // The message when its value is missing, for an applet that words it per
  // option ("%s" and "%q": the name); empty: the syntax's message.
  std::string_view missing;
};

// The id reported for an operand when ArgSyntax::operandsInline is set, and
// what ArgSyntax::special returns to take a word as an operand.
inline constexpr int kArgOperand = -1;
// What ArgSyntax::special returns to leave a word to the walker.
inline constexpr int kArgPass = 0;
// Ids from here on never clash with a letter's code point: for options that
// have no letter, and for an applet's own forms.
inline constexpr int kArgFirstFreeId = 0x110000;

// What ArgSyntax::special holds: a plain function or a captureless lambda,
// kept as a pointer so that a syntax at namespace scope is constant data
// (no code runs for it at start-up or exit); or a named callable that keeps
// state, referred to, never copied: it must outlive every walker using it.
class ArgSpecial {
 public:
  using Plain = int (*)(std::string_view word);

  constexpr ArgSpecial() = default;
  constexpr ArgSpecial(Plain fn) : plain_(fn) {}  // NOLINT: implicit by design
  template <class F>
  requires std::is_convertible_v<F, Plain>
  constexpr ArgSpecial(F fn) : plain_(static_cast<Plain>(fn)) {}  // NOLINT
  template <class F>
  requires(!std::is_convertible_v<F, Plain>) ArgSpecial(F& fn)  // NOLINT
      : state_(&fn),
        call_([](void* f, std::string_view w) -> int { return (*static_cast<F*>(f))(w); }) {}
  template <class F>
  requires(!std::is_convertible_v<F, Plain>) ArgSpecial(F&&)
  = delete;  // a temporary would dangle

  constexpr explicit operator bool() const { return plain_ != nullptr || call_ != nullptr; }
  int operator()(std::string_view word) const {
    return plain_ ? plain_(word) : call_(state_, word);
  }

 private:
  Plain plain_ = nullptr;
  void* state_ = nullptr;
  int (*call_)(void*, std::string_view) = nullptr;
};

struct ArgSyntax {
  // Letters that are options. Empty: every letter is passed to the applet,
  // which reports unknown ones with ArgWalker::unknown().
  std::string_view letters;
  // Letters that take a value ("-n5", "-n 5").
  std::string_view valueLetters;
  // Long options ("--name") and single-dash word options ("-name").
  std::span<const LongOption> longs;
  // "-abc" is three letters. When false, a dash word is an option only as a
  // whole: "-x" is the letter x when letters lists it (or is empty), any
  // other word must be listed in longs and is reported with invalidWord.
  bool clusters = true;
  // Options may follow operands; when false the first operand ends them.
  bool permute = true;
  // "--" ends the options (and is dropped); when false it is read like any
  // other dash word (an unknown long option, unless listed).
  bool doubleDash = true;
  // A first word without a dash made only of listed letters (any letters
  // when letters is empty) is read as if it began with one: "cvf x" is
  // "-cvf x", so f takes x, and "cfv x" gives f the value v.
  bool keyLetters = false;
  // An unknown letter (from next() or unknown()) is reported with
  // invalidWord as the dash word "-x", cut from its cluster, for applets
  // whose messages always name a word.
  bool letterAsWord = false;
  // Operands are reported by next() in place (id kArgOperand, the word in
  // value()) instead of being collected for takeOperands().
  bool operandsInline = false;
  // Every dash word, "-" alone too, is an option as a whole, listed in
  // longs ("-n", "-nv", "--tries"); an unlisted one is reported with
  // invalidWord. For applets that never cluster letters nor attach values
  // to them ("-m5" is unknown).
  bool wholeWords = false;
  // In "--name=v", a v given to an option that takes no value is dropped,
  // and an empty v counts as none: the value then comes from the next word.
  bool looseEquals = false;
  // Asked about every word while options are read, before the walker: return
  // kArgPass to let the walker read it, kArgOperand to take it as an
  // operand, or an option id (the word becomes value() and text()).
  ArgSpecial special;

  // Messages. "%s": the option as typed; "%q": the same, quoted.
  std::string_view invalidLetter = "invalid option -- '%s'";
  std::string_view invalidWord = "invalid option %q";  // unknown long or word option
  std::string_view missingValue = "option requires an argument -- '%s'";
  // For long and word options; empty: missingValue with the option's letter
  // when its id is one, else its name.
  std::string_view missingLongValue;
};

class ArgWalker {
 public:
  // args must outlive the walker.
  ArgWalker(const Args& args, const ArgSyntax& syntax);

  // Reads the next option. False at the end of the options (operands then
  // wait in takeOperands()) or on an error (failed()).
  [[nodiscard]] bool next();

  // The option just read: its id (the letter's code point, a LongOption's id
  // or kArgOperand), its text as typed ("x" for a letter of a cluster, the
  // whole word otherwise), and its value when it has one.
  int id() const { return id_; }
  std::string_view text() const { return text_; }
  const std::string& value() const { return value_; }
  bool hasValue() const { return hasValue_; }
  // True when the option was a letter (of a cluster or alone).
  bool isLetter() const { return isLetter_; }

  // The error that stopped next(), if any.
  bool failed() const { return static_cast<bool>(err_); }
  const Error& error() const { return err_; }
  // The invalid-option error for the option just read, for an applet that
  // checks letters itself.
  [[nodiscard]] Error unknown() const;
  // An error in the applet's own wording about the option just read.
  [[nodiscard]] Error fail(std::string_view messageTemplate) const;

  // The words left after the options and the operands seen on the way.
  std::vector<std::string> takeOperands();
  // Index of the next unread word (for applets that stop early).
  size_t position() const { return pos_; }

 private:
  bool readWord();
  bool isKeyWord(std::string_view word) const;
  bool readLetter();
  bool readLong(const std::string& word, bool singleDash);
  bool takeValueFromNext();
  const LongOption* findLong(std::string_view name) const;
  bool setError(std::string_view tmpl, std::string_view text);

  const Args& args_;
  const ArgSyntax& syn_;
  size_t pos_ = 0;
  bool done_ = false;         // no more options: the rest are operands
  std::string_view cluster_;  // letters still to read of the current word
  std::vector<std::string> operands_;

  int id_ = 0;
  std::string text_;
  std::string value_;
  bool hasValue_ = false;
  bool isLetter_ = false;
  Error err_;
};

// Substitutes "%s" (text) and "%q" (quoted text) in a message template.
std::string fillArgMessage(std::string_view tmpl, std::string_view text);

// Abbreviated keywords: the index of the first of choices, in the order
// given, that a non-empty word begins (or equals), or -1 when none does. An
// abbreviation that fits several choices means the earliest, so the order of
// the list is the rule that settles it.
int matchPrefix(std::string_view word, std::span<const std::string_view> choices);

// Splits clustered short options: "-abc" becomes "-a" "-b" "-c" (digits too).
// After a letter from valueLetters the rest of the word, if any, becomes the
// next argument ("-m755" -> "-m" "755"). Words shorter than three bytes,
// words not starting with "-", long options and everything from "--" on pass
// unchanged.
std::vector<std::string> expandShortOptions(const std::vector<std::string>& args,
                                            std::string_view valueLetters);

}  // namespace kez
