#include "text/posix_regex.h"

#include <re2/filtered_re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/fold_partners.h"

namespace kez {

bool re2Special(char c) { return c != '\0' && std::strchr("\\.+*?()|[]{}^$", c) != nullptr; }

bool fixedStringOf(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      char d = text[i + 1];
      if (!re2Special(d)) return false;
      out->push_back(d);
      ++i;
      continue;
    }
    if (re2Special(c)) return false;
    out->push_back(c);
  }
  return true;
}

Error unsupportedRegexpBackreference() {
  return Error::text("regular-expression backreferences such as \\1 are not supported by RE2");
}

bool decimalDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validBREInterval(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return !text.empty() && decimalDigits(text);
  std::string_view lo = text.substr(0, comma), hi = text.substr(comma + 1);
  if (lo.empty() || !decimalDigits(lo)) return false;
  return decimalDigits(hi);  // empty upper bound is "N,"; a second comma fails here
}

Result<std::string> parseBREInterval(std::string_view pattern, size_t backslash, size_t* next) {
  Result<std::string> r;
  size_t start = backslash + 2;
  size_t close = pattern.find("\\}", start);
  if (close == std::string_view::npos) {
    r.err = Error::text("unterminated BRE interval");
    return r;
  }
  std::string_view text = pattern.substr(start, close - start);
  if (!validBREInterval(text)) {
    r.err = Error::text("invalid BRE interval \\{" + std::string(text) + "\\}");
    return r;
  }
  r.value = std::string(text);
  *next = close + 2;
  return r;
}

bool breAnchorAtEnd(std::string_view pattern, size_t pos) {
  if (pos + 1 == pattern.size()) return true;
  if (pos + 2 < pattern.size() && pattern[pos + 1] == '\\')
    return pattern[pos + 2] == ')' || pattern[pos + 2] == '|';
  return false;
}

bool ereAnchorAtEnd(std::string_view pattern, size_t pos) {
  if (pos + 1 == pattern.size()) return true;
  char c = pattern[pos + 1];
  return c == ')' || c == '|';
}

Result<size_t> copyPOSIXBracketExpression(std::string& out, std::string_view pattern, size_t open) {
  Result<size_t> r;
  size_t i = open;
  out.push_back('[');
  ++i;
  if (i < pattern.size() && pattern[i] == '^') out.push_back(pattern[i++]);
  if (i < pattern.size() && pattern[i] == ']') out.push_back(pattern[i++]);
  for (;;) {
    if (i >= pattern.size()) {
      r.err = Error::text("unterminated bracket expression");
      return r;
    }
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.append(pattern.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() &&
        (pattern[i + 1] == '.' || pattern[i + 1] == '=' || pattern[i + 1] == ':')) {
      char kind = pattern[i + 1];
      char closer[3] = {kind, ']', '\0'};
      size_t end = pattern.find(closer, i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
      // A plain "[" here: escaped, so that the engine does not take it and a
      // later ":]" (say of the next pattern in a joined set) as a class name.
      out.append("\\[");
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
    if (c == ']') {
      r.value = i;
      return r;
    }
  }
}

Result<std::string> translatePOSIXBRE(std::string_view pattern) {
  Result<std::string> r;
  std::string out;
  out.reserve(pattern.size());
  bool anchorOK = true;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '[') {
      Result<size_t> b = copyPOSIXBracketExpression(out, pattern, i);
      if (b.err) {
        r.err = b.err;
        return r;
      }
      i = b.value;
      anchorOK = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        r.err = Error::text("trailing backslash in BRE");
        return r;
      }
      char d = pattern[i + 1];
      switch (d) {
        case '(':
          out.push_back('(');
          anchorOK = true;
          i += 2;
          continue;
        case ')':
          out.push_back(')');
          anchorOK = false;
          i += 2;
          continue;
        case '|':
          out.push_back('|');
          anchorOK = true;
          i += 2;
          continue;
        case '+':
        case '?':
          out.push_back(d);
          anchorOK = false;
          i += 2;
          continue;
        case '{': {
          size_t next = 0;
          Result<std::string> iv = parseBREInterval(pattern, i, &next);
          if (iv.err) {
            r.err = iv.err;
            return r;
          }
          out.push_back('{');
          out += iv.value;
          out.push_back('}');
          i = next;
          anchorOK = false;
          continue;
        }
        default: break;
      }
      if (d >= '1' && d <= '9') {
        r.err = unsupportedRegexpBackreference();
        return r;
      }
      if (re2Special(d)) out.push_back('\\');
      out.push_back(d);
      anchorOK = false;
      i += 2;
      continue;
    }
    if (c == '^') {
      if (anchorOK) {
        out.push_back('^');
      } else {
        out += "\\^";
      }
    } else if (c == '$') {
      if (breAnchorAtEnd(pattern, i)) {
        out.push_back('$');
      } else {
        out += "\\$";
      }
    } else if (c == '(' || c == ')' || c == '+' || c == '?' || c == '{' || c == '}' || c == '|') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
    anchorOK = false;
    ++i;
  }
  r.value = std::move(out);
  return r;
}

Result<std::string> translatePOSIXERE(std::string_view pattern) {
  Result<std::string> r;
  std::string out;
  out.reserve(pattern.size());
  bool anchorOK = true;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '[') {
      Result<size_t> b = copyPOSIXBracketExpression(out, pattern, i);
      if (b.err) {
        r.err = b.err;
        return r;
      }
      i = b.value;
      anchorOK = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        r.err = Error::text("trailing backslash in ERE");
        return r;
      }
      char d = pattern[i + 1];
      if (d >= '1' && d <= '9') {
        r.err = unsupportedRegexpBackreference();
        return r;
      }
      out.append(pattern.substr(i, 2));
      anchorOK = false;
      i += 2;
      continue;
    }
    if (c == '^') {
      if (anchorOK) {
        out.push_back('^');
      } else {
        out += "\\^";
      }
      anchorOK = false;
    } else if (c == '$') {
      if (ereAnchorAtEnd(pattern, i)) {
        out.push_back('$');
      } else {
        out += "\\$";
      }
      anchorOK = false;
    } else if (c == '(' || c == '|') {
      out.push_back(c);
      anchorOK = true;
    } else {
      out.push_back(c);
      anchorOK = false;
    }
    ++i;
  }
  r.value = std::move(out);
  return r;
}

Result<std::string> translatePOSIXRegexp(std::string_view pattern, int syntax) {
  if (syntax == kSyntaxBRE) return translatePOSIXBRE(pattern);
  if (syntax == kSyntaxERE) return translatePOSIXERE(pattern);
  Result<std::string> r;
  r.err = Error::text("unknown regular-expression syntax");
  return r;
}

std::string perlFormOfPOSIXERE(std::string_view text, bool ignoreCase) {
  if (!ignoreCase) return std::string(text);
  std::string s = "(?i:";
  s += text;
  s += ')';
  return s;
}

Result<std::unique_ptr<RE2>> compilePOSIXERE(std::string_view text, bool ignoreCase) {
  Result<std::unique_ptr<RE2>> r;
  re2::StringPiece piece(text.data(), text.size());
  {
    RE2::Options strict;
    strict.set_posix_syntax(true);
    strict.set_longest_match(true);
    strict.set_log_errors(false);
    RE2 check(piece, strict);
    if (!check.ok()) {
      r.err = Error::text(check.error());
      return r;
    }
  }
  // The default (non-POSIX) options are the Perl-like ones: one-line anchors,
  // classes may match a newline, "." does not.
  RE2::Options opts;
  opts.set_longest_match(true);
  opts.set_log_errors(false);
  std::string perl = perlFormOfPOSIXERE(text, ignoreCase);
  auto re = std::make_unique<RE2>(perl, opts);
  if (!re->ok()) {
    r.err = Error::text(re->error());
    return r;
  }
  r.value = std::move(re);
  return r;
}

std::vector<std::string> requiredAlternatives(std::string_view text, bool ignoreCase,
                                              size_t minLength, size_t most, bool plainFolds) {
  // The strings of the analysis looked at, at most: every subset of them is
  // tried.
  constexpr size_t kAtomsMost = 12;
  // The longest text analysed: the engine's analysis takes time that grows
  // with the square of an alternation's branches (a second for 5,000
  // words), where a few thousand bytes take milliseconds.
  constexpr size_t kTextMost = 4096;
  std::vector<std::string> none;
  if (text.size() > kTextMost) return none;
  // The engine's analysis gives the strings with every character in lower
  // case, outside ASCII too, so an expression of ASCII alone is the only
  // kind whose strings are found by folding ASCII letters in the text.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return none;
  RE2::Options opts;
  opts.set_longest_match(true);
  opts.set_log_errors(false);
  re2::FilteredRE2 filter(static_cast<int>(std::max<size_t>(minLength, 2)));
  int id = 0;
  if (filter.Add(perlFormOfPOSIXERE(text, ignoreCase), opts, &id) != RE2::NoError) return none;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  // With one expression, strings are given only when a match needs some of
  // them (an expression that needs none is passed unfiltered).
  if (atoms.empty() || atoms.size() > kAtomsMost) return none;
  // A string is looked for as it stands, or under case folding by its
  // longest piece without "k" or "s": those letters then also match
  // characters outside ASCII (KELVIN SIGN, LATIN SMALL LETTER LONG S), while
  // every other character of an expression of ASCII alone matches ASCII
  // only (with plainFolds the text holds neither, and no cut is needed). A
  // piece too short is no use, and neither is a subset holding one.
  const size_t least = std::max<size_t>(minLength, 2);
  std::vector<std::string> pieces;
  for (const std::string& a : atoms) {
    if (a.find('\n') != std::string::npos) return none;
    std::string piece;
    size_t from = 0;
    for (size_t i = 0; i <= a.size(); ++i) {
      char c = i < a.size() ? a[i] : '\0';
      if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return none;
      if (i < a.size() && !(ignoreCase && !plainFolds && foldsBeyondAscii(c))) continue;
      if (i - from > piece.size()) piece = a.substr(from, i - from);
      from = i + 1;
    }
    pieces.push_back(piece.size() >= least ? piece : std::string());
  }
  // The strings stand in a formula of "and" and "or" (for "a.*b", both; for
  // "(a|b)", either). A subset will do when a text that holds every string
  // but those of the subset cannot match. The smallest such subset is taken,
  // and among those the one whose shortest piece is longest.
  const size_t n = atoms.size();
  uint32_t best = 0;
  size_t bestCount = SIZE_MAX, bestShortest = 0;
  std::vector<int> present, potential;
  for (uint32_t subset = 1; subset < (uint32_t{1} << n); ++subset) {
    auto count = static_cast<size_t>(__builtin_popcount(subset));
    if (count > most || count > bestCount) continue;
    size_t shortest = SIZE_MAX;
    present.clear();
    for (size_t i = 0; i < n; ++i) {
      if (subset & (uint32_t{1} << i)) {
        shortest = std::min(shortest, pieces[i].size());
      } else {
        present.push_back(static_cast<int>(i));
      }
    }
    if (shortest == 0 || (count == bestCount && shortest <= bestShortest)) continue;
    potential.clear();
    filter.AllPotentials(present, &potential);
    if (!potential.empty()) continue;
    best = subset;
    bestCount = count;
    bestShortest = shortest;
  }
  std::vector<std::string> chosen;
  for (size_t i = 0; i < n; ++i)
    if (best & (uint32_t{1} << i)) chosen.push_back(pieces[i]);
  return chosen;
}

Result<std::unique_ptr<RE2>> compilePOSIXRegexp(std::string_view pattern, int syntax,
                                                bool ignoreCase) {
  Result<std::unique_ptr<RE2>> r;
  Result<std::string> t = translatePOSIXRegexp(pattern, syntax);
  if (t.err) {
    r.err = t.err;
    return r;
  }
  return compilePOSIXERE(t.value, ignoreCase);
}

}  // namespace kez
