// The shell's tokenizer and assignment words.
//
// Quoting is resolved here, byte by byte, in one of three states (outside
// quotes, in single quotes, in double quotes). Bytes of multibyte characters
// are never special. A dollar sign that quoting or a backslash makes literal
// becomes literalDollarMarker, so that expansion, which runs later on the
// unquoted text, can tell it from one that starts a name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/shell.h"

namespace kez {

namespace {

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  Result<std::vector<ShellToken>> run() {
    for (size_t i = 0; i < text_.size();) {
      switch (quote_) {
        case '\'': i = singleQuoted(i); break;
        case '"': i = doubleQuoted(i); break;
        default: i = unquoted(i); break;
      }
    }
    if (quote_ != 0) return Error::text("unterminated quote");
    pushWord();
    return std::move(tokens_);
  }

 private:
  size_t singleQuoted(size_t i) {
    char c = text_[i];
    if (c == '\'')
      quote_ = 0;
    else if (c == '$')
      word_ += literalDollarMarker;
    else
      word_.push_back(c);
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
        word_ += literalDollarMarker;
        return i + 2;
      }
      if (n == '`' || n == '"' || n == '\\' || n == '\n') {
        word_.push_back(n);
        return i + 2;
      }
    }
    word_.push_back(c);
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
        tokens_.push_back({"\n", true});
        return i + 1;
      case '\'':
      case '"':
        quote_ = c;
        pending_ = true;
        return i + 1;
      case '#':
        if (!word_.empty()) break;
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
        tokens_.push_back({doubled ? std::string(2, c) : std::string(1, c), true});
        return i + (doubled ? 2 : 1);
      }
      case '\\':
        // There is no line continuation: an escaped newline is part of the
        // word; a backslash at the very end stands for nothing.
        if (i + 1 == text_.size()) return i + 1;
        if (text_[i + 1] == '$')
          word_ += literalDollarMarker;
        else
          word_.push_back(text_[i + 1]);
        pending_ = true;
        return i + 2;
      default: break;
    }
    word_.push_back(c);
    pending_ = true;
    return i + 1;
  }

  // A pending word is pushed even when empty: "" is one argument.
  void pushWord() {
    if (!pending_) return;
    tokens_.push_back({std::move(word_), false});
    word_.clear();
    pending_ = false;
  }

  std::string_view text_;
  std::vector<ShellToken> tokens_;
  std::string word_;
  char quote_ = 0;
  bool pending_ = false;
};

bool isNameByte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

}  // namespace

Result<std::vector<ShellToken>> shellTokens(std::string_view text) { return Tokenizer(text).run(); }

std::optional<ShellAssignmentPair> shellAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  for (size_t i = 0; i < eq; ++i)
    if (!isNameByte(word[i], i == 0)) return std::nullopt;
  return ShellAssignmentPair{std::string(word.substr(0, eq)), std::string(word.substr(eq + 1))};
}

}  // namespace kez
