// pwd: the logical path from PWD when it still names the current directory,
// otherwise the kernel's.
#include "fileutils/pwd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

extern const char kPwdHelp[] =
    "Usage: pwd [-LP]\n"
    "Print the current working directory.\n\n"
    "Options:\n"
    "  -L        use the logical PWD value (default)\n"
    "  -P        print the physical directory\n"
    "  --help    show this help";

bool isSameDir(const std::string& path) {
  struct stat a, b;
  if (stat(path.c_str(), &a) != 0 || stat(".", &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int cmdPwd(Args args) {
  bool logical = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-L" || a == "--logical") {
      logical = true;
    } else if (a == "-P" || a == "--physical") {
      logical = false;
    } else if (a == "--") {
      if (i + 1 < args.size()) {
        fatalf("pwd", "extra operand %s", quote(args[i + 1]).c_str());
        return 1;
      }
      break;
    } else if (!a.empty() && a[0] == '-') {
      fatalf("pwd", "invalid option %s", quote(a).c_str());
      return 2;
    } else {
      fatalf("pwd", "extra operand %s", quote(a).c_str());
      return 1;
    }
  }

  std::string dir;
  const char* env = logical ? getenv("PWD") : nullptr;
  if (env != nullptr && *env != '\0' && isSameDir(env)) {
    dir = env;
  } else {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
      fatalf("pwd", "%s", Error::fromErrno("getwd").str().c_str());
      return 1;
    }
    dir = cwd;
    free(cwd);
  }
  dir.push_back('\n');
  if (Error e = writeAll(1, dir, "")) {
    fatalf("pwd", "write error: %s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
