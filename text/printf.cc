// printf: formats its arguments through the printf engine, reusing FORMAT
// while arguments remain.
#include <span>

#include "frame/applet.h"
#include "frame/output.h"
#include "text/escapes.h"
#include "text/printf_engine.h"
#include "text/text_applets.h"

namespace kez {

extern const char kPrintfHelp[] =
    "Usage: printf FORMAT [ARG]...\nFormat and print arguments with standard escape sequences.";

int cmdPrintf(Args args) {
  if (args.empty()) return reportError("printf", Error::text("missing format operand"));
  std::string format = decodeEscapes(args[0], EscapeDialect::kPrintf);
  std::span<const std::string> rest(args.data() + 1, args.size() - 1);
  // The output is collected and flushed before every diagnostic and before
  // returning, so standard output and standard error keep their order while
  // many arguments cost few system calls. The shell runs this in-process,
  // and nothing is left in the buffer when it returns.
  Writer out(1, 64 * 1024);
  bool warned = false;
  for (;;) {
    size_t before = rest.size();
    PrintfResult r = writePrintf(out, format, rest);
    warned = warned || r.warned;
    if (r.err) {
      (void)out.flush();
      return reportError("printf", r.err);
    }
    if (before == 0 || r.conversions == 0 || r.conversions >= before) break;
    rest = rest.subspan(r.conversions);
  }
  if (Error e = out.flush()) return reportError("printf", e);
  return warned ? 1 : 0;
}

}  // namespace kez
