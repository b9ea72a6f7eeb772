// The handlers and help texts of the network client and report applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdNetstat(Args args);
int cmdSs(Args args);

extern const char kNetstatHelp[];
extern const char kSsHelp[];

}  // namespace kez
