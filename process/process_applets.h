// The handlers and help texts of the process, terminal and command-running
// applets, one pair per applet. Each applet file includes this header, so the
// compiler compares every definition with the declaration the applet table
// uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdEnv(Args args);
int cmdFree(Args args);
int cmdKill(Args args);
int cmdNano(Args args);
int cmdNcdu(Args args);
int cmdPgrep(Args args);
int cmdPidof(Args args);
int cmdPkill(Args args);
int cmdPs(Args args);
int cmdSh(Args args);
int cmdTimeout(Args args);
int cmdTop(Args args);
int cmdWatch(Args args);
int cmdWhich(Args args);
int cmdXargs(Args args);

extern const char kEnvHelp[];
extern const char kFreeHelp[];
extern const char kKillHelp[];
extern const char kNanoHelp[];
extern const char kNcduHelp[];
extern const char kPgrepHelp[];
extern const char kPidofHelp[];
extern const char kPkillHelp[];
extern const char kPsHelp[];
extern const char kShHelp[];
extern const char kTimeoutHelp[];
extern const char kTopHelp[];
extern const char kWatchHelp[];
extern const char kWhichHelp[];
extern const char kXargsHelp[];

}  // namespace kez
