// pwd: the logical path from PWD when it still names the current directory,
// otherwise the kernel's.
#include "fileutils/pwd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/stat_fields.h"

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
  return sameFile(a, b);
}

namespace {

struct PwdOptions {
  bool logical = true;
  std::vector<std::string> operands;  // none are taken
};

constexpr int kDashAlone = 256;  // not a letter of this syntax
constexpr LongOption kPwdLongs[] = {
    {"--logical", 'L'},
    {"--physical", 'P'},
};
// The first operand ends the options, so that the first wrong word is the
// one reported; "-" is an option word, and so an invalid one.
const ArgSyntax kPwdSyntax{
    .letters = "LP",
    .longs = kPwdLongs,
    .clusters = false,
    .permute = false,
    .letterAsWord = true,
    .special = [](std::string_view word) { return word == "-" ? kDashAlone : kArgPass; },
};

Result<PwdOptions> parsePwdOptions(const Args& args) {
  ArgWalker w(args, kPwdSyntax);
  PwdOptions o;
  while (w.next()) {
    if (w.id() == kDashAlone) return w.fail(kPwdSyntax.invalidWord);
    o.logical = w.id() == 'L';
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdPwd(Args args) {
  Result<PwdOptions> parsed = parsePwdOptions(args);
  if (!parsed.ok()) return reportError("pwd", parsed.err, 2);
  const PwdOptions& o = parsed.value;
  if (!o.operands.empty())
    return reportError("pwd", Error::text(strf("extra operand %s", quote(o.operands[0]).c_str())));

  std::string dir;
  const char* env = o.logical ? getenv("PWD") : nullptr;
  if (env != nullptr && *env != '\0' && isSameDir(env)) {
    dir = env;
  } else {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return reportError("pwd", Error::fromErrno("getwd"));
    dir = cwd;
    free(cwd);
  }
  dir.push_back('\n');
  if (Error e = writeAll(1, dir, "")) return reportError("pwd", writeError(e));
  return 0;
}

}  // namespace kez
