// which: where PATH would find programs. It runs nothing and, unlike the
// start rules, takes relative PATH entries and looks at permission bits only.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "process/command_runners.h"
#include "process/process_applets.h"

namespace kez {

extern const char kWhichHelp[] =
    "Usage: which [-a] COMMAND...\n"
    "Print executable paths found through PATH.";

namespace {

constexpr char kApplet[] = "which";

// A word to look for, or (option) an option-like word to warn about.
struct WhichName {
  std::string word;
  bool option = false;
};

struct WhichOptions {
  bool all = false;
  std::vector<WhichName> names;
};

constexpr int kDashWord = kArgFirstFreeId;
// Only the first word may be -a; an option-like word among the names is
// warned about where it stands, so every dash word comes back in place.
const ArgSyntax kWhichSyntax{
    .operandsInline = true,
    .special =
        [](std::string_view word) {
          return word.size() >= 2 && word[0] == '-' && word != "--" ? kDashWord : kArgPass;
        },
};

Result<WhichOptions> parseWhichOptions(const Args& args) {
  WhichOptions o;
  ArgWalker w(args, kWhichSyntax);
  while (w.next()) {
    if (w.id() == kDashWord && w.value() == "-a" && w.position() == 1) {
      o.all = true;
    } else {
      o.names.push_back({w.value(), w.id() == kDashWord});
    }
  }
  for (std::string& name : w.takeOperands()) o.names.push_back({std::move(name)});
  if (o.names.empty()) return Error::text("missing command name");
  return o;
}

// Writes the places of name; whether there was one.
bool locate(const std::string& name, bool all, std::string_view dirs, Writer& out) {
  if (name.find('/') != std::string::npos) {
    if (!executableFile(name)) return false;
    out.write(name).put('\n');
    return true;
  }
  bool found = false;
  // An empty PATH has no entries, not one empty (current) entry.
  for (size_t at = 0; !dirs.empty() && at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(at, colon - at);
    at = colon + 1;
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (!executableFile(candidate)) continue;
    out.write(candidate).put('\n');
    found = true;
    if (!all) break;
  }
  return found;
}

}  // namespace

int cmdWhich(Args args) {
  Result<WhichOptions> parsed = parseWhichOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const char* path = getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  Writer out(1);
  int status = 0;
  for (const WhichName& name : parsed.value.names) {
    if (name.option) {
      fatalf(kApplet, "unrecognized option '%s'", name.word.c_str());
    } else if (!locate(name.word, parsed.value.all, dirs, out)) {
      status = 1;
    }
  }
  return finishOutput(kApplet, out, status);
}

}  // namespace kez
