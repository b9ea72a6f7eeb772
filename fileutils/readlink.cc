// readlink and realpath: link targets and resolved paths.
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/resolve_path.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"

namespace kez {

extern const char kReadlinkHelp[] =
    "Usage: readlink [OPTION] FILE\nPrint the value of a symbolic link.\n\nOptions:\n"
    "  -f        canonicalize by following every symbolic link\n"
    "  --help    show this help";

extern const char kRealpathHelp[] =
    "Usage: realpath FILE...\nPrint canonical absolute paths. Every path component must exist.\n\n"
    "Options:\n"
    "  --help    show this help";

namespace {

struct ReadlinkOptions {
  bool canonicalize = false;
  std::vector<std::string> operands;
};

// Both applets name every option as a whole word in their messages.
const ArgSyntax kReadlinkSyntax{.letters = "f", .clusters = false, .letterAsWord = true};
const ArgSyntax kRealpathSyntax{.clusters = false, .letterAsWord = true};

// The syntax declares only the letter f, so a true next() can mean nothing but -f, and giving it
// twice changes nothing.
Result<ReadlinkOptions> parseReadlinkOptions(const Args& args) {
  ArgWalker w(args, kReadlinkSyntax);
  ReadlinkOptions o;
  while (w.next()) o.canonicalize = true;
  // The loop also ends on a bad option, so failure has to be asked for before the operands are
  // taken.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

// realpath takes no options; its operands.
Result<Args> parseRealpathOptions(const Args& args) {
  ArgWalker w(args, kRealpathSyntax);
  // No letter is declared for realpath, so whatever the walker yields as an option is refused as
  // unknown.
  if (w.next()) return w.unknown();
  if (w.failed()) return w.error();
  return w.takeOperands();
}

}  // namespace

int cmdReadlink(Args args) {
  Result<ReadlinkOptions> o = parseReadlinkOptions(args);
  if (!o.ok()) return reportError("readlink", o.err);
  // Counted after the options are gone: "-f -f" fails here with zero operands, "l abs" with two.
  if (o.value.operands.size() != 1)
    return reportError("readlink", Error::text("expected exactly one file operand"));
  const std::string& op = o.value.operands[0];
  Result<std::string> r = o.value.canonicalize ? resolveAbsolutePath(op) : readLinkText(op);
  if (!r.ok()) return reportError("readlink", Error::wrap(op, r.err));
  if (Error w = writeAll(1, r.value + "\n", stdName(1)))
    return reportError("readlink", writeError(w));
  return 0;
}

int cmdRealpath(Args args) {
  Result<Args> operands = parseRealpathOptions(args);
  if (!operands.ok()) return reportError("realpath", operands.err);
  // An empty string still counts as an operand, so realpath "" passes this check and goes on to be
  // resolved.
  if (operands.value.empty()) return reportError("realpath", Error::text("missing operand"));
  int status = 0;
  for (const std::string& op : operands.value) {
    Result<std::string> r = resolveAbsolutePath(op);
    if (!r.ok()) {
      // fatalf reports and returns here; the loop goes on to the next operand, and status stays 1
      // even if later ones resolve.
      fatalf("realpath", "%s: %s", op.c_str(), r.err.str().c_str());
      status = 1;
      continue;
    }
    // A failed write, unlike an operand that does not resolve, ends the run at once.
    if (Error w = writeAll(1, r.value + "\n", stdName(1)))
      return reportError("realpath", writeError(w));
  }
  return status;
}

}  // namespace kez
