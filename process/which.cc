// which: where PATH would find programs. It runs nothing and, unlike the
// start rules, takes relative PATH entries and looks at permission bits only.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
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

struct WhichOptions {
  bool all = false;
  std::vector<std::string> names;
};

// Only the first word may be -a; an option-like word among the names is
// warned about where it stands.
Result<WhichOptions> parseWhichOptions(const Args& args) {
  WhichOptions o;
  size_t first = 0;
  if (!args.empty() && args[0] == "-a") {
    o.all = true;
    first = 1;
  }
  o.names.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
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
  if (!parsed.ok()) {
    fatalf(kApplet, "%s", parsed.err.str().c_str());
    return 1;
  }
  const char* path = getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  Writer out(1);
  int status = 0;
  for (const std::string& name : parsed.value.names) {
    if (name.size() >= 2 && name[0] == '-') {
      fatalf(kApplet, "unrecognized option '%s'", name.c_str());
      continue;
    }
    if (!locate(name, parsed.value.all, dirs, out)) status = 1;
  }
  if (Error e = out.flush()) {
    fatalf(kApplet, "write error: %s", e.str().c_str());
    return 1;
  }
  return status;
}

}  // namespace kez
