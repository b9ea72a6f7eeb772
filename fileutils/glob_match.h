// Shell-glob matching of names against pattern lists (tree -P/-I, find,
// the disk-usage browser's exclusions).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez {

namespace glob_detail {
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
}  // namespace glob_detail

// One glob (same syntax as below) compiled once for matching many names.
class Glob {
 public:
  // False for a malformed glob, which then never matches.
  bool compile(std::string_view glob);
  bool matches(std::string_view name) const;

 private:
  std::vector<glob_detail::Token> tokens_;
  bool valid_ = false;
};

// True when one "|"-separated alternative of any pattern matches the whole
// name. Alternatives are shell globs over UTF-8 code points: "*" is any run of
// characters but "/", "?" one character but "/", "[...]" a class of single
// characters and lo-hi ranges (negated by a leading "^"; a literal "-" or "]"
// inside needs a backslash), and a backslash makes the next character
// literal. An empty alternative matches only the empty name. A malformed
// alternative (unclosed or empty class, final backslash) never matches.
bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view name);

// One glob against the whole name; false for a malformed glob.
bool globMatch(std::string_view glob, std::string_view name);

}  // namespace kez
