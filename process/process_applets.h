// The handlers and help texts of the process, terminal and command-running
// applets, one pair per applet. Each applet file includes this header, so the
// compiler compares every definition with the declaration the applet table
// uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdEnv(Args args);
int cmdNano(Args args);
int cmdPs(Args args);
int cmdSh(Args args);
int cmdWhich(Args args);
int cmdXargs(Args args);

extern const char kEnvHelp[];
extern const char kNanoHelp[];
extern const char kPsHelp[];
extern const char kShHelp[];
extern const char kWhichHelp[];
extern const char kXargsHelp[];

}  // namespace kez
