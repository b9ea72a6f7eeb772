// The handlers and help texts of the network client applets, one pair per
// applet. Each applet file includes this header, so the compiler compares
// every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdDig(Args args);
int cmdNslookup(Args args);
int cmdTraceroute(Args args);

extern const char kDigHelp[];
extern const char kNslookupHelp[];
extern const char kTracerouteHelp[];

}  // namespace kez
