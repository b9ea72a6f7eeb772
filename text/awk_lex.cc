// awk tokens and the text scanner that finds rule, statement and argument
// boundaries in program text.
#include <cstring>

#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "text/awk.h"
#include "text/escapes.h"

namespace kez {

namespace {

// Turns awk source into tokens, and cuts program text into rules, statements and arguments before
// any expression is parsed. tokenizeAwk reads one expression; awkScan instead walks raw text,
// passing over literals and counting brackets, and hands each remaining position to a visitor that
// returns false to stop. The finders are small visitors over that walk, so they share its view of
// what counts as code. parseAwkProgram uses them to split patterns from actions, and leaves
// actions as text to be cut again by awkStatementEnd.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordByte(char c) { return isLetter(c) || isDigit(c); }

// Decodes the body of a string literal; false on a bad escape or a newline.
bool decodeStringLiteral(std::string_view body, std::string* out) {
  size_t n = body.size();
  for (size_t i = 0; i < n;) {
    char c = body[i];
    if (c == '\n') return false;
    // A multi-byte character is decoded and written out again whole, and i moves by the bytes it
    // took up.
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t len;
      appendRune(*out, decodeRune(body, i, &len));
      i += len;
      continue;
    }
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    if (decodeEscape(body, i, EscapeDialect::kAwkString, out, &i) != EscapeStep::kDecoded)
      return false;
  }
  return true;
}

// The end of a literal opened at text[open]: just after the next unescaped
// byte equal to the opening one, or npos.
size_t literalEnd(std::string_view text, size_t open) {
  char q = text[open];
  for (size_t j = open + 1; j < text.size(); ++j) {
    // Steps over the escaped byte, so in "a\"b" the inner quote does not close the literal. A
    // backslash at the very end runs past the text and gives npos.
    if (text[j] == '\\') {
      ++j;
      continue;
    }
    if (text[j] == q) return j + 1;
  }
  return std::string_view::npos;
}

// Needs pos within the text, since substr throws beyond it. The byte after the word must not
// continue a name, so "iffy" is not "if"; the byte before is not checked.
bool keywordAt(std::string_view text, size_t pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return false;
  size_t e = pos + word.size();
  return e >= text.size() || !isWordByte(text[e]);
}

}  // namespace

Result<std::vector<AwkToken>> tokenizeAwk(std::string_view text) {
  Result<std::vector<AwkToken>> r;
  std::vector<AwkToken>& toks = r.value;
  size_t n = text.size();
  size_t counted = 0;  // tokens whose spacing is set; one is added per step at most
  bool gap = false;    // white space or a comment since the last token
  bool line = false;   // a newline since the last token
  for (size_t i = 0; i < n;) {
    // Stamps the token pushed by the previous step before this step can change the flags. They
    // describe the gap in front of a token: in "a (" it is the bracket that is marked spaced,
    // which tells a call from a variable beside a bracket.
    if (toks.size() > counted) {
      toks.back().spaced = gap;
      toks.back().newline = line;
      gap = line = false;
      counted = toks.size();
    }
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      gap = true;
      line = line || c == '\n';
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      gap = true;
      continue;
    }
    if (c == '"') {
      size_t end = literalEnd(text, i);
      if (end == std::string_view::npos) {
        r.err = Error::text("unterminated string");
        return r;
      }
      AwkToken t{AwkToken::kString, {}};
      if (!decodeStringLiteral(text.substr(i + 1, end - i - 2), &t.text)) {
        r.err = Error::text("invalid syntax");
        return r;
      }
      toks.push_back(std::move(t));
      i = end;
      continue;
    }
    // A slash opens a regex only where an operand may start: at the beginning or after an operator
    // other than ")". So (a)/2 divides, while $1 ~ /x/ matches.
    if (c == '/' &&
        (toks.empty() || (toks.back().kind == AwkToken::kOperator && toks.back().text != ")"))) {
      size_t end = literalEnd(text, i);
      if (end == std::string_view::npos) {
        r.err = Error::text("unterminated regular expression");
        return r;
      }
      // The body keeps its backslashes; unlike a string, it is not decoded here.
      toks.push_back({AwkToken::kRegex, std::string(text.substr(i + 1, end - i - 2))});
      i = end;
      continue;
    }
    if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(text[i + 1]))) {
      size_t j = i + 1;
      while (j < n) {
        char d = text[j];
        // A sign belongs to the number only right after an exponent letter: 1e-5 is one token, 1-5
        // is three. The loop is loose and takes 1.2.3 whole, leaving parseAwkFloat to judge it.
        if (isDigit(d) || d == '.' || d == 'e' || d == 'E' ||
            ((d == '+' || d == '-') && (text[j - 1] == 'e' || text[j - 1] == 'E'))) {
          ++j;
        } else {
          break;
        }
      }
      toks.push_back({AwkToken::kNumber, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    if (isLetter(c)) {
      size_t j = i + 1;
      while (j < n && isWordByte(text[j])) ++j;
      toks.push_back({AwkToken::kName, std::string(text.substr(i, j - i))});
      i = j;
      continue;
    }
    // Pairs are tried before single bytes, or "<=" would be split. A lone "=" is in neither list,
    // so assignments must be divided before their sides are tokenized.
    if (i + 1 < n) {
      std::string_view two = text.substr(i, 2);
      // "++" and "--" are read whole, as the language reads them: "a ++b"
      // is a++ followed by b, never a plus a unary plus.
      if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" || two == "||" ||
          two == "!~" || two == "++" || two == "--") {
        toks.push_back({AwkToken::kOperator, std::string(two)});
        i += 2;
        continue;
      }
    }
    // strchr also finds the terminating zero, so a zero byte has to be ruled out separately.
    if (std::strchr("$()+-*/%<>!~,", c) != nullptr && c != '\0') {
      toks.push_back({AwkToken::kOperator, std::string(1, c)});
      ++i;
      continue;
    }
    r.err = Error::text("invalid character " + quoteByte(static_cast<unsigned char>(c)));
    return r;
  }
  // The loop can end right after a push, before the top of another step stamps that token.
  if (toks.size() > counted) {
    toks.back().spaced = gap;
    toks.back().newline = line;
  }
  return r;
}

// ---- the text scanner ----

void awkScan(std::string_view text, size_t start, const std::function<bool(size_t, int)>& visit) {
  static const char kRegexAfter[] = "(,{}~!&|=<>+-*%;";
  size_t n = text.size();
  int depth = 0;
  char last = 0;  // last significant byte; 0: none
  for (size_t i = start; i < n;) {
    char c = text[i];
    if (c == '"' || (c == '/' && (last == 0 || std::strchr(kRegexAfter, last) != nullptr))) {
      size_t end = literalEnd(text, i);
      // Neither a quote nor a slash is in kRegexAfter, so a slash following a literal is read as
      // division.
      last = c;
      // The visitor is not told about an unterminated literal; each finder simply keeps its
      // default result.
      if (end == std::string_view::npos) return;
      i = end;
      continue;
    }
    if (c == '#') {
      // The visitor sees only the "#" of a comment, so brackets inside it never count. The newline
      // ending it is visited as usual and can still end a statement.
      if (!visit(i, depth)) return;
      while (i < n && text[i] != '\n') ++i;
      last = 0;
      continue;
    }
    // Both kinds of bracket are counted before the visit, so an outermost opener is seen at depth
    // 1 and its partner at 0. In {a(b)} the brackets report 1, 2, 1, 0.
    if (c == '(' || c == '{') ++depth;
    if (c == ')' || c == '}') --depth;
    if (!visit(i, depth)) return;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') last = c;
    ++i;
  }
}

std::string awkStripComments(std::string_view text) {
  std::string out;
  size_t copied = 0;
  awkScan(text, 0, [&](size_t pos, int) {
    if (text[pos] == '#') {
      out.append(text.substr(copied, pos - copied));
      size_t nl = text.find('\n', pos);
      // Copying resumes at the newline, not after it, so the lines around a comment stay separate.
      copied = nl == std::string_view::npos ? text.size() : nl;
    }
    return true;
  });
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

ptrdiff_t findAwkBrace(std::string_view text, size_t start) {
  ptrdiff_t found = -1;
  awkScan(text, start, [&](size_t pos, int depth) {
    if (text[pos] == '{' && depth == 1) {
      found = static_cast<ptrdiff_t>(pos);
      return false;
    }
    return true;
  });
  return found;
}

// text[open] must be "(" or "{". The scan starts there, so its partner is the closer of the same
// kind at depth 0; the result is an index into the whole text.
Result<size_t> matchingAwkBracket(std::string_view text, size_t open) {
  Result<size_t> r;
  char close = text[open] == '{' ? '}' : ')';
  bool found = false;
  awkScan(text, open, [&](size_t pos, int depth) {
    if (text[pos] == close && depth == 0) {
      r.value = pos;
      found = true;
      return false;
    }
    return true;
  });
  if (!found) r.err = Error::text(std::string("missing ") + close);
  return r;
}

namespace {

// The statement end; nested if statements are followed iteratively up to the
// nesting bound, beyond which the statement runs to the end of the text.
size_t statementEnd(std::string_view text, size_t start, int depth) {
  size_t n = text.size();
  size_t p = skipAwkSpace(text, start);
  if (p >= n) return n;
  if (text[p] == '{') {
    auto m = matchingAwkBracket(text, p);
    return m.err ? n : m.value + 1;
  }
  if (keywordAt(text, p, "if")) {
    if (depth >= kAwkMaxNesting) return n;
    size_t q = skipAwkSpace(text, p + 2);
    if (q >= n || text[q] != '(') return n;
    auto m = matchingAwkBracket(text, q);
    if (m.err) return n;
    size_t thenEnd = statementEnd(text, m.value + 1, depth + 1);
    // Looks past semicolons, newlines and comments for an else. In "if (x) a; else b; c" the first
    // branch ends at 8, else is found at 10, and the statement ends at 16. Without an else,
    // thenEnd is returned and the separators stay unread.
    size_t r = skipAwkSpace(text, thenEnd);
    if (r < n && keywordAt(text, r, "else")) return statementEnd(text, r + 4, depth + 1);
    return thenEnd;
  }
  size_t end = n;
  awkScan(text, p, [&](size_t pos, int d) {
    // The end is the separator itself, not the byte after it; a newline inside brackets does not
    // count.
    if ((text[pos] == ';' || text[pos] == '\n') && d == 0) {
      end = pos;
      return false;
    }
    return true;
  });
  return end;
}

}  // namespace

size_t awkStatementEnd(std::string_view text, size_t start) { return statementEnd(text, start, 0); }

// The pieces are untrimmed views into text, which must outlive them. Empty text gives one empty
// piece, and "a, f(b,c)" gives two.
std::vector<std::string_view> splitAwkArguments(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  awkScan(text, 0, [&](size_t pos, int depth) {
    if (text[pos] == ',' && depth == 0) {
      parts.push_back(text.substr(from, pos - from));
      from = pos + 1;
    }
    return true;
  });
  parts.push_back(text.substr(from));
  return parts;
}

ptrdiff_t findAwkOperator(std::string_view text, std::string_view op) {
  ptrdiff_t found = -1;
  awkScan(text, 0, [&](size_t pos, int depth) {
    if (depth != 0 || text.substr(pos, op.size()) != op) return true;
    if (op == "=") {
      // Keeps "=" from matching inside a comparison such as "==" or "<=". It still matches the end
      // of "+=", so callers must try the compound operators first.
      if (pos > 0 && std::strchr("!<>=", text[pos - 1]) != nullptr) return true;
      if (pos + 1 < text.size() && text[pos + 1] == '=') return true;
    }
    found = static_cast<ptrdiff_t>(pos);
    return false;
  });
  return found;
}

size_t skipAwkSpace(std::string_view text, size_t pos) {
  size_t n = text.size();
  while (pos < n) {
    char c = text[pos];
    // Semicolons count as space, so empty statements vanish and a caller can resume at the
    // separator where the last statement ended.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
      ++pos;
    } else if (c == '#') {
      while (pos < n && text[pos] != '\n') ++pos;
    } else {
      break;
    }
  }
  return pos;
}

bool validAwkName(std::string_view text) {
  if (text.empty() || !isLetter(text[0])) return false;
  for (char c : text)
    if (!isWordByte(c)) return false;
  return true;
}

// Only the name before the first "=" is checked; the value may be empty or hold further "=" signs.
bool validAwkAssignment(std::string_view text) {
  size_t eq = text.find('=');
  return eq != std::string_view::npos && validAwkName(text.substr(0, eq));
}

// ---- program text ----

Result<std::vector<AwkRule>> parseAwkProgram(std::string_view text) {
  Result<std::vector<AwkRule>> r;
  size_t pos = 0, n = text.size();
  for (;;) {
    pos = skipAwkSpace(text, pos);
    if (pos >= n) return r;
    ptrdiff_t brace = findAwkBrace(text, pos);
    if (brace < 0) {
      // With no brace left, all the remaining text becomes a single pattern whose action is print.
      std::string rest = awkStripComments(text.substr(pos));
      std::string_view p = trimAwkSpace(rest);
      if (!p.empty()) r.value.push_back({std::string(p), "print", "record"});
      return r;
    }
    size_t b = static_cast<size_t>(brace);
    std::string pat = awkStripComments(text.substr(pos, b - pos));
    // p is a view into pat, so pat has to stay alive while p is used.
    std::string_view p = trimAwkSpace(pat);
    auto m = matchingAwkBracket(text, b);
    if (m.err) {
      r.err = m.err;
      return r;
    }
    AwkRule rule;
    if (p == "BEGIN" || p == "END") {
      rule.kind = std::string(p);
    } else {
      rule.kind = "record";
      rule.pattern = std::string(p);
    }
    // Takes what lies between the braces, comments included. For "NR>1 {print}", b is 5 and the
    // match is 11, so five bytes are copied from 6 and the next rule is sought from 12.
    rule.action = std::string(text.substr(b + 1, m.value - b - 1));
    r.value.push_back(std::move(rule));
    pos = m.value + 1;
  }
}

}  // namespace kez
