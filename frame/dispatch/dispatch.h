// The program entry: picks the applet from the program name or the first
// argument, takes the global options off, and runs the applet or answers the
// general help and list requests.
#pragma once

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
