// The program entry: picks the applet from the program name or the first
// argument, takes the global options off, and runs the applet or answers the
// general help and list requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "frame/output.h"

namespace kez {

struct HardeningOptions {
  Args rest;            // the arguments after the global options
  bool seccomp = true;  // the filter's switch
  Error err;            // "invalid seccomp mode ..."
};

// Takes --seccomp, --seccomp=on|enabled, --no-seccomp, --seccomp=off|disabled
// off the front of args; the last one wins.
HardeningOptions parseHardeningOptions(Args args);

// Whether parseHardeningOptions would take arg off the front of the
// arguments, or refuse it there ("--seccomp=" and any mode).
bool isGlobalOption(std::string_view arg);

// A start with raised privileges (set-user-ID, set-group-ID, file
// capabilities) runs passwd alone: by a program name of passwd, or as
// "kez passwd", with no global option before it. base is the program's base
// name, args the arguments after the program name. The word the start is
// refused for: another applet's name, a global option, a help or list
// request, or base when no argument names an applet; nullopt for passwd.
std::optional<std::string> raisedStartRefusal(std::string_view base, const Args& args);

// Answers "--help" (before any "--") with the applet's help; otherwise runs it.
int runApplet(std::string_view name, Applet handler, Args args);

// The applet's help text and a newline in one write; "unknown applet %q"
// when the name has no help.
Error writeAppletHelp(Writer& w, std::string_view name);
Error writeGeneralHelp(Writer& w);
Error listApplets(Writer& w);

// The whole dispatch; returns the process exit status.
int kezMain(int argc, char** argv);

}  // namespace kez
