// touch: creating empty files and setting their times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fileutils/fileutils_applets.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"

namespace kez {

extern const char kTouchHelp[] =
    "Usage: touch [OPTION]... FILE...\nCreate missing FILEs and update timestamps.\n\nOptions:\n"
    "  -c        do not create files\n"
    "  -a        change only access time\n"
    "  -m        change only modification time\n"
    "  --help    show this help";

namespace {

struct TouchOptions {
  // Setting both accessOnly and modificationOnly means the same as setting neither: cmdTouch
  // leaves a time alone only when the two differ.
  bool accessOnly = false, modificationOnly = false, noCreate = false;
  std::vector<std::string> operands;
};

constexpr LongOption kTouchLongs[] = {{"--no-create", 'c'}};
// Any other "--" word is read as letters, so its first letter, '-', is the
// one reported.
const ArgSyntax kTouchSyntax{
    .letters = "acm", .longs = kTouchLongs, .invalidWord = "invalid option -- '-'"};

Result<TouchOptions> parseTouchOptions(const Args& args) {
  ArgWalker w(args, kTouchSyntax);
  TouchOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.accessOnly = true; break;
      case 'c': o.noCreate = true; break;
      case 'm': o.modificationOnly = true; break;
    }
  }
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

// Operands are handled in order and independently: a failure is reported, sets the status to 1 and
// lets the next one run.
int cmdTouch(Args args) {
  Result<TouchOptions> parsed = parseTouchOptions(args);
  if (!parsed.ok()) return reportError("touch", parsed.err);
  const TouchOptions& o = parsed.value;
  if (o.operands.empty()) return reportError("touch", Error::text("missing file operand"));

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int status = 0;
  for (const std::string& op : o.operands) {
    struct stat st;
    // stat follows symbolic links, so a link to a missing target counts as missing too. errno must
    // be read before another call changes it. A failure other than ENOENT creates nothing and
    // falls through to utimensat, which reports its own error.
    bool exists = ::stat(op.c_str(), &st) == 0;
    bool missing = !exists && errno == ENOENT;
    // Index 0 is the access time and 1 the modification time. For an existing file, -a alone turns
    // index 1 into UTIME_OMIT and -m alone index 0.
    struct timespec times[2] = {now, now};
    if (missing) {
      if (o.noCreate) continue;
      // Without O_TRUNC, a file that appears after the stat keeps its content.
      Result<UniqueFd> fd = openFile(op, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
      if (!fd.ok()) {
        fatalf("touch", "cannot touch '%s': %s", op.c_str(), fd.err.str().c_str());
        status = 1;
        continue;
      }
      // A failed close still lets the times be set below.
      if (fd.value.close() != 0 && errno != EINTR) {
        fatalf("touch", "cannot close '%s': %s", op.c_str(),
               Error::fromErrno("close", op).str().c_str());
        status = 1;
      }
    } else if (exists && o.accessOnly != o.modificationOnly) {
      // The time not asked for is left as it is.
      times[o.accessOnly ? 1 : 0].tv_nsec = UTIME_OMIT;
    }
    // New files pass here too, so they carry the same clock reading as existing ones.
    if (::utimensat(AT_FDCWD, op.c_str(), times, 0) != 0) {
      fatalf("touch", "setting times of '%s': %s", op.c_str(),
             Error::fromErrno("chtimes", op).str().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace kez
