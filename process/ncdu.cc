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

// Every word counts on its own: "--exclude=P" and "--" are clusters of
// letters and fail on their "-"; "-" alone names a directory.
const ArgSyntax kNcduSyntax{.letters = "x012",
                            .longs = kNcduLongs,
                            .doubleDash = false,
                            .operandsInline = true,
                            .invalidWord = "invalid option -- '-'"};

Result<NcduArgs> parseNcduOptions(const Args& args) {
  NcduArgs a;
  bool haveDirectory = false;
  ArgWalker w(args, kNcduSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kArgOperand:
        if (haveDirectory) return Error::text("only one directory can be scanned");
        a.directory = w.value();
        haveDirectory = true;
        break;
      case 'x': a.options.oneFileSystem = true; break;
      case kApparent: a.options.apparent = true; break;
      case kSi: a.options.si = true; break;
      case kExclude: a.options.excludes.push_back(w.value()); break;
      default: break;  // 0, 1, 2 and the words kept for compatibility
    }
  }
  if (w.failed()) return w.error();
  return a;
}

}  // namespace

int cmdNcdu(Args args) {
  Result<NcduArgs> parsed = parseNcduOptions(args);
  if (!parsed.ok()) {
    fatalf("ncdu", "%s", parsed.err.str().c_str());
    return 1;
  }
  NcduArgs& a = parsed.value;
  guardStandardDescriptors();
  Result<std::string> abs = absolutePath(a.directory);
  if (!abs.ok()) {
    fatalf("ncdu", "%s: %s", a.directory.c_str(), abs.err.str().c_str());
    return 1;
  }
  struct stat st;
  if (::lstat(abs.value.c_str(), &st) != 0) {
    fatalf("ncdu", "%s", Error::fromErrno("lstat", abs.value).str().c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    fatalf("ncdu", "%s: not a directory", a.directory.c_str());
    return 1;
  }
  if (!isTerminal(0) || !isTerminal(1)) {
    fatalf("ncdu", "standard input and output must be a terminal");
    return 1;
  }
  Error ignored = writeAll(1, "Scanning...", stdName(1));
  ncduScan scan = newNcduScan(abs.value, a.options.apparent, a.options.oneFileSystem, a.options.si,
                              a.options.excludes);
  ncduEntry* root = scan.walk(abs.value);
  root->name = abs.value;
  ignored = writeAll(1, "\r\x1b[K", stdName(1));
  (void)ignored;
  ncduBrowser browser(root, std::move(a.options));
  if (Error e = browser.run()) {
    fatalf("ncdu", "%s", e.str().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kez
