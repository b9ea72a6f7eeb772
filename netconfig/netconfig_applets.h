// The handlers and help texts of the network configuration applets, one pair
// per applet. Each applet file includes this header, so the compiler compares
// every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdIP(Args args);
int cmdIptables(Args args);
int cmdUdhcpc(Args args);

extern const char kIpHelp[];
extern const char kIptablesHelp[];
extern const char kUdhcpcHelp[];

}  // namespace kez
