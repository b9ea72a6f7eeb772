// ncdu: scans one directory tree into memory (process/ncdu_scan.h) and
// browses its disk usage on the full screen (process/ncdu_browser.h). It
// reads only: nothing is deleted, moved or written, and nothing is started.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "fileutils/resolve_path.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"
#include "process/ncdu_browser.h"
#include "process/ncdu_scan.h"
#include "process/process_applets.h"

namespace kez {

extern const char kNcduHelp[] =
    "Usage: ncdu [OPTION]... [DIRECTORY]\n"
    "Scan a directory and browse its disk usage on a full-screen display. The\n"
    "listing is ordered by size, with a bar drawn relative to the largest entry.\n"
    "The browser is strictly read-only: it never deletes, moves or changes a\n"
    "file, and it never starts a shell or any other program.\n"
    "\n"
    "Keys:\n"
    "  up/down, j/k        move the selection\n"
    "  right/enter, l      open the selected directory\n"
    "  left, h             go to the parent directory\n"
    "  n / s               sort by name / by size (s again reverses)\n"
    "  a                   switch between disk usage and apparent size\n"
    "  ? / q               show the key list / quit\n"
    "\n"
    "Options:\n"
    "  -x                  stay on one filesystem\n"
    "  --apparent-size     count file sizes instead of allocated blocks\n"
    "  --exclude PATTERN   skip entries matching PATTERN\n"
    "  --si                use powers of 1000 instead of 1024\n"
    "  -r, -q, -0/-1/-2    accepted for compatibility\n"
    "  --help              show this help";

namespace {

struct NcduArgs {
  ncduOptions options;
  std::string directory = ".";
  bool haveDirectory = false;

  Error setDirectory(const std::string& operand) {
    if (haveDirectory) return Error::text("only one directory can be scanned");
    directory = operand;
    haveDirectory = true;
    return {};
  }
};

enum : int { kApparent = kArgFirstFreeId, kSi, kExclude, kIgnored };

constexpr LongOption kNcduLongs[] = {
    {"--apparent-size", kApparent},
    {"--si", kSi},
    {"--one-file-system", 'x'},
    {"--exclude", kExclude, ArgValue::kSeparate, "--exclude requires a pattern"},
    {"-r", kIgnored},
    {"-rr", kIgnored},
    {"-q", kIgnored},
    {"--read-only", kIgnored},
    {"--slow-ui-updates", kIgnored},
};

// Every word counts on its own: "--exclude=P" is a cluster of letters and
// fails on its "-"; "-" alone names a directory, as does any word after
// "--".
const ArgSyntax kNcduSyntax{.letters = "x012",
                            .longs = kNcduLongs,
                            .operandsInline = true,
                            .invalidWord = "invalid option -- '-'"};

Result<NcduArgs> parseNcduOptions(const Args& args) {
  NcduArgs a;
  ArgWalker w(args, kNcduSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kArgOperand:
        if (Error e = a.setDirectory(w.value())) return e;
        break;
      case 'x': a.options.oneFileSystem = true; break;
      case kApparent: a.options.apparent = true; break;
      case kSi: a.options.si = true; break;
      case kExclude: a.options.excludes.push_back(w.value()); break;
      default: break;  // 0, 1, 2 and the words kept for compatibility
    }
  }
  if (w.failed()) return w.error();
  for (const std::string& operand : w.takeOperands()) {  // those after "--"
    if (Error e = a.setDirectory(operand)) return e;
  }
  return a;
}

}  // namespace

namespace {

constexpr char kApplet[] = "ncdu";

// The absolute path of the directory to scan, checked to be one.
Result<std::string> scanRoot(const std::string& directory) {
  Result<std::string> abs = absolutePath(directory);
  if (!abs.ok()) return Error::wrap(directory, abs.err);
  struct stat st;
  if (::lstat(abs.value.c_str(), &st) != 0) return Error::fromErrno("lstat", abs.value);
  if (!S_ISDIR(st.st_mode)) return Error::text(directory + ": not a directory");
  return abs;
}

// Scans the tree under "Scanning..." and browses it. The guard stands from
// the start, so that a job in the background writes nothing, not even the
// progress line, until its group has the terminal, as the browser waits
// for it before it takes raw mode up; the scan runs in the terminal's own
// mode, where ^C ends it.
Error scanAndBrowse(const std::string& root, ncduOptions options) {
  RawModeGuard terminal(0, rawSettings, "\x1b[?1049l\x1b[?25h");
  (void)terminal.awaitTerminal();
  Error ignored = writeAll(1, "Scanning...", stdName(1));
  ncduScan scan =
      newNcduScan(root, options.apparent, options.oneFileSystem, options.si, options.excludes);
  ncduEntry* top = scan.walk(root);
  top->name = root;
  // Stopped during the scan and continued in the background: the line is
  // erased once it is the job's to erase.
  (void)terminal.awaitTerminal();
  ignored = writeAll(1, "\r\x1b[K", stdName(1));
  (void)ignored;
  ncduBrowser browser(top, std::move(options));
  return browser.run(terminal);
}

}  // namespace

int cmdNcdu(Args args) {
  Result<NcduArgs> parsed = parseNcduOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  Result<std::string> root = scanRoot(parsed.value.directory);
  if (!root.ok()) return reportError(kApplet, root.err);
  if (!isTerminal(0) || !isTerminal(1))
    return reportError(kApplet, Error::text("standard input and output must be a terminal"));
  if (Error e = scanAndBrowse(root.value, std::move(parsed.value.options)))
    return reportError(kApplet, e);
  return 0;
}

}  // namespace kez
