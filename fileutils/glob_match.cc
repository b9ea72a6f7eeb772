// The glob is compiled into a token list first, so that a malformed glob is
// rejected as a whole, and then run as a set of active positions over the
// name: time is bounded by glob length times name length, whatever the
// number of stars.
#include "fileutils/glob_match.h"

#include <cstdint>
#include <optional>

#include "frame/unicode.h"

namespace kez {

namespace {

using glob_detail::Token;

// One class member: a character, possibly escaped. An unescaped "-" or "]",
// an escape at the end or the end itself is malformed.
std::optional<char32_t> classChar(std::string_view g, size_t& i) {
  if (i >= g.size() || g[i] == '-' || g[i] == ']') return std::nullopt;
  if (g[i] == '\\') {
    ++i;
    if (i >= g.size()) return std::nullopt;
  }
  size_t n = 0;
  char32_t r = decodeRune(g, i, &n);
  i += n;
  return r;
}

std::optional<std::vector<Token>> compileGlob(std::string_view g) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < g.size()) {
    char c = g[i];
    if (c == '*') {
      ++i;
      if (out.empty() || out.back().kind != Token::kStar) out.emplace_back(Token::kStar);
    } else if (c == '?') {
      ++i;
      out.emplace_back(Token::kAny);
    } else if (c == '[') {
      ++i;
      Token t(Token::kClass);
      if (i < g.size() && g[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < g.size() && g[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(g, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < g.size() && g[i] == '-') {
          ++i;
          auto h = classChar(g, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        ++i;
        if (i >= g.size()) return std::nullopt;
      }
      size_t n = 0;
      Token t(Token::kLiteral);
      t.rune = decodeRune(g, i, &n);
      i += n;
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool classMatches(const Token& t, char32_t r) {
  bool in = false;
  for (const auto& [lo, hi] : t.ranges)
    if (lo <= r && r <= hi) {
      in = true;
      break;
    }
  return in != t.negated;
}

// Marks the stars reachable without consuming input.
void closeOverStars(const std::vector<Token>& toks, std::vector<char>& active) {
  for (size_t i = 0; i < toks.size(); ++i)
    if (active[i] && toks[i].kind == Token::kStar) active[i + 1] = 1;
}

// Whether a token that takes one character takes r.
bool stepMatches(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::kLiteral: return t.rune == r;
    case Token::kAny: return r != '/';
    case Token::kClass: return classMatches(t, r);
    case Token::kStar: break;
  }
  return false;
}

// For a name without "/" a star can take any run, and then retrying only the
// most recent star is enough: an earlier star could only take more of what
// the later one can take as well. No allocation, linear for the usual globs.
bool runGlobNoSlash(const std::vector<Token>& toks, std::string_view name) {
  size_t t = 0, pos = 0;
  size_t starTok = SIZE_MAX, starPos = 0;
  while (pos < name.size()) {
    if (t < toks.size() && toks[t].kind == Token::kStar) {
      starTok = t++;
      starPos = pos;
      continue;
    }
    size_t n = 1;
    unsigned char b = static_cast<unsigned char>(name[pos]);
    char32_t r = b < 0x80 ? b : decodeRune(name, pos, &n);
    if (t < toks.size() && stepMatches(toks[t], r)) {
      ++t;
      pos += n;
      continue;
    }
    if (starTok == SIZE_MAX) return false;
    // Give the last star one more character and retry after it.
    size_t m = 1;
    unsigned char sb = static_cast<unsigned char>(name[starPos]);
    if (sb >= 0x80) decodeRune(name, starPos, &m);
    starPos += m;
    pos = starPos;
    t = starTok + 1;
  }
  while (t < toks.size() && toks[t].kind == Token::kStar) ++t;
  return t == toks.size();
}

bool runGlob(const std::vector<Token>& toks, std::string_view name) {
  if (name.find('/') == std::string_view::npos) return runGlobNoSlash(toks, name);
  std::vector<char> cur(toks.size() + 1, 0), next(toks.size() + 1, 0);
  cur[0] = 1;
  closeOverStars(toks, cur);
  size_t pos = 0;
  while (pos < name.size()) {
    size_t n = 0;
    char32_t r = decodeRune(name, pos, &n);
    pos += n;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < toks.size(); ++i) {
      if (!cur[i]) continue;
      const Token& t = toks[i];
      if (t.kind == Token::kStar) {
        if (r != '/') next[i] = any = true;
      } else if (stepMatches(t, r)) {
        next[i + 1] = any = true;
      }
    }
    if (!any) return false;
    closeOverStars(toks, next);
    cur.swap(next);
  }
  return cur[toks.size()] != 0;
}

}  // namespace

bool Glob::compile(std::string_view glob) {
  auto toks = compileGlob(glob);
  valid_ = toks.has_value();
  tokens_ = valid_ ? std::move(*toks) : std::vector<Token>{};
  return valid_;
}

bool Glob::matches(std::string_view name) const { return valid_ && runGlob(tokens_, name); }

bool globMatch(std::string_view glob, std::string_view name) {
  auto toks = compileGlob(glob);
  return toks && runGlob(*toks, name);
}

bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view name) {
  for (const std::string& p : patterns) {
    std::string_view rest = p;
    for (;;) {
      size_t bar = rest.find('|');
      if (globMatch(rest.substr(0, bar), name)) return true;
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return false;
}

}  // namespace kez
