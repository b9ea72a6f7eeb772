// cp: files, links and trees copied by the copier (copy_file.h), one
// operand after another; a failing operand is said and the next one tried.
#include <string>
#include <vector>

#include "fileutils/confirm.h"
#include "fileutils/copy_file.h"
#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"

namespace kez {

extern const char kCpHelp[] =
    "Usage: cp [OPTION]... SOURCE... DEST\nCopy files or directories.\n\nOptions:\n"
    "  -r/-R     copy directories recursively\n"
    "  -a        recursive copy preserving modes and timestamps\n"
    "  -f        remove an unopenable destination and retry\n"
    "  -i        prompt before overwriting\n"
    "  -p        preserve modes and timestamps\n"
    "  -v        explain what is copied\n"
    "  --remove-destination\n"
    "            unlink a destination before copying a replacement\n"
    "  --help    show this help";

namespace {

struct CpOptions {
  CopyOptions copy;
  std::vector<std::string> operands;
};

// Ids of the long options that do not stand for a letter.
enum : int { kForceWord = 256, kRemoveDestination };

// Options with a letter's id share that letter's case below; the two others have ids 256 and 257,
// beyond any single-byte letter.
constexpr LongOption kCpLongs[] = {
    {"--recursive", 'r'},   {"--preserve", 'p'}, {"--force", kForceWord},
    {"--interactive", 'i'}, {"--verbose", 'v'},  {"--remove-destination", kRemoveDestination},
};
const ArgSyntax kCpSyntax{
    .letters = "rRapfiv", .longs = kCpLongs, .invalidWord = "invalid option -- '-'"};

// Options apply in the order given, so the last of -f and -i wins: "-if" ends with force set and
// interactive clear, "-fi" the reverse.
Result<CpOptions> parseCpOptions(const Args& args) {
  CpOptions o;
  CopyOptions& c = o.copy;
  ArgWalker w(args, kCpSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'r':
      case 'R': c.recursive = true; break;
      case 'a': c.recursive = c.preserve = true; break;
      case 'p': c.preserve = true; break;
      // -f and -i undo each other; --force leaves -i alone.
      case 'f': c.force = true, c.interactive = false; break;
      case kForceWord: c.force = true; break;
      case 'i': c.interactive = true, c.force = false; break;
      case 'v': c.verbose = true; break;
      case kRemoveDestination: c.removeDestination = true; break;
    }
  }
  // The loop also ends on a bad option, so this check must come before the operands are used.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

int cmdCp(Args args) {
  Result<CpOptions> o = parseCpOptions(args);
  if (!o.ok()) return reportError("cp", o.err);
  // All destinations are settled before the first copy, so an operand list that is refused leaves
  // nothing half done.
  Result<CopyPlan> plan = planOperands(o.value.operands);
  if (!plan.ok()) return reportError("cp", plan.err);
  // One reader serves the whole run, so answers typed ahead reach the questions of later operands;
  // it must outlive the copier, which holds a pointer to it.
  AnswerReader answers;
  CopyOptions& options = o.value.copy;
  // With -r or -a a FIFO named as the operand is made anew; without them it is read as a stream.
  options.nodesAsNodes = options.recursive;
  options.answers = &answers;
  Copier c(options);
  int status = 0;
  for (size_t i = 0; i < plan.value.sources.size(); ++i) {
    if (Error e = c.copyPath(plan.value.sources[i], plan.value.destinations[i])) {
      fatalf("cp", "%s", errText(e).c_str());
      status = 1;
    }
    // Something left out has been noticed already and is no Error, so it is asked for separately,
    // and before the next copyPath, as it tells only of the last one. A socket inside a tree does
    // not count here and leaves the status 0.
    if (c.leftOut()) status = 1;
  }
  return status;
}

}  // namespace kez
