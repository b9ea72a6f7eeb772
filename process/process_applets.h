// The handlers and help texts of the process, terminal and command-running
// applets, one pair per applet. Each applet file includes this header, so the
// compiler compares every definition with the declaration the applet table
// uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdNano(Args args);
int cmdPs(Args args);
int cmdSh(Args args);

extern const char kNanoHelp[];
extern const char kPsHelp[];
extern const char kShHelp[];

}  // namespace kez
