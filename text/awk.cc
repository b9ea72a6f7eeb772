// awk: runs a program of BEGIN, END and pattern rules over input records.
//
// Output is collected in a buffer that is flushed before every diagnostic,
// before every read of input and at the end, so standard output and standard
// error keep their order and interactive use sees each result before awk
// waits for more input, while large inputs cost few system calls.
#include <span>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/awk.h"
#include "text/text_applets.h"

namespace kez {

extern const char kAwkHelp[] =
    "Usage: awk [-F SEPARATOR] [-v NAME=VALUE] PROGRAM [FILE]...\n"
    "Process text as records and fields.\n"
    "\n"
    "Supported rules include BEGIN, END, /REGEX/, and expressions. Actions support\n"
    "print, printf, variable assignment and arithmetic assignment, next, and exit.\n"
    "Built-ins include NR, FNR, NF, FS, OFS, ORS, length, int, substr, tolower, and\n"
    "toupper. Regexes are POSIX EREs; a one-character FS (other than space) is\n"
    "literal, while a multi-character FS is an ERE. Arrays, user functions, getline,\n"
    "redirection, and system() are omitted.";

namespace {

constexpr char kName[] = "awk";

// Flushes the output before every read, so nothing printed waits behind a
// read that may block.
class FlushingReader : public Reader {
 public:
  FlushingReader(Reader& in, Writer& out) : in_(in), out_(out) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    (void)out_.flush();
    return in_.read(buf, n, err);
  }

 private:
  Reader& in_;
  Writer& out_;
};

struct CompiledRule {
  const AwkExpr* pattern = nullptr;  // null: always true
  const AwkStmt* action = nullptr;
};

Error processAwkFile(AwkContext& ctx, Writer& out, const std::string& name,
                     const std::vector<CompiledRule>& rules) {
  auto in = openInput(name);
  if (in.err) return in.err;
  ctx.fileRecordNumber = 0;
  FlushingReader reader(in.value, out);
  LineScanner scanner(reader);
  std::string_view line;
  Error err;
  while (scanner.next(&line)) {
    ++ctx.recordNumber;
    ++ctx.fileRecordNumber;
    if (!ctx.assignRecord(line)) {
      err = Error::text(ctx.error());
      break;
    }
    ctx.nextRequested = false;
    for (const CompiledRule& r : rules) {
      // A pattern that only matches $0 against a constant is asked directly.
      if (r.pattern != nullptr && r.pattern->code.size() == 1 &&
          r.pattern->code[0].op == AwkOp::kMatchRecord) {
        if (!ctx.matchesConstant(r.pattern->code[0].a, ctx.record())) continue;
      } else if (r.pattern != nullptr) {
        AwkValue v;
        if (!ctx.exec(*r.pattern, &v)) {
          err = Error::text(ctx.error());
          break;
        }
        if (!truth(v)) continue;
      }
      if (!ctx.execStatement(*r.action)) {
        err = Error::text(ctx.error());
        break;
      }
      if (ctx.nextRequested || ctx.exitRequested) break;
    }
    if (err || ctx.exitRequested) break;
  }
  if (!err && scanner.err()) err = scanner.err();
  (void)in.value.close();
  return err;
}

// What the program printed goes out before the message.
int report(Writer& out, const Error& err) {
  (void)out.flush();
  return reportError(kName, err, 2);
}

struct AwkOptions {
  // Settings of FS and -v variables, in command-line order.
  std::vector<std::pair<std::string, AwkValue>> settings;
  std::string program;
  std::vector<std::string> operands;  // assignments and inputs
};

constexpr int kDash = kArgFirstFreeId, kSeparatorAttached = kArgFirstFreeId + 1;
constexpr std::string_view kVNeedsAssignment = "-v requires NAME=VALUE";

constexpr LongOption kAwkLongs[] = {
    {"-F", 'F', ArgValue::kRequired, "-F requires a separator"},
    {"-v", 'v', ArgValue::kRequired, kVNeedsAssignment},
};

// Options are whole words before the program; "-" there is refused as an
// option, and -F also takes its separator in the same word.
int awkSpecial(std::string_view w) {
  if (w == "-") return kDash;
  return w.size() > 2 && w.starts_with("-F") ? kSeparatorAttached : kArgPass;
}

const ArgSyntax kAwkSyntax = {
    .letters = "Fv",  // read as words for their own messages; other "-x" words are unknown
    .longs = kAwkLongs,
    .clusters = false,
    .permute = false,
    .special = awkSpecial,
    .invalidWord = "unsupported option %q",
};

Result<AwkOptions> parseAwkOptions(const Args& args) {
  AwkOptions o;
  ArgWalker w(args, kAwkSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'F': o.settings.emplace_back("FS", awkString(w.value())); break;
      case kSeparatorAttached:
        o.settings.emplace_back("FS", awkString(std::string_view(w.value()).substr(2)));
        break;
      case 'v': {
        const std::string& nv = w.value();
        size_t eq = nv.find('=');
        if (eq == std::string::npos) return Error::text(kVNeedsAssignment);
        std::string name = nv.substr(0, eq);
        if (!validAwkName(name)) return Error::text("invalid variable name " + quote(name));
        o.settings.emplace_back(name, awkLiteral(std::string_view(nv).substr(eq + 1)));
        break;
      }
      case kDash: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  if (o.operands.empty()) return Error::text("missing program");
  o.program = std::move(o.operands.front());
  o.operands.erase(o.operands.begin());
  return o;
}

}  // namespace

int cmdAwk(Args args) { return awkTo(std::move(args), 1); }

int awkTo(Args args, int fd) {
  Result<AwkOptions> opts = parseAwkOptions(args);
  if (!opts.ok()) return reportError(kName, opts.err, 2);
  const std::vector<std::string>& ops = opts.value.operands;

  Writer out(fd, 64 * 1024);
  AwkContext ctx(out);
  for (auto& [name, value] : opts.value.settings) (void)ctx.assign({name, 0}, value);
  size_t i = 0;
  for (; i < ops.size() && validAwkAssignment(ops[i]); ++i) {
    size_t eq = ops[i].find('=');
    (void)ctx.assign({ops[i].substr(0, eq), 0},
                     awkLiteral(std::string_view(ops[i]).substr(eq + 1)));
  }
  std::vector<std::string> inputs(ops.begin() + static_cast<ptrdiff_t>(i), ops.end());
  if (inputs.empty()) inputs.push_back("-");

  auto parsed = parseAwkProgram(opts.value.program);
  if (parsed.err) return report(out, parsed.err);
  std::vector<const AwkStmt*> begin, end;
  std::vector<CompiledRule> records;
  for (const AwkRule& r : parsed.value) {
    const AwkStmt* action = &ctx.compiledAction(r.action);
    if (r.kind == "BEGIN") {
      begin.push_back(action);
    } else if (r.kind == "END") {
      end.push_back(action);
    } else {
      CompiledRule c;
      c.action = action;
      if (!trimAwkSpace(r.pattern).empty()) c.pattern = &ctx.compiledExpression(r.pattern);
      records.push_back(c);
    }
  }

  for (const AwkStmt* a : begin) {
    if (!ctx.execStatement(*a)) return report(out, Error::text(ctx.error()));
    // A next ends only the rule that ran it.
    ctx.nextRequested = false;
    if (ctx.exitRequested) break;
  }
  if (!ctx.exitRequested) {
    for (const std::string& name : inputs) {
      if (Error e = processAwkFile(ctx, out, name, records))
        return report(out, Error::wrap(name, e));
      if (ctx.exitRequested) break;
    }
  }
  ctx.nextRequested = false;
  ctx.exitRequested = false;
  for (const AwkStmt* a : end) {
    if (!ctx.execStatement(*a)) return report(out, Error::text(ctx.error()));
    ctx.nextRequested = false;
    if (ctx.exitRequested) break;
  }
  if (Error e = out.flush()) return reportError(kName, e, 2);
  return static_cast<int>(static_cast<uint8_t>(ctx.exitStatus));
}

}  // namespace kez
