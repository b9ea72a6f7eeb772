// The handlers and help texts of the system administration applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdHalt(Args args);
int cmdInit(Args args);
int cmdPoweroff(Args args);
int cmdReboot(Args args);

extern const char kHaltHelp[];
extern const char kInitHelp[];
extern const char kPoweroffHelp[];
extern const char kRebootHelp[];

}  // namespace kez
