// printenv: prints the environment or the values of chosen variables.
#include <cstdlib>
#include <cstring>

#include "frame/applet.h"
#include "frame/output.h"
#include "text/text_applets.h"

extern char** environ;

namespace kez {

extern const char kPrintenvHelp[] = "Usage: printenv [NAME]...\nPrint environment variables.";

int cmdPrintenv(Args args) {
  std::vector<std::string> names;
  bool dashes = false;
  for (const std::string& a : args) {
    if (!dashes && a == "--") {
      dashes = true;
      continue;
    }
    if (!dashes && a.size() > 1 && a[0] == '-') {
      fatalf("printenv", "unrecognized option '%s'", a.c_str());
      (void)writeAll(2, "Try 'printenv --help' for more information.\n", "/dev/stderr");
      return 2;
    }
    names.push_back(a);
  }
  Writer out(1, 64 * 1024);
  int status = 0;
  if (names.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      out.write(*e);
      out.put('\n');
    }
  } else {
    for (const std::string& name : names) {
      const char* v = name.find('=') == std::string::npos ? getenv(name.c_str()) : nullptr;
      if (v == nullptr) {
        status = 1;
        continue;
      }
      out.write(v);
      out.put('\n');
    }
  }
  if (Error e = out.flush()) {
    fatalf("printenv", "write error: %s", e.str().c_str());
    return 1;
  }
  return status;
}

}  // namespace kez
