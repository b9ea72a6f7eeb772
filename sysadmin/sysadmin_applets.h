// The handlers and help texts of the system administration applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdAdduser(Args args);
int cmdChroot(Args args);
int cmdDmesg(Args args);
int cmdGroupadd(Args args);
int cmdHalt(Args args);
int cmdHostname(Args args);
int cmdId(Args args);
int cmdInit(Args args);
int cmdInsmod(Args args);
int cmdLogin(Args args);
int cmdLsmod(Args args);
int cmdMknod(Args args);
int cmdModprobe(Args args);
int cmdMount(Args args);
int cmdPasswd(Args args);
int cmdPoweroff(Args args);
int cmdReboot(Args args);
int cmdRmmod(Args args);
int cmdSync(Args args);
int cmdSwitchRoot(Args args);
int cmdSysctl(Args args);
int cmdTty(Args args);
int cmdUmount(Args args);
int cmdUname(Args args);
int cmdUptime(Args args);
int cmdUseradd(Args args);
int cmdWhoami(Args args);

extern const char kAdduserHelp[];
extern const char kChrootHelp[];
extern const char kDmesgHelp[];
extern const char kGroupaddHelp[];
extern const char kHaltHelp[];
extern const char kHostnameHelp[];
extern const char kIdHelp[];
extern const char kInitHelp[];
extern const char kInsmodHelp[];
extern const char kLoginHelp[];
extern const char kLsmodHelp[];
extern const char kMknodHelp[];
extern const char kModprobeHelp[];
extern const char kMountHelp[];
extern const char kPasswdHelp[];
extern const char kPoweroffHelp[];
extern const char kRebootHelp[];
extern const char kRmmodHelp[];
extern const char kSyncHelp[];
extern const char kSwitchRootHelp[];
extern const char kSysctlHelp[];
extern const char kTtyHelp[];
extern const char kUmountHelp[];
extern const char kUnameHelp[];
extern const char kUptimeHelp[];
extern const char kUseraddHelp[];
extern const char kWhoamiHelp[];

}  // namespace kez
