// Running translated awk code: the stack machine, the built-in functions,
// sub and gsub, and the statements.
#include <cmath>
#include <limits>
#include <span>

#include "frame/unicode.h"
#include "text/awk.h"
#include "text/line_patterns.h"
#include "text/posix_regex.h"
#include "text/printf_engine.h"

namespace kez {

namespace {

// Dynamic patterns come from data, so their cache is emptied when it grows
// past this many entries rather than growing without bound.
constexpr size_t kRegexCacheLimit = 512;

// Asks only whether re matches anywhere in text. No capture slots are passed, so the engine need
// not work out where the match lies. The length is given explicitly, so text need not end in a
// zero byte.
bool search(const RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                  nullptr, 0);
}

// Fills out with s in the other case, dropping what out held. s must not be a view into out,
// because out is cleared before s is read.
void mapCase(std::string_view s, bool upper, std::string* out) {
  out->clear();
  out->reserve(s.size());
  if (upper) {
    appendUpperRunes(*out, s);
  } else {
    appendLowerRunes(*out, s);
  }
}

}  // namespace

// ---- tables of the translator ----

int32_t AwkContext::constant(AwkValue v) {
  // The tables here and in the next functions only grow at the end, so an index handed out once
  // can sit in translated code for good and still name the same entry.
  consts_.push_back(std::move(v));
  return static_cast<int32_t>(consts_.size() - 1);
}

int32_t AwkContext::message(std::string text) {
  messages_.push_back(std::move(text));
  return static_cast<int32_t>(messages_.size() - 1);
}

int32_t AwkContext::regexConstant(std::shared_ptr<const RE2> re) {
  // A pattern of fixed text is found as that text: the engine would match it
  // byte for byte too, and a plain search saves its cost per record.
  // Otherwise a run of fixed text that every match holds rules out most
  // texts before the engine runs.
  ConstantRegex c;
  // An empty fixed text is turned away here and goes to the engine branch, so c.whole is set only
  // for a finder with something to look for.
  std::string fixed;
  if (fixedStringOf(re->pattern(), &fixed) && !fixed.empty()) {
    c.finder = std::make_unique<LiteralFinder>(std::move(fixed));
    c.whole = true;
  } else {
    std::vector<RequiredRun> runs = requiredRuns(re->pattern(), false, 3);
    // The longest run becomes the filter, and the first one wins a tie. With no runs the finder
    // stays null, and matchesConstant goes straight to the engine.
    size_t best = 0;
    for (size_t k = 1; k < runs.size(); ++k)
      if (runs[k].text.size() > runs[best].text.size()) best = k;
    if (!runs.empty()) c.finder = std::make_unique<LiteralFinder>(runs[best].text);
  }
  // regexes_ and constants_ must grow together, since one index serves both: matchesConstant looks
  // up the finder and the engine by the same number. The move comes last because re->pattern() is
  // read above.
  regexes_.push_back(std::move(re));
  constants_.push_back(std::move(c));
  return static_cast<int32_t>(regexes_.size() - 1);
}

// A finder's miss settles the answer either way. A hit settles it only when the finder holds the
// whole pattern; otherwise the required text is there but the rest of the pattern is still
// unproved, so the engine decides.
bool AwkContext::matchesConstant(int32_t regex, std::string_view text) const {
  const ConstantRegex& c = constants_[static_cast<size_t>(regex)];
  if (c.finder) {
    bool found = c.finder->find(text.data(), text.size()) != nullptr;
    if (c.whole || !found) return found;
  }
  return search(*regexes_[static_cast<size_t>(regex)], text);
}

int32_t AwkContext::subst(const Subst& s) {
  substs_.push_back(s);
  return static_cast<int32_t>(substs_.size() - 1);
}

// Compiles a pattern known only at run time, or takes it from the cache. A failed compile is
// cached too, as its error text with a null re, so a bad pattern met again reports the same error
// without being compiled again.
Result<std::shared_ptr<const RE2>> AwkContext::regex(std::string_view pattern) {
  Result<std::shared_ptr<const RE2>> r;
  std::string key(pattern);
  auto it = regexCache_.find(key);
  if (it == regexCache_.end()) {
    // The whole cache goes at once, and only after a miss, so no iterator into it is in use.
    // Callers hold a shared_ptr, which keeps their pattern alive even if its entry is dropped
    // here.
    if (regexCache_.size() >= kRegexCacheLimit) regexCache_.clear();
    CachedRegex c;
    auto re = compilePOSIXRegexp(pattern, kSyntaxERE, false);
    if (re.err) {
      c.err = re.err.str();
    } else {
      c.re = std::shared_ptr<const RE2>(std::move(re.value));
    }
    it = regexCache_.emplace(std::move(key), std::move(c)).first;
  }
  if (it->second.re == nullptr) {
    r.err = Error::text(it->second.err);
  } else {
    r.value = it->second.re;
  }
  return r;
}

// Translates each distinct expression text once and then reuses it. The cache holds a pointer to
// the expression, so the returned reference does not move when later entries are added.
const AwkExpr& AwkContext::compiledExpression(std::string_view expression) {
  std::string key(expression);
  auto it = exprCache_.find(key);
  if (it != exprCache_.end()) return *it->second;
  auto e = std::make_unique<AwkExpr>(translateAwkExpression(*this, expression, 0));
  return *exprCache_.emplace(std::move(key), std::move(e)).first->second;
}

const AwkStmt& AwkContext::compiledAction(std::string_view action) {
  std::string key(action);
  auto it = actionCache_.find(key);
  if (it != actionCache_.end()) return *it->second;
  auto s = std::make_unique<AwkStmt>(translateAwkAction(*this, action, 0));
  return *actionCache_.emplace(std::move(key), std::move(s)).first->second;
}

// ---- evaluation ----

AwkValue& AwkContext::push() {
  // Slots are kept when popped and reused by later pushes, so stack_ is as long as the deepest
  // point reached and sp_ alone marks what is live. A reused slot still holds its old value, so
  // each caller must set it.
  if (sp_ == stack_.size()) stack_.emplace_back();
  return stack_[sp_++];
}

// Runs e and copies its result off the stack, leaving sp_ where it was. After a failure run has
// already put sp_ back, so there is nothing to pop.
bool AwkContext::exec(const AwkExpr& e, AwkValue* out) {
  if (!run(e)) return false;
  *out = stack_[--sp_];
  return true;
}

Result<AwkValue> AwkContext::eval(std::string_view expression) {
  Result<AwkValue> r;
  if (!exec(compiledExpression(expression), &r.value)) r.err = Error::text(err_);
  return r;
}

Result<bool> AwkContext::matches(std::string_view pattern) {
  Result<bool> r;
  // A blank pattern selects the record without any code being run, which is how an action with no
  // pattern applies to every record.
  if (trimAwkSpace(pattern).empty()) {
    r.value = true;
    return r;
  }
  if (!run(compiledExpression(pattern))) {
    r.err = Error::text(err_);
    return r;
  }
  r.value = truth(stack_[--sp_]);
  return r;
}

// Runs the code of one expression. Success leaves exactly its value above the old top, for the
// caller to pop. On failure sp_ returns to base, so half-finished operands never stay behind, and
// the reason is left for the caller in err_.
bool AwkContext::run(const AwkExpr& e) {
  size_t base = sp_;
  for (const AwkInstr& in : e.code) {
    switch (in.op) {
      case AwkOp::kConst: push() = consts_[in.a]; break;
      case AwkOp::kVar: {
        AwkValue& v = push();
        readSlot(in.a, &v);
        break;
      }
      case AwkOp::kNF: {
        int64_t n = nf();
        push().setNumber(static_cast<double>(n));
        break;
      }
      case AwkOp::kNR: push().setNumber(static_cast<double>(recordNumber)); break;
      case AwkOp::kFNR: push().setNumber(static_cast<double>(fileRecordNumber)); break;
      case AwkOp::kField: {
        AwkValue& v = stack_[sp_ - 1];
        // The index and the field's value share one slot. The index is fully worked out before
        // fieldInto writes over it.
        fieldInto(awkTruncate(asNumber(v)), &v);
        break;
      }
      case AwkOp::kFieldConst: {
        AwkValue& v = push();
        fieldInto(in.a, &v);
        break;
      }
      case AwkOp::kMatchRecord: {
        bool m = matchesConstant(in.a, record());
        push().setNumber(m ? 1 : 0);
        break;
      }
      case AwkOp::kNot: {
        AwkValue& v = stack_[sp_ - 1];
        v.setNumber(truth(v) ? 0 : 1);
        break;
      }
      case AwkOp::kNeg: {
        AwkValue& v = stack_[sp_ - 1];
        v.setNumber(-asNumber(v));
        break;
      }
      case AwkOp::kAdd:
      case AwkOp::kSub:
      case AwkOp::kMul:
      case AwkOp::kDiv:
      case AwkOp::kMod: {
        // The right operand is on top with the left one below it. Both are read as numbers before
        // the pop, and the result then takes the left operand's slot.
        double b = asNumber(stack_[sp_ - 1]);
        double a = asNumber(stack_[sp_ - 2]);
        double r;
        switch (in.op) {
          case AwkOp::kAdd: r = a + b; break;
          case AwkOp::kSub: r = a - b; break;
          case AwkOp::kMul: r = a * b; break;
          case AwkOp::kDiv:
            if (b == 0) {
              sp_ = base;
              return fail("division by zero");
            }
            r = a / b;
            break;
          default: {
            // The remainder is taken on whole numbers: -7 % 3 gives -1, the sign following the
            // left side. The divisor is tested again after truncation because 0.5 is not zero but
            // truncates to 0, and an integer remainder by 0 is undefined.
            int64_t x = awkTruncate(a), y = awkTruncate(b);
            if (b == 0 || y == 0) {
              sp_ = base;
              return fail("division by zero");
            }
            // Any whole number leaves 0 when divided by -1. Answering that directly avoids the
            // smallest int64 % -1, whose quotient overflows.
            r = y == -1 ? 0 : static_cast<double>(x % y);
          }
        }
        --sp_;
        stack_[sp_ - 1].setNumber(r);
        break;
      }
      case AwkOp::kCompare: {
        const AwkValue& b = stack_[sp_ - 1];
        const AwkValue& a = stack_[sp_ - 2];
        int c;
        // Numbers are compared as numbers only when both sides are numeric; if either is not, both
        // are compared as text, byte by byte. So 10 is above 9 as a number, but "10" is below "9"
        // as text.
        if (a.numeric() && b.numeric()) {
          c = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
        } else {
          int k = a.text().compare(b.text());
          c = k < 0 ? -1 : k > 0 ? 1 : 0;
        }
        bool r = false;
        // in.a picks the comparison: 0 is <, 1 is >, 2 is <=, 3 is >=, 4 is == and anything else
        // is !=. The numbering has to match what the translator emits.
        switch (in.a) {
          case 0: r = c < 0; break;
          case 1: r = c > 0; break;
          case 2: r = c <= 0; break;
          case 3: r = c >= 0; break;
          case 4: r = c == 0; break;
          default: r = c != 0; break;
        }
        --sp_;
        stack_[sp_ - 1].setNumber(r ? 1 : 0);
        break;
      }
      case AwkOp::kMatch: {
        auto re = regex(stack_[sp_ - 1].text());
        if (re.err) {
          sp_ = base;
          return fail(re.err.str());
        }
        // The pattern is on top and the text below it. A nonzero in.a turns the answer round, for
        // the negated match; kMatchConst does the same with in.b, since its in.a holds the
        // pattern's index.
        bool m = search(*re.value, stack_[sp_ - 2].text()) != (in.a != 0);
        --sp_;
        stack_[sp_ - 1].setNumber(m ? 1 : 0);
        break;
      }
      case AwkOp::kMatchConst: {
        AwkValue& v = stack_[sp_ - 1];
        bool m = matchesConstant(in.a, v.text()) != (in.b != 0);
        v.setNumber(m ? 1 : 0);
        break;
      }
      case AwkOp::kOr:
      case AwkOp::kAnd: {
        // Both operands have run and lie on the stack by now, so this only joins two truth values.
        bool b = truth(stack_[sp_ - 1]);
        bool a = truth(stack_[sp_ - 2]);
        bool r = in.op == AwkOp::kOr ? (a || b) : (a && b);
        --sp_;
        stack_[sp_ - 1].setNumber(r ? 1 : 0);
        break;
      }
      case AwkOp::kConcat: {
        const std::string& b = stack_[sp_ - 1].text();
        // The joined size is checked before anything is appended, so a string past kAwkMaxText is
        // never built.
        if (stack_[sp_ - 2].text().size() + b.size() > kAwkMaxText) {
          sp_ = base;
          return fail("string too long");
        }
        stack_[sp_ - 2].appendString(b);
        --sp_;
        break;
      }
      case AwkOp::kCall:
        if (!call(in.a, in.b)) {
          sp_ = base;
          return false;
        }
        break;
      case AwkOp::kSubst:
        if (!substitute(substs_[in.a])) {
          sp_ = base;
          return false;
        }
        break;
      case AwkOp::kFail: sp_ = base; return fail(messages_[in.a]);
    }
  }
  return true;
}

bool AwkContext::call(int32_t builtin, int32_t argc) {
  // The arguments lie in order from first up to the top. The result is built in locals, because
  // the push below reuses the slot of the first argument.
  size_t first = sp_ - static_cast<size_t>(argc);
  std::string result;
  double number = 0;
  bool isNumber = true;
  switch (builtin) {
    case kAwkLength:
      number = static_cast<double>(argc == 0 ? record().size() : stack_[first].text().size());
      break;
    case kAwkSubstr: {
      // Positions count bytes from 1. For substr("hello", 2, 3) start becomes 1 and end 4, which
      // gives "ell". The sums use 128 bits so that a huge position or length cannot overflow. A
      // start past the end or a negative length gives an empty string.
      const std::string& s = stack_[first].text();
      int64_t len = static_cast<int64_t>(s.size());
      __int128 start = static_cast<__int128>(awkTruncate(asNumber(stack_[first + 1]))) - 1;
      if (start < 0) start = 0;
      if (start > len) start = len;
      __int128 end = len;
      if (argc == 3) {
        __int128 sum = start + awkTruncate(asNumber(stack_[first + 2]));
        if (sum < len) end = sum;
      }
      if (end < start) end = start;
      result.assign(s, static_cast<size_t>(start), static_cast<size_t>(end - start));
      isNumber = false;
      break;
    }
    case kAwkTolower:
    case kAwkToupper:
      mapCase(stack_[first].text(), builtin == kAwkToupper, &result);
      isNumber = false;
      break;
    // Any builtin not named above drops the fraction of its argument, toward zero: -2.7 gives -2.
    default: number = std::trunc(asNumber(stack_[first])); break;
  }
  sp_ = first;
  AwkValue& v = push();
  if (isNumber) {
    v.setNumber(number);
  } else {
    v.setString(result);
  }
  return true;
}

void awkReplacement(std::string& out, std::string_view replacement, std::string_view matched) {
  size_t n = replacement.size();
  for (size_t i = 0; i < n; ++i) {
    char c = replacement[i];
    if (c == '\\' && i + 1 < n && (replacement[i + 1] == '&' || replacement[i + 1] == '\\')) {
      out.push_back(replacement[++i]);
    } else if (c == '&') {
      out.append(matched);
    } else {
      out.push_back(c);
    }
  }
}

// Writes text with its matches replaced into out and returns how many were replaced. If a global
// run stops at kAwkMaxText the rest of the text is missing from out, so a caller must check the
// size before using it.
size_t awkSubstitute(const RE2& re, std::string_view text, std::string_view replacement,
                     bool global, std::string* out) {
  out->clear();
  size_t n = text.size(), p = 0, count = 0;
  ptrdiff_t prevEnd = -1;
  // p may equal n, so that an empty match at the very end of the text is still found.
  while (p <= n) {
    std::string_view rest = text.substr(p);
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED, &m,
                  1)) {
      break;
    }
    size_t s = p + static_cast<size_t>(m.data() - rest.data()), e = s + m.size();
    out->append(text.substr(p, s - p));
    // An empty match right where the last match ended does not count; one byte is copied and the
    // search moves on. With b* replaced by - in "abc", the empty match after "b" is skipped this
    // way, and the result is "-a-c-" with a count of 3.
    if (m.empty() && static_cast<ptrdiff_t>(s) == prevEnd) {
      if (s < n) out->push_back(text[s]);
      p = s + 1;
      continue;
    }
    prevEnd = static_cast<ptrdiff_t>(e);
    awkReplacement(*out, replacement, text.substr(s, e - s));
    p = e;
    // After an empty match the next byte is copied and stepped over, or the search would find the
    // same empty match for ever.
    if (m.empty()) {
      if (e < n) out->push_back(text[e]);
      p = e + 1;
    }
    ++count;
    if (!global) break;
    // Past the bound the caller refuses the result: stop growing it.
    if (out->size() > kAwkMaxText) return count;
  }
  if (p < n) out->append(text.substr(p));
  return count;
}

bool AwkContext::substitute(const Subst& d) {
  size_t k = sp_;
  int64_t index = 0;
  // Operands come off in the reverse of the order they were pushed: the field index if the target
  // is a field, then the replacement, then the pattern unless it is a constant. sp_ itself moves
  // only once the work is done.
  if (d.target == Subst::kField) index = awkTruncate(asNumber(stack_[--k]));
  std::string replacement = stack_[--k].text();
  std::shared_ptr<const RE2> re;
  if (d.regex >= 0) {
    re = regexes_[d.regex];
  } else {
    auto r = regex(stack_[--k].text());
    if (r.err) return fail(r.err.str());
    re = r.value;
  }
  AwkValue current;
  switch (d.target) {
    case Subst::kRecord: current.setString(record()); break;
    case Subst::kVariable: readSlot(d.slot, &current); break;
    case Subst::kField: fieldInto(index, &current); break;
  }
  std::string out;
  size_t count = awkSubstitute(*re, current.text(), replacement, d.global, &out);
  if (out.size() > kAwkMaxText) {
    sp_ = k;
    return fail("string too long");
  }
  // With no match the target is not assigned at all, so a variable that held a number keeps it as
  // a number. After a match the variable holds a string.
  if (count > 0) {
    switch (d.target) {
      case Subst::kRecord:
        if (!setFieldChecked(0, out)) return false;
        break;
      case Subst::kVariable: storeVar(d.slot, awkString(out)); break;
      case Subst::kField:
        if (!setFieldChecked(index, out)) return false;
        break;
    }
  }
  sp_ = k;
  push().setNumber(static_cast<double>(count));
  return true;
}

// ---- statements ----

bool AwkContext::print(const AwkStmt& s) {
  line_.clear();
  if (s.exprs.empty()) {
    line_ += record();
  } else {
    size_t base = sp_;
    // Every expression runs before the line is put together, so a failure in a later one prints
    // nothing. OFS and ORS are read after that, and so show any change the expressions made to
    // them.
    for (const AwkExpr& e : s.exprs) {
      if (!run(e)) {
        sp_ = base;
        return false;
      }
    }
    const std::string& ofs = vars_[ofsSlot_].text();
    for (size_t i = base; i < sp_; ++i) {
      if (i > base) line_ += ofs;
      line_ += stack_[i].text();
    }
    sp_ = base;
  }
  line_ += vars_[orsSlot_].text();
  out_.write(line_);
  if (out_.err()) return fail(out_.err().str());
  return true;
}

bool AwkContext::printf(const AwkStmt& s) {
  size_t base = sp_;
  for (const AwkExpr& e : s.exprs) {
    if (!run(e)) {
      sp_ = base;
      return false;
    }
  }
  // The first value is the format and the other n - 1 are its arguments, so the statement must
  // carry at least one expression. printfArgs_ never shrinks and may hold strings from an earlier
  // call beyond n; the span's length keeps them out.
  size_t n = sp_ - base;
  if (printfArgs_.size() < n) printfArgs_.resize(n);
  for (size_t i = 0; i < n; ++i) printfArgs_[i] = stack_[base + i].text();
  sp_ = base;
  std::span<const std::string> args(printfArgs_.data() + 1, n - 1);
  PrintfResult r = writePrintf(out_, printfArgs_[0], args);
  if (r.err) return fail(r.err.str());
  if (out_.err()) return fail(out_.err().str());
  return true;
}

bool AwkContext::execStatement(const AwkStmt& s) {
  switch (s.kind) {
    case AwkStmt::kNothing: return true;
    case AwkStmt::kBlock:
      for (const AwkStmt& b : s.body) {
        if (!execStatement(b)) return false;
        // next and exit are not failures: they set a flag and return true. Each enclosing block
        // sees the flag and stops, and whoever started the action has to look at the flags
        // afterwards.
        if (nextRequested || exitRequested) break;
      }
      return true;
    case AwkStmt::kIf: {
      if (!run(s.exprs[0])) return false;
      bool t = truth(stack_[--sp_]);
      if (t) return execStatement(s.body[0]);
      if (s.body.size() > 1) return execStatement(s.body[1]);
      return true;
    }
    case AwkStmt::kNext: nextRequested = true; return true;
    case AwkStmt::kExit:
      exitRequested = true;
      // A bare exit leaves exitStatus alone, so a status set earlier stays in force.
      if (!s.exprs.empty()) {
        if (!run(s.exprs[0])) return false;
        exitStatus = awkTruncate(asNumber(stack_[--sp_]));
      }
      return true;
    case AwkStmt::kPrint: return print(s);
    case AwkStmt::kPrintf: return printf(s);
    case AwkStmt::kAssign:
    case AwkStmt::kIncrement: {
      // The short road writes straight into vars_, so it is closed to the variables for FS, NF, NR
      // and FNR, which need readSlot and storeVar. A plain = is kept out as well, because it may
      // store a string while the short road always stores a number.
      if (!plain_ && !s.fieldTarget && (s.kind == AwkStmt::kIncrement || s.op != '=') &&
          s.slot != fsSlot_ && s.slot != nfSlot_ && s.slot != nrSlot_ && s.slot != fnrSlot_)
        return assignInPlace(s);
      int64_t index = 0;
      size_t next = 0;
      // The order matters when operands have side effects: first the target's index, then the
      // right-hand value, and only then the target's current value.
      if (s.fieldTarget) {
        if (!run(s.exprs[next++])) return false;
        index = awkTruncate(asNumber(stack_[--sp_]));
      }
      AwkValue v;
      if (s.kind == AwkStmt::kAssign) {
        if (!run(s.exprs[next])) return false;
        v = stack_[--sp_];
      }
      if (s.kind == AwkStmt::kIncrement || s.op != '=') {
        AwkValue cur;
        if (s.fieldTarget) {
          fieldInto(index, &cur);
        } else {
          readSlot(s.slot, &cur);
        }
        double r = 0;
        if (!arithmetic(s, asNumber(cur), s.kind == AwkStmt::kIncrement ? 1 : asNumber(v), &r))
          return false;
        v.setNumber(r);
      }
      if (s.fieldTarget) return setFieldChecked(index, v.text());
      storeVar(s.slot, v);
      return true;
    }
    case AwkStmt::kExpr:
      if (!run(s.exprs[0])) return false;
      // The value is dropped; such a statement runs for its effects, as a bare sub or gsub does.
      --sp_;
      return true;
    case AwkStmt::kFail: return fail(messages_[s.message]);
  }
  return true;
}

// The number of e's value, as asNumber gives it. A lone constant field is
// read where it lies in the record, without making a value of its text.
bool AwkContext::operandNumber(const AwkExpr& e, double* out) {
  // $0 is left to the general way, and so is any field once owned_ is set, because the spans into
  // record_ are used only while it is clear.
  if (e.code.size() == 1 && e.code[0].op == AwkOp::kFieldConst && e.code[0].a > 0 && !owned_) {
    size_t i = static_cast<size_t>(e.code[0].a);
    // The split has to come before spans_ is looked at. Field i is at spans_[i - 1], and a field
    // past the last one counts as 0, as does text that is no number.
    ensureSplit(i);
    *out = 0;
    if (i <= spans_.size()) {
      auto [off, len] = spans_[i - 1];
      double d = 0;
      if (parseAwkFloat(trimAwkSpace(std::string_view(record_).substr(off, len)), &d) !=
          AwkParse::kInvalid)
        *out = d;
    }
    return true;
  }
  if (!run(e)) return false;
  *out = asNumber(stack_[--sp_]);
  return true;
}

// An arithmetic assignment or an increment of an ordinary variable, done on
// the variable itself; the value is worked out before the variable is read,
// as the general way does.
bool AwkContext::assignInPlace(const AwkStmt& s) {
  double b = 1;
  if (s.kind == AwkStmt::kAssign && !operandNumber(s.exprs[0], &b)) return false;
  // For s = "a"; s += sub(/a/, "b", s) the operand first turns s into "b" and yields 1. Only then
  // is s read, as 0, so s ends up as 1. Reading s sooner would miss a change made by the operand.
  AwkValue& var = vars_[s.slot];
  double r = 0;
  if (!arithmetic(s, asNumber(var), b, &r)) return false;
  var.setNumber(r);
  return true;
}

// The step of an arithmetic assignment (an increment adds b) on a and b,
// into r; false, the run failed, on a division by zero.
bool AwkContext::arithmetic(const AwkStmt& s, double a, double b, double* r) {
  // An increment carries no operator of its own here and is treated as +. Whatever is not +, - or
  // * is a division, and a divisor of -0 is refused like 0.
  switch (s.kind == AwkStmt::kIncrement ? '+' : s.op) {
    case '+': *r = a + b; break;
    case '-': *r = a - b; break;
    case '*': *r = a * b; break;
    default:
      if (b == 0) return fail("division by zero");
      *r = a / b;
  }
  return true;
}

// Runs an action by its text, which is translated on first use only. next and exit still return no
// error; they show in nextRequested and exitRequested.
Error AwkContext::runAction(std::string_view action) {
  if (!execStatement(compiledAction(action))) return Error::text(err_);
  return {};
}

Error AwkContext::runStatement(std::string_view statement) {
  // Statements have a cache of their own, apart from actions, since the same text is translated by
  // a different function for each.
  auto it = statementCache_.find(std::string(statement));
  if (it == statementCache_.end()) {
    auto s = std::make_unique<AwkStmt>(translateAwkStatement(*this, statement, 0));
    it = statementCache_.emplace(std::string(statement), std::move(s)).first;
  }
  if (!execStatement(*it->second)) return Error::text(err_);
  return {};
}

}  // namespace kez
