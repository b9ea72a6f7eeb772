// The handlers and help texts of the system administration applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdAdduser(Args args);
int cmdGroupadd(Args args);
int cmdPasswd(Args args);
int cmdUseradd(Args args);

extern const char kAdduserHelp[];
extern const char kGroupaddHelp[];
extern const char kPasswdHelp[];
extern const char kUseraddHelp[];

}  // namespace kez
