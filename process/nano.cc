// nano: a small full-screen editor for one file (the editor is
// process/mini_editor.h).
#include <string>

#include "frame/applet.h"
#include "frame/output.h"
#include "process/mini_editor.h"
#include "process/process_applets.h"

namespace kez {

extern const char kNanoHelp[] =
    "Usage: nano [FILE]\n"
    "Edit text in a small full-screen terminal editor. ^S saves and ^X exits.";

namespace {

struct NanoOptions {
  std::string filename;  // empty: none
};

// nano has no options, so no "--" either: every word is the file's name,
// and one is all it edits.
Result<NanoOptions> parseNanoOptions(const Args& args) {
  if (args.size() > 1) return Error::text("too many operands");
  NanoOptions o;
  if (!args.empty()) o.filename = args[0];
  return o;
}

}  // namespace

int cmdNano(Args args) {
  Result<NanoOptions> parsed = parseNanoOptions(args);
  if (!parsed.ok()) return reportError("nano", parsed.err);
  miniEditor editor = newMiniEditor(parsed.value.filename);
  if (Error e = editor.run()) return reportError("nano", e);
  return 0;
}

}  // namespace kez
