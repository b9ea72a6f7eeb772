// The shell's tokenizer and assignment words.
//
// Quoting is resolved here, byte by byte, in one of three states (outside
// quotes, in single quotes, in double quotes). Bytes of multibyte characters
// are never special. A dollar sign that quoting or a backslash makes literal
// becomes literalDollarMarker, so that expansion, which runs later on the
// unquoted text, can tell it from one that starts a name.
//
// Tokens are handed out as soon as they are complete, so that a long program
// text is run one pipeline at a time and never held as tokens all at once.
// A pass that keeps no bytes tells first whether the quotes of the whole text
// are closed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/shell.h"

namespace kez {

namespace {

class Tokenizer {
 public:
  using Emit = std::function<bool(ShellToken&)>;
  // Without emit, only the quoting is followed and no byte is kept.
  Tokenizer(std::string_view text, const Emit* emit) : text_(text), emit_(emit) {}

  Error run() {
    for (size_t i = 0; i < text_.size() && !stopped_;) {
      switch (quote_) {
        case '\'': i = singleQuoted(i); break;
        case '"': i = doubleQuoted(i); break;
        default: i = unquoted(i); break;
      }
    }
    if (stopped_) return {};
    if (quote_ != 0) return Error::text("unterminated quote");
    pushWord();
    return {};
  }

 private:
  void append(char c) {
    if (emit_ != nullptr) word_.push_back(c);
    collected_ = true;
  }
  void appendMarker() {
    if (emit_ != nullptr) word_ += literalDollarMarker;
    collected_ = true;
  }
  void emit(ShellToken& t) {
    if (!stopped_ && !(*emit_)(t)) stopped_ = true;
  }
  void pushOperator(std::string op) {
    if (emit_ == nullptr) return;
    token_.text = std::move(op);
    token_.isOperator = true;
    emit(token_);
  }

  size_t singleQuoted(size_t i) {
    char c = text_[i];
    if (c == '\'')
      quote_ = 0;
    else if (c == '$')
      appendMarker();
    else
      append(c);
    return i + 1;
  }

  size_t doubleQuoted(size_t i) {
    char c = text_[i];
    if (c == '"') {
      quote_ = 0;
      return i + 1;
    }
    if (c == '\\' && i + 1 < text_.size()) {
      char n = text_[i + 1];
      if (n == '$') {
        appendMarker();
        return i + 2;
      }
      if (n == '`' || n == '"' || n == '\\' || n == '\n') {
        append(n);
        return i + 2;
      }
    }
    append(c);
    return i + 1;
  }

  size_t unquoted(size_t i) {
    char c = text_[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\r': pushWord(); return i + 1;
      case '\n':
        pushWord();
        pushOperator("\n");
        return i + 1;
      case '\'':
      case '"':
        quote_ = c;
        pending_ = true;
        return i + 1;
      case '#':
        if (collected_) break;
        // A comment: the newline that ends it is read as a newline.
        for (; i < text_.size() && text_[i] != '\n'; ++i) {
        }
        return i;
      case '&':
      case '|':
      case '>':
      case ';':
      case '<': {
        pushWord();
        bool doubled = c != ';' && c != '<' && i + 1 < text_.size() && text_[i + 1] == c;
        pushOperator(doubled ? std::string(2, c) : std::string(1, c));
        return i + (doubled ? 2 : 1);
      }
      case '\\':
        // There is no line continuation: an escaped newline is part of the
        // word; a backslash at the very end stands for nothing.
        if (i + 1 == text_.size()) return i + 1;
        if (text_[i + 1] == '$')
          appendMarker();
        else
          append(text_[i + 1]);
        pending_ = true;
        return i + 2;
      default: break;
    }
    append(c);
    pending_ = true;
    return i + 1;
  }

  // A pending word is pushed even when empty: "" is one argument.
  void pushWord() {
    if (!pending_) return;
    pending_ = false;
    collected_ = false;
    if (emit_ == nullptr) return;
    token_.text.swap(word_);
    token_.isOperator = false;
    word_.clear();
    emit(token_);
  }

  std::string_view text_;
  const Emit* emit_;
  ShellToken token_;  // handed to emit, which may take its text
  std::string word_;
  char quote_ = 0;
  bool pending_ = false;
  bool collected_ = false;  // the current word has text (word_ is not kept without emit)
  bool stopped_ = false;
};

bool isNameByte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

}  // namespace

Error forEachShellToken(std::string_view text, const std::function<bool(ShellToken&)>& emit) {
  if (Error e = Tokenizer(text, nullptr).run()) return e;
  return Tokenizer(text, &emit).run();
}

Result<std::vector<ShellToken>> shellTokens(std::string_view text) {
  std::vector<ShellToken> tokens;
  Error e = forEachShellToken(text, [&](ShellToken& t) {
    tokens.push_back(std::move(t));
    return true;
  });
  if (e) return e;
  return tokens;
}

std::optional<ShellAssignmentPair> shellAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  for (size_t i = 0; i < eq; ++i)
    if (!isNameByte(word[i], i == 0)) return std::nullopt;
  return ShellAssignmentPair{std::string(word.substr(0, eq)), std::string(word.substr(eq + 1))};
}

}  // namespace kez
