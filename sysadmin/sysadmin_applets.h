// The handlers and help texts of the system administration applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdInit(Args args);

extern const char kInitHelp[];

}  // namespace kez
