// expr: evaluates integer arithmetic, comparisons and the null-testing "|"
// and "&" over its argument words and prints the value. Values are texts;
// arithmetic reads them as signed 64-bit integers and wraps in two's
// complement. Every failure is the same "syntax error", so the evaluator only
// needs to know whether it failed, not where.
//
// Precedence, lowest first: |, &, one comparison, + -, * / %, primaries with
// "(" groups. Evaluation uses operator and value stacks instead of recursion,
// so deeply nested groups cannot exhaust the process stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/applet.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "text/text_applets.h"

namespace kez {

extern const char kExprHelp[] =
    "Usage: expr EXPRESSION\n"
    "Evaluate arithmetic, comparisons, and boolean expressions.";

namespace {

enum class Op { Or, And, Cmp, Add, Sub, Mul, Div, Mod, Group };

int precedence(Op op) {
  switch (op) {
    case Op::Or: return 1;
    case Op::And: return 2;
    case Op::Cmp: return 3;
    case Op::Add:
    case Op::Sub: return 4;
    case Op::Mul:
    case Op::Div:
    case Op::Mod: return 5;
    case Op::Group: return 0;
  }
  return 0;
}

struct Pending {
  Op op;
  std::string word;  // the comparison word
};

bool isNull(const std::string& v) { return v.empty() || v == "0"; }

std::string compare(const std::string& a, const std::string& word, const std::string& b) {
  int c;
  int64_t x, y;
  if (parseInt64(a, &x) && parseInt64(b, &y)) {
    c = x < y ? -1 : x > y ? 1 : 0;
  } else {
    c = a.compare(b);  // unsigned byte order
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  auto truth = [](bool r) { return std::string(r ? "1" : "0"); };
  if (word == "=" || word == "==") return truth(c == 0);
  if (word == "!=") return truth(c != 0);
  if (word == "<") return truth(c < 0);
  if (word == "<=") return truth(c <= 0);
  if (word == ">") return truth(c > 0);
  if (word == ">=") return truth(c >= 0);
  return truth(false);
}

// Applies op to a and b; false on a failure.
bool apply(const Pending& p, const std::string& a, const std::string& b, std::string* out) {
  switch (p.op) {
    case Op::Or: *out = isNull(a) ? b : a; return true;
    case Op::And: *out = isNull(a) || isNull(b) ? "0" : a; return true;
    case Op::Cmp: *out = compare(a, p.word, b); return true;
    default: break;
  }
  int64_t x, y;
  if (!parseInt64(a, &x) || !parseInt64(b, &y)) return false;
  // Unsigned arithmetic gives the two's-complement wrap without overflow.
  uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
  int64_t r;
  switch (p.op) {
    case Op::Add: r = static_cast<int64_t>(ux + uy); break;
    case Op::Sub: r = static_cast<int64_t>(ux - uy); break;
    case Op::Mul: r = static_cast<int64_t>(ux * uy); break;
    case Op::Div:
      if (y == 0) return false;
      r = y == -1 ? static_cast<int64_t>(0 - ux) : x / y;
      break;
    case Op::Mod:
      if (y == 0) return false;
      r = y == -1 ? 0 : x % y;
      break;
    default: return false;
  }
  *out = std::to_string(r);
  return true;
}

// The operator a word stands for in operator position; false when it is none.
bool operatorOf(const std::string& w, Op* op) {
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"|", Op::Or},  {"&", Op::And}, {"+", Op::Add}, {"-", Op::Sub},
      {"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod},
  };
  for (const auto& [word, o] : kOps) {
    if (w == word) {
      *op = o;
      return true;
    }
  }
  if (w.empty() || (w[0] != '=' && w[0] != '<' && w[0] != '>' && w[0] != '!')) return false;
  *op = Op::Cmp;
  return true;
}

class Evaluator {
 public:
  // The value of the whole word list, or false for any failure.
  bool run(const std::vector<std::string>& w, std::string* result) {
    size_t pos = 0;
    for (;;) {
      // Operand position: "(" opens a group, any other word is a value.
      if (pos >= w.size()) return false;
      if (w[pos] == "(") {
        ops_.push_back({Op::Group, {}});
        ++pos;
        continue;
      }
      vals_.push_back(w[pos++]);
      // Operator position: ")" closes groups, an operator continues.
      for (;;) {
        Op op;
        if (pos < w.size() && operatorOf(w[pos], &op)) {
          if (op == Op::Cmp) {
            // Comparisons do not chain: a second one right after the first
            // one's right operand is an error, not a nested comparison.
            if (!reduceAbove(precedence(Op::Add))) return false;
            if (!ops_.empty() && ops_.back().op == Op::Cmp) return false;
          } else if (!reduceAbove(precedence(op))) {
            return false;
          }
          ops_.push_back({op, w[pos++]});
          break;
        }
        if (!reduceAbove(1)) return false;
        if (ops_.empty()) {
          if (pos != w.size()) return false;  // words left over
          *result = std::move(vals_.back());
          return true;
        }
        // Only a group is open here; it must be closed now.
        if (pos >= w.size() || w[pos] != ")") return false;
        ops_.pop_back();
        ++pos;
      }
    }
  }

 private:
  // Applies the pending operators of precedence p or higher inside the
  // innermost group.
  bool reduceAbove(int p) {
    while (!ops_.empty() && ops_.back().op != Op::Group && precedence(ops_.back().op) >= p) {
      std::string b = std::move(vals_.back());
      vals_.pop_back();
      std::string& a = vals_.back();
      std::string r;
      if (!apply(ops_.back(), a, b, &r)) return false;
      a = std::move(r);
      ops_.pop_back();
    }
    return true;
  }

  std::vector<Pending> ops_;
  std::vector<std::string> vals_;
};

}  // namespace

int cmdExpr(Args args) {
  if (args.empty()) return reportError("expr", Error::text("missing operand"), 2);
  std::string value;
  if (!Evaluator().run(args, &value)) return reportError("expr", Error::text("syntax error"), 2);
  int status = isNull(value) ? 1 : 0;
  value.push_back('\n');
  if (Error e = writeAll(1, value, "")) return reportError("expr", writeError(e), 2);
  return status;
}

}  // namespace kez
