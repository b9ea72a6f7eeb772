// The handlers and help texts of the system administration applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdAdduser(Args args);
int cmdGroupadd(Args args);
int cmdHalt(Args args);
int cmdInit(Args args);
int cmdLogin(Args args);
int cmdPasswd(Args args);
int cmdPoweroff(Args args);
int cmdReboot(Args args);
int cmdUseradd(Args args);

extern const char kAdduserHelp[];
extern const char kGroupaddHelp[];
extern const char kHaltHelp[];
extern const char kInitHelp[];
extern const char kLoginHelp[];
extern const char kPasswdHelp[];
extern const char kPoweroffHelp[];
extern const char kRebootHelp[];
extern const char kUseraddHelp[];

}  // namespace kez
