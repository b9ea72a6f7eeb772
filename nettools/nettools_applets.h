// The handlers and help texts of the network client applets, one pair per
// applet. Each applet file includes this header, so the compiler compares
// every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdCurl(Args args);
int cmdNc(Args args);
int cmdWget(Args args);

extern const char kCurlHelp[];
extern const char kNcHelp[];
extern const char kWgetHelp[];

}  // namespace kez
