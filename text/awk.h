// The awk interpreter: values, fields, expressions, statements and programs.
//
// A program is kept as text and cut into rules; every pattern, action,
// statement and expression is read from its text by the rules of the
// language (tokens, the precedence ladder, statement boundaries found by the
// text scanner). Reading a text is a pure function of the text, so each
// distinct text is translated once into a flat list of stack operations in
// exactly the order the reading evaluates it, with a text fault turned into
// an operation that fails at the point where the reading would have stopped.
// Running that list repeats the evaluation order, side effects and messages
// of reading the text anew on every use, without paying for it per record.
// Regular expressions are compiled once per distinct pattern text.
//
// The engine is split by phase: awk_value.cc (values, number text, records
// and field splitting), awk_lex.cc (tokens and the text scanner),
// awk_parse.cc (translation of expressions and statements), awk_run.cc
// (evaluation, built-in functions, substitution, statements) and awk.cc
// (the applet).
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/applet.h"
#include "frame/byte_scan.h"
#include "frame/error.h"
#include "frame/output.h"

namespace kez {

// ---- values ----

// One value: its text, its number and whether it counts as a number. Values
// made from numbers produce their canonical text only when it is asked for;
// values made from input text decide whether they are numbers only when that
// is asked for. Either way the value behaves as if both were made at once.
class AwkValue {
 public:
  AwkValue() = default;

  const std::string& text() const {
    if (!textReady_) makeText();
    return text_;
  }
  bool numeric() const {
    if (numeric_ == kUnknown) resolve();
    return numeric_ == kYes;
  }
  // The number field: meaningful when numeric().
  double number() const {
    if (numeric_ == kUnknown) resolve();
    return number_;
  }

  void setNumber(double d) {
    number_ = d;
    numeric_ = kYes;
    textReady_ = false;
  }
  void setString(std::string_view s) {
    text_.assign(s.data(), s.size());
    textReady_ = true;
    number_ = 0;
    numeric_ = kNo;
  }
  // The text with s appended, as a string: what joining two operands gives.
  void appendString(std::string_view s) {
    if (!textReady_) makeText();
    text_.append(s.data(), s.size());
    number_ = 0;
    numeric_ = kNo;
  }
  void setLiteral(std::string_view s) {
    text_.assign(s.data(), s.size());
    textReady_ = true;
    numeric_ = kUnknown;
  }

 private:
  enum Numeric : uint8_t { kNo, kYes, kUnknown };
  void makeText() const;
  void resolve() const;

  mutable std::string text_;
  mutable double number_ = 0;
  mutable Numeric numeric_ = kNo;
  mutable bool textReady_ = true;
};

AwkValue awkNumber(double d);
AwkValue awkBool(bool b);
// Non-numeric text: string literals, $0, results of substr and the like.
AwkValue awkString(std::string_view s);
// Input text: numeric exactly when the trimmed text parses in full as a float.
AwkValue awkLiteral(std::string_view s);
double asNumber(const AwkValue& v);
bool truth(const AwkValue& v);

// The canonical text of a number: shortest round-trip digits in the layout
// of %g ("1e+06", "0.30000000000000004", "-0", "+Inf", "NaN").
std::string awkNumberText(double d);
void appendAwkNumberText(std::string& out, double d);

// The float parser on a whole text. kOverflow: the syntax is right but the
// magnitude does not fit a double (the value is then the signed infinity).
// Plain decimals short enough to be read exactly are read by a short road;
// parseAwkFloatPlain is the full parser alone, for tests that compare them.
enum class AwkParse { kOk, kOverflow, kInvalid };
AwkParse parseAwkFloat(std::string_view text, double* value);
AwkParse parseAwkFloatPlain(std::string_view text, double* value);

// Text with leading and trailing white space (Unicode White_Space) removed.
std::string_view trimAwkSpace(std::string_view s);

// A double truncated toward zero to 64 bits, saturating at the ends of the
// range; NaN gives the most negative value, which no field number accepts.
int64_t awkTruncate(double d);

constexpr int64_t kAwkMaxField = 65536;
// The longest text a join may make, as long as the longest record: a
// program that doubles a string per record fails instead of taking all
// memory.
constexpr size_t kAwkMaxText = size_t{64} << 20;
// The deepest nesting of blocks, branches, parentheses and calls a program may
// use; deeper texts fail with kAwkTooDeep instead of exhausting the stack.
constexpr int kAwkMaxNesting = 400;
extern const char kAwkTooDeep[];

// ---- tokens and the text scanner ----

struct AwkToken {
  enum Kind : uint8_t { kString, kRegex, kName, kNumber, kOperator };
  Kind kind;
  std::string text;
  // White space or a comment stands between this token and the one before:
  // "f(x)" calls f, while "v (x)" joins the variable v to (x).
  bool spaced = false;
  // A newline does: operands on two lines are never joined.
  bool newline = false;
};

Result<std::vector<AwkToken>> tokenizeAwk(std::string_view text);

// Walks text from start, calling visit(position, depth) for every byte
// outside string literals, regular-expression literals and comments, the
// depth counted after that byte; visit returning false stops the walk.
void awkScan(std::string_view text, size_t start, const std::function<bool(size_t, int)>& visit);
std::string awkStripComments(std::string_view text);
ptrdiff_t findAwkBrace(std::string_view text, size_t start);
Result<size_t> matchingAwkBracket(std::string_view text, size_t open);
size_t awkStatementEnd(std::string_view text, size_t start);
std::vector<std::string_view> splitAwkArguments(std::string_view text);
ptrdiff_t findAwkOperator(std::string_view text, std::string_view op);
size_t skipAwkSpace(std::string_view text, size_t pos);
bool validAwkName(std::string_view text);
bool validAwkAssignment(std::string_view text);

// ---- translated code ----

enum class AwkOp : uint8_t {
  kConst,  // push constant a
  kVar,    // push variable slot a
  kNF,
  kNR,
  kFNR,
  kField,        // replace the top by the field it numbers
  kFieldConst,   // push field a
  kMatchRecord,  // push whether regex a matches $0
  kNot,
  kNeg,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kCompare,     // a: which comparison
  kMatch,       // dynamic pattern on top; a: negated
  kMatchConst,  // regex a; b: negated
  kOr,
  kAnd,
  kConcat,  // the texts of the two top values joined, as a string
  kCall,    // built-in a with b arguments
  kSubst,   // substitution descriptor a
  kFail,    // fail with message a
};

struct AwkInstr {
  AwkOp op;
  int32_t a = 0;
  int32_t b = 0;
};

// One expression: running it leaves one value on the stack or fails.
struct AwkExpr {
  std::vector<AwkInstr> code;
};

struct AwkStmt {
  enum Kind : uint8_t {
    kNothing,
    kBlock,  // body
    kIf,     // exprs[0] condition, body[0] then, body[1] else when present
    kNext,
    kExit,    // exprs[0] status when present
    kPrint,   // exprs: arguments; none prints $0
    kPrintf,  // exprs: format and arguments
    kAssign,  // op; target variable slot or exprs[0] field number; last expr the value
    kIncrement,
    kExpr,  // exprs[0], value dropped
    kFail,  // message
  };
  Kind kind = kNothing;
  char op = '=';
  bool fieldTarget = false;
  int32_t slot = -1;
  int32_t message = -1;
  std::vector<AwkExpr> exprs;
  std::vector<AwkStmt> body;
};

struct AwkRule {
  std::string pattern;
  std::string action;
  std::string kind;  // "BEGIN", "END" or "record"
};

// Cuts the program into rules.
Result<std::vector<AwkRule>> parseAwkProgram(std::string_view text);

// ---- the interpreter ----

// An assignment target: a variable name, or a field number when the name is
// empty.
struct AwkTarget {
  std::string name;
  int64_t field = 0;
};

// The interpreter's state for one run, and the translated code it runs.
class AwkContext {
 public:
  // out receives print and printf; the caller flushes it.
  explicit AwkContext(Writer& out);
  AwkContext(const AwkContext&) = delete;
  AwkContext& operator=(const AwkContext&) = delete;

  // Variables and fields.
  AwkValue get(std::string_view name);
  AwkValue field(int64_t index);
  Error setField(int64_t index, std::string_view text);
  Error splitRecord();
  AwkValue read(const AwkTarget& t);
  Error assign(const AwkTarget& t, const AwkValue& v);
  int64_t nf();
  const std::string& record();

  // Evaluation of texts (each distinct text translated once, then run).
  Result<AwkValue> eval(std::string_view expression);
  Error runAction(std::string_view action);
  Error runStatement(std::string_view statement);
  Result<bool> matches(std::string_view pattern);

  // A record read from input: becomes $0 and is split by the current FS.
  Error setRecord(std::string_view line);
  // The same without an Error value, for the loop over records: false with
  // the message in error().
  bool assignRecord(std::string_view line);

  int64_t recordNumber = 0;
  int64_t fileRecordNumber = 0;
  bool nextRequested = false;
  bool exitRequested = false;
  int64_t exitStatus = 0;

  // Regular expressions by pattern text (ERE, case kept), compiled once.
  Result<std::shared_ptr<const RE2>> regex(std::string_view pattern);
  // Whether constant pattern regex matches text.
  bool matchesConstant(int32_t regex, std::string_view text) const;

  // ---- used by the translator ----
  struct Subst {
    bool global = false;
    int32_t regex = -1;    // constant pattern, or -1 for a pattern on the stack
    int32_t failure = -1;  // the constant pattern's compile error as a message
    enum Target : uint8_t { kRecord, kVariable, kField } target = kRecord;
    int32_t slot = -1;
  };
  int32_t slotOf(std::string_view name);
  int32_t constant(AwkValue v);
  int32_t message(std::string text);
  int32_t regexConstant(std::shared_ptr<const RE2> re);
  int32_t subst(const Subst& s);
  const std::string& messageText(int32_t m) const { return messages_[m]; }
  const AwkValue& constantValue(int32_t c) const { return consts_[c]; }

  // ---- running translated code ----
  // Runs e; the value is left in *out. false: the error is in error().
  bool exec(const AwkExpr& e, AwkValue* out);
  bool execStatement(const AwkStmt& s);
  const AwkStmt& compiledAction(std::string_view action);
  const AwkExpr& compiledExpression(std::string_view expression);
  const std::string& error() const { return err_; }
  bool fail(std::string message) {
    err_ = std::move(message);
    return false;
  }

 private:
  enum class Split : uint8_t { kBlank, kLiteral, kRegex };
  bool ensureSplit(size_t want);  // splits until want fields or the end
  bool snapshotFS();
  void materialize();
  void storeVar(int32_t slot, const AwkValue& v);
  void readSlot(int32_t slot, AwkValue* out);
  void fieldInto(int64_t index, AwkValue* out);
  bool run(const AwkExpr& e);
  bool setFieldChecked(int64_t index, std::string_view text);
  bool operandNumber(const AwkExpr& e, double* out);
  bool assignInPlace(const AwkStmt& s);
  bool arithmetic(const AwkStmt& s, double a, double b, double* r);
  bool call(int32_t builtin, int32_t argc);
  bool substitute(const Subst& d);
  bool print(const AwkStmt& s);
  bool printf(const AwkStmt& s);
  AwkValue& push();

  Writer& out_;
  std::string err_;
  const bool plain_;  // the switch, as it stood when the run began

  std::vector<AwkValue> vars_;
  std::unordered_map<std::string, int32_t> slots_;
  int32_t fsSlot_, ofsSlot_, orsSlot_, nfSlot_, nrSlot_, fnrSlot_;
  uint64_t fsVersion_ = 1, splitVersion_ = 0;

  std::vector<AwkValue> consts_;
  std::vector<std::string> messages_;
  std::vector<std::shared_ptr<const RE2>> regexes_;
  // By constant pattern: a finder of fixed text that every match holds, or
  // of the whole pattern when it is nothing else.
  struct ConstantRegex {
    std::unique_ptr<LiteralFinder> finder;
    bool whole = false;
  };
  std::vector<ConstantRegex> constants_;
  std::vector<Subst> substs_;
  struct CachedRegex {
    std::shared_ptr<const RE2> re;
    std::string err;
  };
  std::unordered_map<std::string, CachedRegex> regexCache_;
  std::unordered_map<std::string, std::unique_ptr<AwkExpr>> exprCache_;
  std::unordered_map<std::string, std::unique_ptr<AwkStmt>> actionCache_;
  std::unordered_map<std::string, std::unique_ptr<AwkStmt>> statementCache_;

  // The record. While fields are not owned they are spans of record_, split
  // as far as asked; after a field assignment they are owned texts and
  // record_ is rebuilt from them (with the separator of that moment) when it
  // is next read.
  std::string record_;
  bool recordStale_ = false;
  std::string staleOFS_;
  bool owned_ = false;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<std::string> ownedFields_;
  size_t ownedCount_ = 0;
  // Split state for the current record, fixed when the record was set.
  Split split_ = Split::kBlank;
  std::string separator_;
  std::shared_ptr<const RE2> splitRe_;
  std::string lastFS_;
  bool splitDone_ = true;
  size_t scanPos_ = 0, begPos_ = 0, lastStart_ = 0;
  ptrdiff_t prevMatchEnd_ = -1;

  std::vector<AwkValue> stack_;
  size_t sp_ = 0;
  std::string line_;
  std::vector<std::string> printfArgs_;
};

// Translation (awk_parse.cc). depth counts the nesting reached so far.
AwkExpr translateAwkExpression(AwkContext& ctx, std::string_view text, int depth);
AwkStmt translateAwkAction(AwkContext& ctx, std::string_view text, int depth);
AwkStmt translateAwkStatement(AwkContext& ctx, std::string_view text, int depth);

// The built-in functions.
enum AwkBuiltin : int32_t { kAwkLength, kAwkSubstr, kAwkTolower, kAwkToupper, kAwkInt };

// The replacement for one match ("&" the match, "\&" and "\\" literal).
void awkReplacement(std::string& out, std::string_view replacement, std::string_view matched);
// Replaces the first (or every) match of re in text; returns the count.
// Stops early once *out is past kAwkMaxText, which its caller refuses.
size_t awkSubstitute(const RE2& re, std::string_view text, std::string_view replacement,
                     bool global, std::string* out);

// While set, a run takes none of the short roads through a record (the
// arithmetic assignment in place, a field's number read where it lies, the
// blank split's byte loop) and goes the general way, so that a test can run
// the same program both ways and compare. Read when a run begins.
void forceAwkPlainPath(bool plain);

int cmdAwk(Args args);
// The awk applet with its output on descriptor out rather than standard
// output, for tests that run programs in-process.
int awkTo(Args args, int out);

}  // namespace kez
