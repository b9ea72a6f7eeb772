// rm and rmdir: removing names and trees, and empty directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "fileutils/confirm.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/remove_tree.h"
#include "fileutils/resolve_path.h"
#include "fileutils/step_failed.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"

namespace kez {

// Without extern, a const at namespace scope would be visible in this source file only.
extern const char kRmHelp[] =
    "Usage: rm [OPTION]... FILE...\nRemove files or directories.\n\nOptions:\n"
    "  -r/-R     remove directories recursively\n"
    "  -f        ignore missing operands and files\n"
    "  -i        prompt before each top-level removal\n"
    "  -d        remove empty directories\n"
    "  -v        explain removals\n"
    "  --no-preserve-root  allow recursive removal of '/'\n"
    "  --help    show this help";

extern const char kRmdirHelp[] =
    "Usage: rmdir [OPTION]... DIRECTORY...\nRemove empty directories.\n\nOptions:\n"
    "  -p        remove empty parent directories too\n"
    "  --ignore-fail-on-non-empty\n"
    "            ignore failures caused by nonempty directories\n"
    "  --help    show this help";

// True when path, made absolute and cleaned, is "/". Only the text counts:
// a link to "/" is not the root.
bool isRootPath(const std::string& path) {
  // A relative path is joined with the current directory first, so "." counts as the root when
  // that directory is "/".
  Result<std::string> abs = absolutePath(path);
  return abs.ok() && abs.value == "/";
}

namespace {

// Both force and interactive can be set at once, through the long words: questions are then asked,
// and missing operands are still passed over silently.
struct RmOptions {
  bool recursive = false, dir = false, force = false, interactive = false, verbose = false;
  bool preserveRoot = true;
  std::vector<std::string> operands;
};

// Ids of the long options that do not stand for a letter.
enum : int { kForceWord = 256, kInteractiveWord, kPreserveRoot, kNoPreserveRoot, kIgnoreNonEmpty };

// A long word that maps to a letter shares that letter's case in parseRmOptions. --force and
// --interactive need ids of their own because, unlike -f and -i, they leave the opposite flag as
// it is.
constexpr LongOption kRmLongs[] = {
    {"--recursive", 'r'},
    {"--force", kForceWord},
    {"--interactive", kInteractiveWord},
    {"--verbose", 'v'},
    {"--preserve-root", kPreserveRoot},
    {"--preserve-root=all", kPreserveRoot},
    {"--no-preserve-root", kNoPreserveRoot},
};
// The text for an unknown long word is fixed, so "--bogus" is reported as '-' and not by its name.
const ArgSyntax kRmSyntax{
    .letters = "rRdfiv", .longs = kRmLongs, .invalidWord = "invalid option -- '-'"};

Result<RmOptions> parseRmOptions(const Args& args) {
  RmOptions o;
  ArgWalker w(args, kRmSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'r':
      case 'R': o.recursive = true; break;
      case 'd': o.dir = true; break;
      // The letters undo each other; the long words do not.
      case 'f': o.force = true, o.interactive = false; break;
      // The last letter wins: "-f -i" asks and reports missing names, "-i -f" does neither. A
      // letter also clears a flag set by a long word, so "--interactive -f" does not ask.
      case 'i': o.interactive = true, o.force = false; break;
      case kForceWord: o.force = true; break;
      case kInteractiveWord: o.interactive = true; break;
      case 'v': o.verbose = true; break;
      case kPreserveRoot: o.preserveRoot = true; break;
      case kNoPreserveRoot: o.preserveRoot = false; break;
    }
  }
  // The loop ends on a bad option as well as at the end of the arguments, so failure must be ruled
  // out before the operands are used.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

// Options are parsed in full before anything is removed, so a bad option leaves all the operands
// in place. After that each operand is handled by itself: a failure sets the status to 1 and the
// loop goes on with the next one.
int cmdRm(Args args) {
  Result<RmOptions> parsed = parseRmOptions(args);
  if (!parsed.ok()) return reportError("rm", parsed.err);
  const RmOptions& o = parsed.value;
  const std::vector<std::string>& operands = o.operands;
  if (operands.empty()) {
    if (o.force) return 0;
    return reportError("rm", Error::text("missing operand"));
  }

  // One reader serves the whole run, so successive input lines answer successive questions. It is
  // created at the first question, and a run without -i never makes one.
  std::optional<AnswerReader> answers;
  int status = 0;
  for (const std::string& op : operands) {
    // This comes before the lstat and the question, so neither -f nor a "yes" can get past it.
    // Without -r the root is treated like other directories below.
    if (o.recursive && o.preserveRoot && isRootPath(op)) {
      fatalf("rm", "refusing to recurse into the filesystem root %s", quote(op).c_str());
      fatalf("rm", "pass --no-preserve-root if that is genuinely intended");
      status = 1;
      continue;
    }
    struct stat st;
    // lstat looks at the link and not its target: a link to a directory is no directory here and
    // needs no -r, and a dangling link still counts as existing.
    if (::lstat(op.c_str(), &st) != 0) {
      int e = errno;
      // Only ENOENT is forgiven. With a regular file f, "f/x" gives ENOTDIR and is reported even
      // under -f.
      if (o.force && e == ENOENT) continue;
      fatalf("rm", "%s", stepText("cannot remove", op, Error::sys(e)).c_str());
      status = 1;
      continue;
    }
    bool isDir = S_ISDIR(st.st_mode);
    // Refused before the question, so the user is not asked about a removal that cannot happen.
    if (isDir && !o.recursive && !o.dir) {
      fatalf("rm", "%s", stepText("cannot remove", op, Error::sys(EISDIR)).c_str());
      status = 1;
      continue;
    }
    if (o.interactive) {
      if (!answers) answers.emplace();
      Result<bool> yes = confirm(*answers, "rm: remove '" + op + "'? ");
      if (!yes.ok()) {
        fatalf("rm", "cannot read response: %s", errText(yes.err).c_str());
        status = 1;
        continue;
      }
      // Declining is not a failure and leaves the status alone.
      if (!yes.value) continue;
    }
    // With both -r and -d a directory is removed as a tree. Files and links go to removeOne even
    // under -r, as does a directory given with only -d.
    Error e = isDir && o.recursive ? removeTree(op) : removeOne(op);
    if (e) {
      fatalf("rm", "%s", stepText("cannot remove", op, e).c_str());
      status = 1;
      continue;
    }
    // One line for each operand, however many entries its tree held, and only after the removal
    // succeeded.
    if (o.verbose) {
      Error w = writeAll(1, "removed '" + op + "'\n", stdName(1));
      if (w) status = reportError("rm", writeErrorText(w));
    }
  }
  return status;
}

// True when the error is, or wraps, ENOTEMPTY or EEXIST.
bool isNotEmpty(const Error& e) { return e.code() == ENOTEMPTY || e.code() == EEXIST; }

// rmdir's removal of one directory; a non-empty one counts as removed when
// ignoreNonEmpty is set.
Error removeOneDir(const std::string& path, bool ignoreNonEmpty) {
  // AT_REMOVEDIR makes unlinkat act as rmdir, so a file or a link is refused with ENOTDIR.
  if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0) return {};
  Error e = Error::fromErrno("unlinkat", path);
  // POSIX allows either errno for a directory that still has entries, which is why isNotEmpty
  // accepts both.
  if (ignoreNonEmpty && isNotEmpty(e)) return {};
  return e;
}

namespace {

struct RmdirOptions {
  bool parents = false, ignoreNonEmpty = false;
  std::vector<std::string> operands;
};

constexpr LongOption kRmdirLongs[] = {
    {"--parents", 'p'},
    {"--ignore-fail-on-non-empty", kIgnoreNonEmpty},
};
// With clusters off, "-pv" is rejected as one word and quoted whole, where rm would name just the
// bad letter.
const ArgSyntax kRmdirSyntax{
    .letters = "p", .longs = kRmdirLongs, .clusters = false, .letterAsWord = true};

Result<RmdirOptions> parseRmdirOptions(const Args& args) {
  ArgWalker w(args, kRmdirSyntax);
  RmdirOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'p': o.parents = true; break;
      case kIgnoreNonEmpty: o.ignoreNonEmpty = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

// Removes each operand and, with -p, then its parents from the innermost outwards. Only a failure
// on an operand itself sets the status to 1, and it also skips that operand's parents.
int cmdRmdir(Args args) {
  Result<RmdirOptions> o = parseRmdirOptions(args);
  if (!o.ok()) return reportError("rmdir", o.err);
  if (o.value.operands.empty()) return reportError("rmdir", Error::text("missing operand"));
  auto report = [](const std::string& path, const Error& e) {
    fatalf("rmdir", "%s", stepText("failed to remove", path, e).c_str());
  };
  int status = 0;
  for (const std::string& op : o.value.operands) {
    if (Error e = removeOneDir(op, o.value.ignoreNonEmpty)) {
      report(op, e);
      status = 1;
      continue;
    }
    if (!o.value.parents) continue;
    // A failing parent is reported but leaves the status alone.
    std::string p = op;
    for (;;) {
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      // Trailing slashes are gone by now, so "x/y/z/" gives "x/y", then "x", then ".", where the
      // loop stops. An absolute path stops at "/".
      p = dirName(p);
      if (p == "." || p == "/") break;
      if (Error e = removeOneDir(p, o.value.ignoreNonEmpty)) {
        report(p, e);
        // A parent that stays keeps its own parent non-empty, so climbing further would only add
        // errors. With ignoreNonEmpty a non-empty parent counts as success and the climb continues
        // to the end of the path.
        break;
      }
    }
  }
  return status;
}

}  // namespace kez
