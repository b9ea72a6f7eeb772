// POSIX basic and extended regular expressions on top of RE2.
//
// The translators rewrite a POSIX pattern byte by byte into RE2 syntax:
// operators that differ between the two syntaxes are swapped, "^" and "$"
// stay anchors only where POSIX lets them anchor, bracket expressions are
// copied whole, and back-references (which RE2 cannot run) are refused.
// compilePOSIXERE then compiles the RE2 text twice: once under RE2's strict
// POSIX syntax purely as a check, so that RE2-only syntax (\d, (?i), \b, ...)
// is rejected, and once for real with leftmost-longest matching. Nothing is
// cached; every call translates and compiles anew.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

constexpr int kSyntaxBRE = 0;
constexpr int kSyntaxERE = 1;

// Translates and compiles a POSIX pattern; the first error is returned as it is.
Result<std::unique_ptr<RE2>> compilePOSIXRegexp(std::string_view pattern, int syntax,
                                                bool ignoreCase);

// Translation only: syntax kSyntaxBRE or kSyntaxERE.
Result<std::string> translatePOSIXRegexp(std::string_view pattern, int syntax);
Result<std::string> translatePOSIXBRE(std::string_view pattern);
Result<std::string> translatePOSIXERE(std::string_view pattern);

// Compiles a text already in RE2 syntax: strict POSIX check first, then the
// real compile ("^"/"$" at the ends of the subject only, "." not matching a
// newline), switched to leftmost-longest.
Result<std::unique_ptr<RE2>> compilePOSIXERE(std::string_view text, bool ignoreCase);

// The text that compilePOSIXERE hands to its final compile: the RE2 text,
// wrapped for case folding when asked. Callers that compile variants of the
// same expression (for example a multi-line form for searching whole
// buffers) start from this, after compilePOSIXERE accepted the text.
std::string perlFormOfPOSIXERE(std::string_view text, bool ignoreCase);

// A few strings of which every match of an expression accepted by
// compilePOSIXERE holds at least one, with ASCII letters in lower case: a
// text holds one when it does with ASCII case folded. Each is at least
// minLength (two or more) bytes long and none holds a newline. Empty when
// the expression needs no such string, or more than most of them, and for
// texts too long to analyse quickly. Folded, "k" and "s" also match KELVIN
// SIGN and LATIN SMALL LETTER LONG S, so a string is then cut to its
// longest piece without them, unless plainFolds says that the text searched
// holds neither character.
std::vector<std::string> requiredAlternatives(std::string_view text, bool ignoreCase,
                                              size_t minLength, size_t most,
                                              bool plainFolds = false);

// Copies the bracket expression starting at pattern[open] ("[") to out and
// returns the position after its closing "]".
Result<size_t> copyPOSIXBracketExpression(std::string& out, std::string_view pattern, size_t open);

// Reads the BRE interval whose "\{" starts at pattern[backslash]. On success
// *next is the position after the closing "\}" and the result the text
// between the braces.
Result<std::string> parseBREInterval(std::string_view pattern, size_t backslash, size_t* next);
bool validBREInterval(std::string_view text);
bool decimalDigits(std::string_view text);

// Whether the "$" at pattern[pos] anchors.
bool breAnchorAtEnd(std::string_view pattern, size_t pos);
bool ereAnchorAtEnd(std::string_view pattern, size_t pos);

Error unsupportedRegexpBackreference();

// Whether RE2 takes c as an operator outside brackets; a backslash before
// such a byte makes it literal.
bool re2Special(char c);

// The fixed string an RE2 text stands for, when it is nothing else: ordinary
// bytes and backslash-escaped operator characters only.
bool fixedStringOf(std::string_view re2Text, std::string* out);

}  // namespace kez
