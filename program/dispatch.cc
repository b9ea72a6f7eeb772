#include "program/dispatch.h"

#include <algorithm>
#include <utility>

#include "frame/descriptors.h"
#include "frame/hardening.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "program/applet_table.h"
#include "program/frame_applets.h"

namespace kez {

extern const char kHelpHelp[] =
    "Usage: kez help [COMMAND]\nShow general help or detailed help for COMMAND.\n\n"
    "Options:\n  --help    show this help";
extern const char kManHelp[] =
    "Usage: kez man [COMMAND]\nAlias for help. Show general help or detailed help for COMMAND.\n\n"
    "Options:\n  --help    show this help";

namespace {

enum class SeccompWord { kNone, kOn, kOff };

[[gnu::hot]] SeccompWord seccompWord(std::string_view a) {
  if (a == "--seccomp" || a == "--seccomp=on" || a == "--seccomp=enabled") return SeccompWord::kOn;
  if (a == "--no-seccomp" || a == "--seccomp=off" || a == "--seccomp=disabled")
    return SeccompWord::kOff;
  return SeccompWord::kNone;
}

}  // namespace

bool isGlobalOption(std::string_view arg) {
  return seccompWord(arg) != SeccompWord::kNone || arg.starts_with("--seccomp=");
}

[[gnu::hot]] HardeningOptions parseHardeningOptions(Args args) {
  HardeningOptions o;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    SeccompWord w = seccompWord(args[i]);
    if (w == SeccompWord::kNone) break;
    o.seccomp = w == SeccompWord::kOn;
  }
  if (i < args.size() && args[i].starts_with("--seccomp=")) {
    o.err = Error::text("invalid seccomp mode " + quote(std::string_view(args[i]).substr(10)) +
                        " (expected on or off)");
    return o;
  }
  // Moved, not copied: a long argument list (xargs, find -exec +) would
  // otherwise be copied into fresh pages once more.
  o.rest = std::move(args);
  o.rest.erase(o.rest.begin(), o.rest.begin() + static_cast<std::ptrdiff_t>(i));
  return o;
}

Error writeAppletHelp(Writer& w, std::string_view name) {
  const char* text = findAppletHelp(name);
  if (text == nullptr) return Error::text("unknown applet " + quote(name));
  std::string s = text;
  s.push_back('\n');
  w.write(s);
  return w.flush();
}

Error writeGeneralHelp(Writer& w) {
  static const char* const kLines[] = {
      "Usage: kez [--seccomp=on|off] <applet> [args...]\n",
      "       kez help <applet>\n",
      "       (or symlink kez to an applet name)\n",
      "\nGlobal options:\n",
      "  --seccomp=on|off  enable or disable the seccomp filter (default: on)\n",
      "  --no-seccomp      alias for --seccomp=off\n",
      "\nApplets:\n",
  };
  for (const char* line : kLines) {
    if (Error e = w.write(line).flush()) return e;
  }
  // The help table is kept sorted by bytes.
  std::string names = "  ";
  bool first = true;
  for (const auto& e : appletHelp()) {
    if (!first) names.push_back(' ');
    names.append(e.name);
    first = false;
  }
  names.push_back('\n');
  return w.write(names).flush();
}

Error listApplets(Writer& w) {
  for (const auto& e : applets()) {
    std::string line = "  ";
    line.append(e.name);
    line.push_back('\n');
    if (Error err = w.write(line).flush()) return err;
  }
  return {};
}

static void usage() {
  Writer w(2, 0);
  (void)writeGeneralHelp(w);
}

[[gnu::hot]] int runApplet(std::string_view name, Applet handler, Args args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help") {
      Writer w(1, 0);
      if (Error e = writeAppletHelp(w, name)) return reportError(name, writeError(e));
      return 0;
    }
  }
  return handler(std::move(args));
}

int cmdHelp(Args args) {
  Writer out(1, 0);
  if (args.empty()) {
    if (Error e = writeGeneralHelp(out)) return reportError("help", writeError(e));
    return 0;
  }
  if (args.size() > 1) return reportError("help", quotedError("extra operand %s", args[1]));
  if (Error e = writeAppletHelp(out, args[0])) return reportError("help", e);
  return 0;
}

// The one applet a start with raised privileges may run: it needs them to
// read and replace the shadow file, and lets an ordinary user change only
// their own password, after giving the current one.
constexpr std::string_view kRaisedApplet = "passwd";

std::optional<std::string> raisedStartRefusal(std::string_view base, const Args& args) {
  if (base == kRaisedApplet) {
    if (!args.empty() && isGlobalOption(args[0])) return args[0];
    return std::nullopt;
  }
  if (findApplet(base) != nullptr || args.empty()) return std::string(base);
  if (args[0] != kRaisedApplet) return args[0];
  return std::nullopt;
}

// Nothing of the caller's choosing may run with privileges the caller lacks:
// no other applet (a shell or cat through a link would read any file), no
// help or list, and no global option (the filter stays on).
static int runRaisedStart(const std::string& base, Args args) {
  if (std::optional<std::string> word = raisedStartRefusal(base, args))
    return reportError(
        "kez", quotedError("only passwd may run set-user-ID or set-group-ID (refusing %s)", *word));
  if (base != kRaisedApplet) args.erase(args.begin());
  shedCallerLimits();
  if (HardeningFailure f = applyHardeningProfile(hardeningForApplet(kRaisedApplet, true))) {
    return hardeningFatal(f.measure, f.err);
  }
  return runApplet(kRaisedApplet, findApplet(kRaisedApplet), std::move(args));
}

// What runs at every start is marked hot and named in startup_order.txt:
// the linker then keeps it together with the C library's start and end in
// a few pages, so a short-lived applet takes fewer page faults.
[[gnu::hot]] int kezMain(int argc, char** argv) {
  // Decided before anything else reads the arguments or the environment.
  const bool raised = startedWithRaisedPrivileges();
  // Before anything opens a descriptor: one the caller closed would
  // otherwise be taken by the next open, and a message meant for it could
  // land in an output file (or, started with privileges, an account file).
  if (Error e = holdClosedStandardDescriptors()) return reportError("kez", e);
  catchBrokenPipe();
  // No argument vector at all counts as a program name that is no applet.
  std::string base = (argc > 0 && argv[0] != nullptr) ? baseName(argv[0]) : std::string(".");
  // A login program marks a login shell by a "-" before its name ("-sh"); the
  // shell it names must still be found.
  if (base.starts_with('-')) base.erase(0, 1);
  Args raw;
  raw.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) raw.emplace_back(argv[i]);
  if (raised) return runRaisedStart(base, std::move(raw));

  HardeningOptions opts = parseHardeningOptions(std::move(raw));
  if (opts.err) return reportError("kez", opts.err, 2);
  Args& args = opts.rest;

  // The hardening profile is chosen by name before the name is looked up, so
  // the general help, the list and unknown names run under the default one.
  Applet byLink = findApplet(base);
  const std::string& profileName = byLink != nullptr ? base : (!args.empty() ? args[0] : base);
  if (HardeningFailure f = applyHardeningProfile(hardeningForApplet(profileName, opts.seccomp))) {
    return hardeningFatal(f.measure, f.err);
  }

  if (byLink != nullptr) return runApplet(base, byLink, std::move(args));
  if (args.empty()) {
    usage();
    return 1;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "--list") {
    Writer out(1, 0);
    Error e = first == "--list" ? listApplets(out) : writeGeneralHelp(out);
    if (e) return reportError("kez", writeError(e));
    return 0;
  }
  if (Applet h = findApplet(first)) {
    std::string name = first;
    args.erase(args.begin());
    return runApplet(name, h, std::move(args));
  }
  Writer err(2, 0);
  err.write("kez: unknown applet " + quote(first) + "\n");
  usage();
  return 127;
}

}  // namespace kez
