// mv: each source renamed to its destination or, across file systems, copied
// by the copier (copy_file.h) and then removed.
//
// A move across file systems removes its source only after the copy, and
// only what the copy carried: the copier records each entry as it copied it
// (CarriedRecord), and the removal takes a name away only while it still
// leads to that very file, unchanged. What was saved into the tree, renamed
// into it or changed meanwhile stays in the source, named, and the move
// fails. Before the copy, a move applies the rules a rename has on one file
// system (a directory replaces only an empty directory, a non-directory only
// a non-directory), with the same refusals and the same -f.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fileutils/confirm.h"
#include "fileutils/copy_file.h"
#include "fileutils/fileutils_applets.h"
#include "fileutils/remove_tree.h"
#include "fileutils/step_failed.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"

namespace kez {

extern const char kMvHelp[] =
    "Usage: mv [OPTION]... SOURCE... DEST\nMove or rename files and directories.\n\nOptions:\n"
    "  -f        replace destinations when possible\n"
    "  -i        prompt before overwriting\n"
    "  -n        do not overwrite existing destinations\n"
    "  -v        explain what is moved\n"
    "  --help    show this help";

namespace {

struct MvOptions {
  bool force = false, interactive = false, noClobber = false, verbose = false;
  std::vector<std::string> operands;
};

// Ids of the long options that do not stand for a letter.
enum : int { kForceWord = 256, kNoClobberWord };

constexpr LongOption kMvLongs[] = {
    {"--force", kForceWord},
    {"--interactive", 'i'},
    {"--no-clobber", kNoClobberWord},
    {"--verbose", 'v'},
};
const ArgSyntax kMvSyntax{
    .letters = "finv", .longs = kMvLongs, .invalidWord = "invalid option -- '-'"};

Result<MvOptions> parseMvOptions(const Args& args) {
  MvOptions o;
  ArgWalker w(args, kMvSyntax);
  while (w.next()) {
    switch (w.id()) {
      // The letters -f, -i and -n undo each other; --force and --no-clobber
      // leave the others alone.
      case 'f': o.force = true, o.interactive = o.noClobber = false; break;
      case kForceWord: o.force = true; break;
      case 'i': o.interactive = true, o.force = o.noClobber = false; break;
      case 'n': o.noClobber = true, o.interactive = o.force = false; break;
      case kNoClobberWord: o.noClobber = true; break;
      case 'v': o.verbose = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

// Across file systems the rename is refused before it looks at either side,
// so its rules are applied here to the destination dst (st) that exists: a
// directory replaces only an empty directory and a non-directory only a
// non-directory, with the errors the rename gives for that on one file
// system. With force, as there, the destination's one name is removed and
// the refusal stands only when that fails. Whatever may be replaced is
// removed now, before the copy.
Error clearDestinationAcross(const std::string& src, const struct stat& srcSt,
                             const std::string& dst, const struct stat& dstSt, bool force) {
  const bool srcDir = S_ISDIR(srcSt.st_mode), dstDir = S_ISDIR(dstSt.st_mode);
  int refused = srcDir == dstDir ? 0 : srcDir ? ENOTDIR : EISDIR;
  if (refused == 0 || force) {
    // One name: a directory goes only when empty, which is the refusal of
    // a non-empty one as the destination's file system words it.
    Error e = removeOne(dst);
    if (!e || e.code() == ENOENT) return {};
    if (refused == 0) refused = e.code();
  }
  return Error::text(
      stepText("cannot move", src, Error::sys(refused, "rename", src, dst), " to '" + dst + "'"));
}

// What a move that did not fail came to.
enum class Moved : uint8_t {
  kMoved,    // the source is at the destination now
  kNothing,  // nothing needed doing: the same file, or -n and a destination
  // Across file systems the source, or part of it, stays where it was, each
  // entry named on standard error: what the copy left out (the whole source
  // then stays), or what came in or changed during the move. A failure.
  kKept,
};

// Copies src to dst, a destination on another file system, and removes from
// src what the copy carried.
Result<Moved> moveAcross(const std::string& src, const std::string& dst) {
  CarriedRecord carried;
  CopyOptions o;
  o.applet = "mv";
  o.recursive = o.force = o.preserve = true;
  o.nodesAsNodes = true;
  o.carried = &carried;
  Copier c(o);
  if (Error e = c.copyPath(src, dst)) return e;
  // What was left out is still only at the source, which therefore stays
  // whole: the notice of the copy has named it.
  if (c.incomplete()) return Moved::kKept;
  CarriedRemoval removal = removeCarried(src, carried);
  for (const KeptEntry& k : removal.kept) {
    if (!k.aside.empty())
      fatalf("mv", "'%s' changed while being moved; kept as '%s'", k.path.c_str(), k.aside.c_str());
    else if (k.why == KeptWhy::kAppeared)
      fatalf("mv", "'%s' appeared while being moved; not removed", k.path.c_str());
    else
      fatalf("mv", "'%s' changed while being moved; not removed", k.path.c_str());
  }
  if (removal.err) return Error::text(stepText("cannot remove", src, removal.err));
  return removal.kept.empty() ? Moved::kMoved : Moved::kKept;
}

// One move: a rename, with force a second one after the destination's name
// is removed, and across file systems a copy and a removal.
Result<Moved> moveOne(const std::string& src, const std::string& dst, bool force, bool noClobber) {
  struct stat srcSt, dstSt;
  if (::lstat(src.c_str(), &srcSt) != 0)
    return Error::text(stepText("cannot stat", src, Error::fromErrno("lstat", src)));
  bool existed = ::lstat(dst.c_str(), &dstSt) == 0;
  if (existed && (sameFile(srcSt, dstSt) || noClobber)) return Moved::kNothing;
  // A link moved onto what it leads to would leave a link to itself there.
  struct stat to;
  if (existed && S_ISLNK(srcSt.st_mode) && ::stat(src.c_str(), &to) == 0 && sameFile(to, dstSt))
    return sameFileError(src, dst);
  if (::rename(src.c_str(), dst.c_str()) == 0) return Moved::kMoved;
  Error err = Error::fromErrno("rename", src, dst);
  if (force && existed && !isCrossDevice(err) && !removeOne(dst)) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return Moved::kMoved;
    err = Error::fromErrno("rename", src, dst);
  }
  if (!isCrossDevice(err))
    return Error::text(stepText("cannot move", src, err, " to '" + dst + "'"));
  if (existed) {
    if (Error e = clearDestinationAcross(src, srcSt, dst, dstSt, force)) return e;
  }
  return moveAcross(src, dst);
}

}  // namespace

int cmdMv(Args args) {
  Result<MvOptions> o = parseMvOptions(args);
  if (!o.ok()) return reportError("mv", o.err);
  const MvOptions& opt = o.value;
  Result<CopyPlan> planned = planOperands(opt.operands);
  if (!planned.ok()) return reportError("mv", planned.err);
  const CopyPlan& plan = planned.value;
  AnswerReader answers;
  int status = 0;
  for (size_t i = 0; i < plan.sources.size(); ++i) {
    const std::string& src = plan.sources[i];
    const std::string& dst = plan.destinations[i];
    struct stat st;
    if (opt.interactive && ::lstat(dst.c_str(), &st) == 0) {
      Result<bool> yes = confirm(answers, "mv: overwrite '" + dst + "'? ");
      if (!yes.ok()) {
        fatalf("mv", "cannot read response: %s", errText(yes.err).c_str());
        status = 1;
        continue;
      }
      if (!yes.value) continue;
    }
    Result<Moved> moved = moveOne(src, dst, opt.force, opt.noClobber);
    if (!moved.ok()) {
      fatalf("mv", "%s", errText(moved.err).c_str());
      status = 1;
      continue;
    }
    if (moved.value == Moved::kKept) status = 1;
    if (opt.verbose && moved.value == Moved::kMoved) {
      if (Error w = writeAll(1, "'" + src + "' -> '" + dst + "'\n", stdName(1)))
        status = reportError("mv", writeErrorText(w));
    }
  }
  return status;
}

}  // namespace kez
