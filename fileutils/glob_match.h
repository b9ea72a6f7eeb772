// Shell-glob matching of names against pattern lists (tree -P/-I, find,
// the disk-usage browser's exclusions).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kez {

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
