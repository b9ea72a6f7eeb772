// readlink and realpath: link targets and resolved paths.
#include <vector>

#include "fileutils/fileutils_applets.h"
#include "fileutils/resolve_path.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kReadlinkHelp[] =
    "Usage: readlink [OPTION] FILE\nPrint the value of a symbolic link.\n\nOptions:\n"
    "  -f        canonicalize by following every symbolic link\n"
    "  --help    show this help";

extern const char kRealpathHelp[] =
    "Usage: realpath FILE...\nPrint canonical absolute paths. Every path component must exist.\n\n"
    "Options:\n"
    "  --help    show this help";

int cmdReadlink(Args args) {
  bool canonicalize = false, optionsDone = false;
  std::vector<std::string> operands;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "-f") {
      canonicalize = true;
    } else {
      fatalf("readlink", "invalid option %s", quote(a).c_str());
      return 1;
    }
  }
  if (operands.size() != 1) {
    fatalf("readlink", "expected exactly one file operand");
    return 1;
  }
  const std::string& op = operands[0];
  Result<std::string> r = canonicalize ? resolveAbsolutePath(op) : readLinkText(op);
  if (!r.ok()) {
    fatalf("readlink", "%s: %s", op.c_str(), r.err.str().c_str());
    return 1;
  }
  if (Error w = writeAll(1, r.value + "\n", stdName(1))) {
    fatalf("readlink", "write error: %s", w.str().c_str());
    return 1;
  }
  return 0;
}

int cmdRealpath(Args args) {
  bool optionsDone = false;
  std::vector<std::string> operands;
  for (const std::string& a : args) {
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      optionsDone = true;
    } else {
      fatalf("realpath", "invalid option %s", quote(a).c_str());
      return 1;
    }
  }
  if (operands.empty()) {
    fatalf("realpath", "missing operand");
    return 1;
  }
  int status = 0;
  for (const std::string& op : operands) {
    Result<std::string> r = resolveAbsolutePath(op);
    if (!r.ok()) {
      fatalf("realpath", "%s: %s", op.c_str(), r.err.str().c_str());
      status = 1;
      continue;
    }
    if (Error w = writeAll(1, r.value + "\n", stdName(1))) {
      fatalf("realpath", "write error: %s", w.str().c_str());
      return 1;
    }
  }
  return status;
}

}  // namespace kez
