// The handlers and help texts of the network client and report applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdCurl(Args args);
int cmdDig(Args args);
int cmdIftop(Args args);
int cmdLsof(Args args);
int cmdMtr(Args args);
int cmdNc(Args args);
int cmdNetstat(Args args);
int cmdNslookup(Args args);
int cmdPing(Args args);
int cmdSs(Args args);
int cmdTraceroute(Args args);
int cmdWget(Args args);

extern const char kCurlHelp[];
extern const char kDigHelp[];
extern const char kIftopHelp[];
extern const char kLsofHelp[];
extern const char kMtrHelp[];
extern const char kNcHelp[];
extern const char kNetstatHelp[];
extern const char kNslookupHelp[];
extern const char kPingHelp[];
extern const char kSsHelp[];
extern const char kTracerouteHelp[];
extern const char kWgetHelp[];

}  // namespace kez
