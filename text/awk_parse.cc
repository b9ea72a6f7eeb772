// Translation of awk expression and statement texts into stack code.
//
// The expression translator walks the precedence ladder exactly as an
// evaluator that computes while it parses would, emitting each operation
// where that evaluator would perform it. A fault in the text (a missing
// operand, an unexpected token, a bad literal) becomes a kFail operation at
// that point, so everything the text evaluated before the fault still runs
// first. Nesting is bounded by kAwkMaxNesting; prefix operators are read in
// a loop, so only parentheses, calls and statement blocks recurse.
//
// Operands written side by side are joined as text (concatenation), binding
// looser than "+" and "-" and tighter than the comparisons: 1 " " 2+3 is
// "1 5", and $1 -1 is a subtraction. Forms whose meaning in the language
// this engine cannot give are refused rather than read another way: "++"
// and "--" (increments inside expressions), a keyword or a built-in
// function's bare name beside another operand (x in a, "n=" length), and an
// unbracketed ">" in print and printf (output redirection).
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "frame/quote.h"
#include "text/awk.h"

namespace kez {

namespace {

// Names the language keeps for itself: as an operand they read here as an
// empty variable, which is not what they mean there.
constexpr std::string_view kKeywords[] = {
    "BEGIN", "END",      "break", "continue", "delete",  "do",    "else",
    "exit",  "for",      "func",  "function", "getline", "if",    "in",
    "next",  "nextfile", "print", "printf",   "return",  "while",
};
constexpr std::string_view kBuiltinNames[] = {
    "atan2",  "close", "cos",    "exp",    "fflush",  "gsub",    "index",   "int",
    "length", "log",   "match",  "rand",   "sin",     "split",   "sprintf", "sqrt",
    "srand",  "sub",   "substr", "system", "tolower", "toupper",
};

bool isKeyword(std::string_view name) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords);
}
bool isBuiltinName(std::string_view name) {
  return std::find(std::begin(kBuiltinNames), std::end(kBuiltinNames), name) !=
         std::end(kBuiltinNames);
}

AwkExpr translateExpression(AwkContext& ctx, std::string_view text, int depth,
                            std::optional<std::string_view> target);

class AwkExpressionParser {
 public:
  AwkExpressionParser(AwkContext& ctx, std::vector<AwkToken>& tokens, AwkExpr& out, int depth)
      : ctx_(ctx), tokens_(tokens), out_(out), depth_(depth), baseDepth_(depth) {}

  // The text reads the number of a field to assign to ("$" TEXT = ...), so
  // a join outside brackets is no target at all.
  void readTarget(std::string_view whole) { target_ = whole; }

  // The first ">" outside brackets, which in a print or printf argument
  // redirects the output; -1 when there is none.
  static ptrdiff_t redirection(const std::vector<AwkToken>& tokens) {
    int level = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const AwkToken& t = tokens[i];
      if (t.kind != AwkToken::kOperator) continue;
      if (t.text == "(") {
        ++level;
      } else if (t.text == ")") {
        --level;
      } else if (t.text == ">" && level <= 0) {
        return static_cast<ptrdiff_t>(i);
      }
    }
    return -1;
  }

  bool parseOr() {
    if (!parseAnd()) return false;
    while (take(AwkToken::kOperator, "||")) {
      if (!parseAnd()) return false;
      emit(AwkOp::kOr);
    }
    return true;
  }

  bool parseAnd() {
    if (!parseCompare()) return false;
    while (take(AwkToken::kOperator, "&&")) {
      if (!parseCompare()) return false;
      emit(AwkOp::kAnd);
    }
    return true;
  }

  bool parseCompare() {
    if (!parseConcat()) return false;
    if (position_ >= tokens_.size() || tokens_[position_].kind != AwkToken::kOperator) return true;
    static const char* const kOps[] = {"<", ">", "<=", ">=", "==", "!=", "~", "!~"};
    const std::string& t = tokens_[position_].text;
    int which = -1;
    for (int i = 0; i < 8; ++i)
      if (t == kOps[i]) which = i;
    if (which < 0) return true;
    ++position_;
    if (which >= 6) {
      int negate = which == 7 ? 1 : 0;
      if (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kRegex) {
        const std::string& pat = tokens_[position_++].text;
        auto re = ctx_.regex(pat);
        if (re.err) return fail(re.err.str());
        emit(AwkOp::kMatchConst, ctx_.regexConstant(re.value), negate);
        return true;
      }
      if (!parseConcat()) return false;
      emit(AwkOp::kMatch, negate);
      return true;
    }
    if (!parseConcat()) return false;
    emit(AwkOp::kCompare, which);
    return true;
  }

  // Operands side by side, joined as text. An operand starts with a
  // literal, a name, "(", "$" or "!"; "+" and "-" after an operand are
  // always the arithmetic ones, so "$1 -1" subtracts. A newline ends the
  // expression in the language, so operands on two lines are not joined
  // (a pattern running on to the next line stays an error).
  bool parseConcat() {
    size_t bareBefore = bare_.size();
    if (!parseAdd()) return false;
    while (position_ < tokens_.size()) {
      const AwkToken& next = tokens_[position_];
      if (isIncrement(next)) return fail("unsupported operator " + quote(next.text));
      if (next.newline || !startsOperand(next)) break;
      if (target_ && depth_ == baseDepth_) {
        return fail("invalid assignment target " + quote(*target_));
      }
      if (bare_.size() > bareBefore) return refuseBare(bare_[bareBefore], &next);
      if (next.kind == AwkToken::kName && isKeyword(next.text)) {
        return fail("unexpected token " + quote(next.text));
      }
      if (!parseAdd()) return false;
      if (bare_.size() > bareBefore) return refuseBare(bare_[bareBefore], nullptr);
      emit(AwkOp::kConcat);
    }
    return true;
  }

  bool parseAdd() {
    if (!parseMultiply()) return false;
    while (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kOperator) {
      const std::string& t = tokens_[position_].text;
      AwkOp op;
      if (t == "+") {
        op = AwkOp::kAdd;
      } else if (t == "-") {
        op = AwkOp::kSub;
      } else {
        break;
      }
      ++position_;
      if (!parseMultiply()) return false;
      emit(op);
    }
    return true;
  }

  bool parseMultiply() {
    if (!parseUnary()) return false;
    while (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kOperator) {
      const std::string& t = tokens_[position_].text;
      AwkOp op;
      if (t == "*") {
        op = AwkOp::kMul;
      } else if (t == "/") {
        op = AwkOp::kDiv;
      } else if (t == "%") {
        op = AwkOp::kMod;
      } else {
        break;
      }
      ++position_;
      if (!parseUnary()) return false;
      emit(op);
    }
    return true;
  }

  bool parseUnary() {
    size_t first = position_;
    while (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kOperator) {
      const std::string& t = tokens_[position_].text;
      if (t != "!" && t != "-" && t != "+" && t != "$") break;
      ++position_;
    }
    size_t last = position_;
    if (position_ < tokens_.size() && isIncrement(tokens_[position_])) {
      return fail("unsupported operator " + quote(tokens_[position_].text));
    }
    if (!parsePrimary()) return false;
    for (size_t i = last; i-- > first;) {
      char c = tokens_[i].text[0];
      if (c == '!') {
        emit(AwkOp::kNot);
      } else if (c == '-') {
        emit(AwkOp::kNeg);
      } else if (c == '$') {
        emitField();
      }
    }
    return true;
  }

  bool parsePrimary() {
    if (take(AwkToken::kOperator, "(")) {
      if (++depth_ > kAwkMaxNesting) return fail(kAwkTooDeep);
      if (!parseOr()) return false;
      --depth_;
      if (!take(AwkToken::kOperator, ")")) return fail("missing )");
      return true;
    }
    if (position_ >= tokens_.size()) return fail("missing expression");
    const AwkToken& t = tokens_[position_++];
    switch (t.kind) {
      case AwkToken::kRegex: {
        auto re = ctx_.regex(t.text);
        if (re.err) return fail(re.err.str());
        emit(AwkOp::kMatchRecord, ctx_.regexConstant(re.value));
        return true;
      }
      case AwkToken::kNumber: {
        double v = 0;
        AwkParse p = parseAwkFloat(t.text, &v);
        if (p == AwkParse::kInvalid) return fail("invalid number " + quote(t.text));
        if (p == AwkParse::kOverflow) return fail("number out of range " + quote(t.text));
        emit(AwkOp::kConst, ctx_.constant(awkNumber(v)));
        return true;
      }
      case AwkToken::kString: emit(AwkOp::kConst, ctx_.constant(awkString(t.text))); return true;
      case AwkToken::kName: {
        // A built-in or a keyword may stand apart from its "(", as the
        // language allows; any other name so placed is a variable beside a
        // bracketed operand.
        bool apart = position_ < tokens_.size() && tokens_[position_].spaced;
        if ((!apart || isBuiltinName(t.text) || isKeyword(t.text)) &&
            take(AwkToken::kOperator, "(")) {
          if (++depth_ > kAwkMaxNesting) return fail(kAwkTooDeep);
          bool ok = t.text == "sub"    ? substitute(false)
                    : t.text == "gsub" ? substitute(true)
                                       : call(t.text);
          if (!ok) return false;
          --depth_;
          return true;
        }
        if (isKeyword(t.text) || isBuiltinName(t.text)) bare_.push_back(position_ - 1);
        if (t.text == "NF") {
          emit(AwkOp::kNF);
        } else if (t.text == "NR") {
          emit(AwkOp::kNR);
        } else if (t.text == "FNR") {
          emit(AwkOp::kFNR);
        } else {
          emit(AwkOp::kVar, ctx_.slotOf(t.text));
        }
        return true;
      }
      default: return fail("unexpected token " + quote(t.text));
    }
  }

  // Tokens left after a complete expression.
  void finish() {
    if (position_ < tokens_.size()) fail("unexpected token " + quote(tokens_[position_].text));
  }

  bool fail(std::string message) {
    emit(AwkOp::kFail, ctx_.message(std::move(message)));
    return false;
  }

 private:
  static bool isIncrement(const AwkToken& t) {
    return t.kind == AwkToken::kOperator && (t.text == "++" || t.text == "--");
  }

  static bool startsOperand(const AwkToken& t) {
    if (t.kind != AwkToken::kOperator) return true;
    return t.text == "(" || t.text == "$" || t.text == "!";
  }

  // A keyword or a built-in's bare name (token index) beside another
  // operand; next is the operand that was to follow, if it was the trigger.
  bool refuseBare(size_t index, const AwkToken* next) {
    const std::string& name = tokens_[index].text;
    if (isKeyword(name)) return fail("unexpected token " + quote(next ? next->text : name));
    return fail("cannot concatenate " + name + " without ()");
  }

  bool take(AwkToken::Kind kind, std::string_view text) {
    if (position_ < tokens_.size() && tokens_[position_].kind == kind &&
        tokens_[position_].text == text) {
      ++position_;
      return true;
    }
    return false;
  }

  void emit(AwkOp op, int32_t a = 0, int32_t b = 0) { out_.code.push_back({op, a, b}); }

  // "$" of a constant becomes a fixed field reference.
  void emitField() {
    if (!out_.code.empty() && out_.code.back().op == AwkOp::kConst) {
      const AwkValue& v = ctx_.constantValue(out_.code.back().a);
      int64_t i = awkTruncate(asNumber(v));
      if (i >= 0 && i <= std::numeric_limits<int32_t>::max()) {
        out_.code.back() = {AwkOp::kFieldConst, static_cast<int32_t>(i), 0};
        return;
      }
    }
    emit(AwkOp::kField);
  }

  bool call(const std::string& name) {
    int32_t argc = 0;
    if (!take(AwkToken::kOperator, ")")) {
      for (;;) {
        if (!parseOr()) return false;
        ++argc;
        if (take(AwkToken::kOperator, ")")) break;
        if (take(AwkToken::kOperator, ",")) continue;
        return fail("missing , or )");
      }
    }
    if (name == "length") {
      emit(AwkOp::kCall, kAwkLength, argc);
    } else if (name == "substr" && (argc == 2 || argc == 3)) {
      emit(AwkOp::kCall, kAwkSubstr, argc);
    } else if (name == "tolower" && argc == 1) {
      emit(AwkOp::kCall, kAwkTolower, argc);
    } else if (name == "toupper" && argc == 1) {
      emit(AwkOp::kCall, kAwkToupper, argc);
    } else if (name == "int") {
      if (argc != 1) return fail("int requires one argument");
      emit(AwkOp::kCall, kAwkInt, argc);
    } else {
      return fail("unsupported function " + name);
    }
    return true;
  }

  bool substitute(bool global) {
    AwkContext::Subst d;
    d.global = global;
    const std::string* constPattern = nullptr;
    if (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kRegex) {
      constPattern = &tokens_[position_++].text;
    } else if (!parseConcat()) {
      return false;
    }
    if (!take(AwkToken::kOperator, ",")) return fail("sub requires a replacement");
    if (!parseOr()) return false;
    if (take(AwkToken::kOperator, ",")) {
      if (take(AwkToken::kOperator, "$")) {
        if (!parseUnary()) return false;
        d.target = AwkContext::Subst::kField;
      } else if (position_ < tokens_.size() && tokens_[position_].kind == AwkToken::kName) {
        d.target = AwkContext::Subst::kVariable;
        d.slot = ctx_.slotOf(tokens_[position_++].text);
      } else {
        return fail("substitution target must be a field or variable");
      }
    }
    if (!take(AwkToken::kOperator, ")")) return fail("missing )");
    if (constPattern != nullptr) {
      auto re = ctx_.regex(*constPattern);
      if (re.err) return fail(re.err.str());
      d.regex = ctx_.regexConstant(re.value);
    }
    emit(AwkOp::kSubst, ctx_.subst(d));
    return true;
  }

  AwkContext& ctx_;
  std::vector<AwkToken>& tokens_;
  AwkExpr& out_;
  int depth_;
  const int baseDepth_;
  std::optional<std::string_view> target_;
  size_t position_ = 0;
  std::vector<size_t> bare_;  // bare keywords and built-in names met, by token
};

bool keyword(std::string_view s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  if (s.size() == word.size()) return true;
  char c = s[word.size()];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
}

AwkStmt failure(AwkContext& ctx, std::string message) {
  AwkStmt s;
  s.kind = AwkStmt::kFail;
  s.message = ctx.message(std::move(message));
  return s;
}

AwkStmt translateIf(AwkContext& ctx, std::string_view s, int depth) {
  std::string_view rest = trimAwkSpace(s.substr(2));
  if (rest.empty() || rest[0] != '(') return failure(ctx, "if requires a condition");
  auto m = matchingAwkBracket(rest, 0);
  if (m.err) return failure(ctx, "missing )");
  std::string_view cond = rest.substr(1, m.value - 1);
  std::string_view after = rest.substr(m.value + 1);
  size_t thenEnd = awkStatementEnd(after, 0);
  AwkStmt st;
  st.kind = AwkStmt::kIf;
  st.exprs.push_back(translateAwkExpression(ctx, cond, depth));
  st.body.push_back(translateAwkStatement(ctx, after.substr(0, thenEnd), depth + 1));
  size_t r = skipAwkSpace(after, thenEnd);
  if (keyword(after.substr(r), "else")) {
    st.body.push_back(translateAwkStatement(ctx, after.substr(r + 4), depth + 1));
  }
  return st;
}

// The target of an assignment: a variable slot, or the expression giving a
// field number; false when the text is neither.
bool translateTarget(AwkContext& ctx, std::string_view text, int depth, AwkStmt* st) {
  if (validAwkName(text)) {
    st->slot = ctx.slotOf(text);
    return true;
  }
  if (!text.empty() && text[0] == '$') {
    st->fieldTarget = true;
    st->exprs.push_back(translateExpression(ctx, text.substr(1), depth, text));
    return true;
  }
  return false;
}

AwkStmt translateAssignment(AwkContext& ctx, std::string_view s, int depth) {
  static const char* const kOps[] = {"+=", "-=", "*=", "/=", "="};
  for (const char* op : kOps) {
    ptrdiff_t pos = findAwkOperator(s, op);
    if (pos < 0) continue;
    std::string_view target = trimAwkSpace(s.substr(0, static_cast<size_t>(pos)));
    AwkStmt st;
    st.kind = AwkStmt::kAssign;
    st.op = op[0];
    if (!translateTarget(ctx, target, depth, &st)) {
      return failure(ctx, "invalid assignment target " + quote(target));
    }
    st.exprs.push_back(translateAwkExpression(
        ctx, s.substr(static_cast<size_t>(pos) + std::string_view(op).size()), depth));
    return st;
  }
  if (s.size() >= 2 && s.substr(s.size() - 2) == "++") {
    AwkStmt st;
    st.kind = AwkStmt::kIncrement;
    if (translateTarget(ctx, trimAwkSpace(s.substr(0, s.size() - 2)), depth, &st)) return st;
  }
  AwkStmt st;
  st.kind = AwkStmt::kExpr;
  st.exprs.push_back(translateAwkExpression(ctx, s, depth));
  return st;
}

// The arguments of print and printf. An unbracketed ">" among them sends
// the output to a file in the language; this engine has no redirection, so
// the statement is refused before any of it runs.
void translateArguments(AwkContext& ctx, std::string_view text, int depth, AwkStmt* st) {
  for (std::string_view piece : splitAwkArguments(text)) {
    auto toks = tokenizeAwk(piece);
    if (!toks.err && AwkExpressionParser::redirection(toks.value) >= 0) {
      *st = failure(ctx, "output redirection is not supported");
      return;
    }
  }
  for (std::string_view piece : splitAwkArguments(text)) {
    st->exprs.push_back(translateAwkExpression(ctx, piece, depth));
  }
}

AwkExpr translateExpression(AwkContext& ctx, std::string_view text, int depth,
                            std::optional<std::string_view> target) {
  AwkExpr e;
  auto toks = tokenizeAwk(text);
  AwkExpressionParser p(ctx, toks.value, e, depth);
  if (target) p.readTarget(*target);
  if (toks.err) {
    p.fail(toks.err.str());
    return e;
  }
  if (p.parseOr()) p.finish();
  return e;
}

}  // namespace

AwkExpr translateAwkExpression(AwkContext& ctx, std::string_view text, int depth) {
  return translateExpression(ctx, text, depth, std::nullopt);
}

AwkStmt translateAwkAction(AwkContext& ctx, std::string_view text, int depth) {
  AwkStmt block;
  block.kind = AwkStmt::kBlock;
  size_t p = 0, n = text.size();
  for (;;) {
    p = skipAwkSpace(text, p);
    if (p >= n) break;
    size_t e = awkStatementEnd(text, p);
    block.body.push_back(translateAwkStatement(ctx, text.substr(p, e - p), depth));
    p = e;
  }
  return block;
}

AwkStmt translateAwkStatement(AwkContext& ctx, std::string_view text, int depth) {
  if (depth > kAwkMaxNesting) return failure(ctx, kAwkTooDeep);
  std::string stripped = awkStripComments(text);
  std::string_view s = trimAwkSpace(stripped);
  if (s.empty()) return AwkStmt();
  if (s[0] == '{') {
    auto m = matchingAwkBracket(s, 0);
    if (m.err) return failure(ctx, m.err.str());
    return translateAwkAction(ctx, s.substr(1, m.value - 1), depth + 1);
  }
  if (keyword(s, "if")) return translateIf(ctx, s, depth);
  AwkStmt st;
  if (s == "next") {
    st.kind = AwkStmt::kNext;
    return st;
  }
  if (s == "exit" || s.substr(0, 5) == "exit ") {
    st.kind = AwkStmt::kExit;
    std::string_view rest = trimAwkSpace(s.substr(4));
    if (!rest.empty()) st.exprs.push_back(translateAwkExpression(ctx, rest, depth));
    return st;
  }
  if (s == "print" || s.substr(0, 6) == "print ") {
    st.kind = AwkStmt::kPrint;
    std::string_view rest = trimAwkSpace(s.substr(5));
    if (!rest.empty()) translateArguments(ctx, rest, depth, &st);
    return st;
  }
  if (s.substr(0, 7) == "printf ") {
    st.kind = AwkStmt::kPrintf;
    translateArguments(ctx, trimAwkSpace(s.substr(6)), depth, &st);
    return st;
  }
  return translateAssignment(ctx, s, depth);
}

}  // namespace kez
