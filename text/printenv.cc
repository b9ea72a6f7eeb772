// printenv: prints the environment or the values of chosen variables.
#include <cstdlib>
#include <cstring>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "text/text_applets.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kez {

// A const at namespace scope is local to its file unless declared extern.
extern const char kPrintenvHelp[] = "Usage: printenv [NAME]...\nPrint environment variables.";

namespace {

// printenv has no options: every dash word before "--" is refused whole.
const ArgSyntax kPrintenvSyntax = {
    .letters = "",
    .clusters = false,
    .letterAsWord = true,
    .invalidWord = "unrecognized option '%s'",
};

Result<std::vector<std::string>> parsePrintenvNames(const Args& args) {
  ArgWalker w(args, kPrintenvSyntax);
  if (w.next()) return w.unknown();
  if (w.failed()) return w.error();
  return w.takeOperands();
}

}  // namespace

// Returns 2 for a refused option, before anything is printed; otherwise the status starts at 0 and
// becomes 1 once a name has no value.
int cmdPrintenv(Args args) {
  Result<std::vector<std::string>> parsed = parsePrintenvNames(args);
  if (!parsed.ok()) {
    fatalf("printenv", "%s", parsed.err.str().c_str());
    (void)writeAll(2, "Try 'printenv --help' for more information.\n", "/dev/stderr");
    return 2;
  }
  const std::vector<std::string>& names = parsed.value;
  Writer out(1, 64 * 1024);
  int status = 0;
  if (names.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      out.write(*e);
      out.put('\n');
    }
  } else {
    for (const std::string& name : names) {
      // An entry "A=b=c" means A has the value "b=c". A lookup of "A=b" could wrongly hit it, so
      // names holding "=" count as unset.
      const char* v = name.find('=') == std::string::npos ? getenv(name.c_str()) : nullptr;
      if (v == nullptr) {
        status = 1;
        continue;
      }
      // A variable set to nothing is not null here: it prints an empty line and leaves the status
      // alone.
      out.write(v);
      out.put('\n');
    }
  }
  return finishOutput("printenv", out, status);
}

}  // namespace kez
