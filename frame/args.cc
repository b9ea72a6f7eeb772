/*
 * Turns a list of arguments into options, one for each successful call of next(), as an ArgSyntax
 * directs. next() clears the last option, then goes on with the letters left in cluster_ or lets
 * readWord() find the next word, which goes to readLetter() or readLong() unless it is an operand
 * or an applet's own form. All of them advance the same pos_, so a word taken as a value is not
 * read again as an option. The first error is kept and stops the walker.
 */
#include "frame/args.h"

#include "frame/quote.h"
#include "frame/unicode.h"

namespace kez {

std::string fillArgMessage(std::string_view tmpl, std::string_view text) {
  std::string out;
  out.reserve(tmpl.size() + text.size() + 2);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // The inserted text is not scanned again, so a "%s" typed by the user stays as it is. A "%"
    // before any other character, or at the end, is copied.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'q')) {
      out += tmpl[i + 1] == 's' ? std::string(text) : quote(text);
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

int matchPrefix(std::string_view word, std::span<const std::string_view> choices) {
  // An empty word begins every string and would otherwise choose the first entry.
  if (word.empty()) return -1;
  for (size_t i = 0; i < choices.size(); ++i)
    if (choices[i].starts_with(word)) return static_cast<int>(i);
  return -1;
}

ArgWalker::ArgWalker(const Args& args, const ArgSyntax& syntax) : args_(args), syn_(syntax) {
  if (syn_.keyLetters && !args_.empty() && isKeyWord(args_[0])) {
    // With "cvf x" the letters are read from word 0 while pos_ is already 1, so f finds its value
    // in x.
    cluster_ = args_[0];
    pos_ = 1;
  }
}

bool ArgWalker::isKeyWord(std::string_view word) const {
  if (word.empty() || word[0] == '-') return false;
  if (syn_.letters.empty()) return true;
  for (size_t i = 0, len = 0; i < word.size(); i += len) {
    decodeRune(word, i, &len);
    if (syn_.letters.find(word.substr(i, len)) == std::string_view::npos) return false;
  }
  return true;
}

// Returns false so that a reader can record the error and stop in one statement.
bool ArgWalker::setError(std::string_view tmpl, std::string_view text) {
  err_ = Error::text(fillArgMessage(tmpl, text));
  return false;
}

Error ArgWalker::unknown() const {
  if (isLetter_ && syn_.letterAsWord)
    return Error::text(fillArgMessage(syn_.invalidWord, "-" + text_));
  return Error::text(fillArgMessage(isLetter_ ? syn_.invalidLetter : syn_.invalidWord, text_));
}

Error ArgWalker::fail(std::string_view messageTemplate) const {
  return Error::text(fillArgMessage(messageTemplate, text_));
}

const LongOption* ArgWalker::findLong(std::string_view name) const {
  for (const LongOption& o : syn_.longs)
    if (o.name == name) return &o;
  return nullptr;
}

// Takes the next word whatever it looks like: after "-n", even "--" becomes the value.
bool ArgWalker::takeValueFromNext() {
  if (pos_ >= args_.size()) return false;
  value_ = args_[pos_++];
  hasValue_ = true;
  return true;
}

bool ArgWalker::readLetter() {
  size_t len = 0;
  char32_t r = decodeRune(cluster_, 0, &len);
  id_ = static_cast<int>(r);
  text_.assign(cluster_.substr(0, len));
  isLetter_ = true;
  cluster_.remove_prefix(len);
  // A letter is known when the list holds its whole UTF-8 form.
  bool known = syn_.letters.empty() || syn_.letters.find(text_) != std::string_view::npos;
  if (!known) {
    cluster_ = {};
    if (syn_.letterAsWord) return setError(syn_.invalidWord, "-" + text_);
    return setError(syn_.invalidLetter, text_);
  }
  // With n as a value letter, "-vn5x" gives v, then n with "5x"; a bare "-vn" takes the next word.
  // Only one-byte letters can have a value.
  if (len == 1 && syn_.valueLetters.find(text_[0]) != std::string_view::npos) {
    if (!cluster_.empty()) {
      value_.assign(cluster_);
      hasValue_ = true;
      cluster_ = {};
    } else if (!takeValueFromNext()) {
      cluster_ = {};
      return setError(syn_.missingValue, text_);
    }
  }
  return true;
}

bool ArgWalker::readLong(const std::string& word, bool singleDash) {
  std::string_view name = word;
  std::string_view attached;
  bool hasEquals = false;
  // The whole word is tried first, so a listed name that itself contains "=" is found before any
  // split.
  const LongOption* o = findLong(name);
  if (!o && !singleDash) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) {
      o = findLong(name.substr(0, eq));
      attached = name.substr(eq + 1);
      // Under looseEquals, "--name=v" for an option without a value keeps the option and drops v,
      // and "--name=" for a kRequired one goes on to the next word.
      bool dropped = o && syn_.looseEquals && (o->value == ArgValue::kNone || attached.empty());
      if (!dropped && o && (o->value == ArgValue::kNone || o->value == ArgValue::kSeparate))
        o = nullptr;
      hasEquals = o && !dropped;
    }
  }
  text_ = word;
  isLetter_ = false;
  if (!o || (o->value == ArgValue::kAttached && !hasEquals))
    return setError(syn_.invalidWord, word);
  id_ = o->id;
  if (hasEquals) {
    value_.assign(attached);
    hasValue_ = true;
    // Cut to the name, so that a later fail() does not repeat the value.
    text_.assign(o->name);
  } else if ((o->value == ArgValue::kRequired || o->value == ArgValue::kSeparate) &&
             !takeValueFromNext()) {
    if (!o->missing.empty()) return setError(o->missing, word);
    if (!syn_.missingLongValue.empty()) return setError(syn_.missingLongValue, word);
    // An id that is a printable ASCII character is shown as that letter: 'n' gives "n", while an
    // id from kArgFirstFreeId on gives the option's name.
    if (o->id > ' ' && o->id < 0x7f)
      return setError(syn_.missingValue, std::string(1, char(o->id)));
    return setError(syn_.missingValue, o->name);
  }
  return true;
}

bool ArgWalker::readWord() {
  while (pos_ < args_.size()) {
    const std::string& a = args_[pos_++];
    // Once the options have ended, special is no longer asked.
    int kind = done_ ? kArgOperand : syn_.special ? syn_.special(a) : kArgPass;
    if (kind == kArgPass) {
      if (a.empty() || a[0] != '-' || (a.size() == 1 && !syn_.wholeWords)) {
        kind = kArgOperand;
      } else if (a == "--" && syn_.doubleDash) {
        done_ = true;
        continue;
      }
    }
    if (kind == kArgOperand && (done_ || !syn_.operandsInline)) {
      operands_.push_back(a);
      if (!syn_.permute) done_ = true;
      continue;
    }
    if (kind != kArgPass) {  // an inline operand or the applet's own form
      id_ = kind;
      value_ = text_ = a;
      hasValue_ = true;
      return true;
    }
    bool doubleDashWord = a.size() > 1 && a[1] == '-';
    // Without clusters only "-x" for a listed letter x is a letter; any
    // other dash word is an option as a whole, or an unknown word.
    bool wholeWord = !syn_.clusters &&
                     (a.size() > 2 ||
                      (!syn_.letters.empty() && syn_.letters.find(a[1]) == std::string_view::npos));
    // Listed words come before clusters: a listed "-name" is one option, not four letters.
    if (syn_.wholeWords || doubleDashWord || findLong(a) || wholeWord)
      return readLong(a, !doubleDashWord);
    // The view points into the caller's argument, not a copy, so it stays valid between calls of
    // next().
    cluster_ = std::string_view(a).substr(1);
    return readLetter();
  }
  return false;
}

bool ArgWalker::next() {
  if (err_) return false;
  id_ = 0;
  text_.clear();
  value_.clear();
  hasValue_ = false;
  isLetter_ = false;
  if (!cluster_.empty()) return readLetter();
  return readWord();
}

std::vector<std::string> ArgWalker::takeOperands() {
  // Operands already passed come first, then the unread words, which keeps the order of the
  // command line.
  for (; pos_ < args_.size(); ++pos_) operands_.push_back(args_[pos_]);
  return std::move(operands_);
}

std::vector<std::string> expandShortOptions(const std::vector<std::string>& args,
                                            std::string_view valueLetters) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.size() < 3 || a[0] != '-' || a[1] == '-') {
      out.push_back(a);
      continue;
    }
    // With m in valueLetters, "-pm755" becomes "-p" "-m" "755"; the break keeps the digits from
    // being split as letters.
    for (size_t j = 1; j < a.size(); ++j) {
      out.push_back(std::string{'-', a[j]});
      if (valueLetters.find(a[j]) != std::string_view::npos) {
        if (j + 1 < a.size()) out.push_back(a.substr(j + 1));
        break;
      }
    }
  }
  return out;
}

}  // namespace kez
