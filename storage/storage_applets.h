// The handlers and help texts of the storage applets, one pair per applet.
// Each applet file includes this header, so the compiler compares every
// definition with the declaration the applet table uses.
#pragma once

#include <string_view>

#include "frame/applet.h"

namespace kez {

struct ExtProfile;

int cmdMkfsExt2(Args args);
int cmdMkfsExt3(Args args);
int cmdMkfsExt4(Args args);
// The ext formatter behind the three applets (and mkfs): formats the target
// of args with profile, printing every failure under the applet's name.
int mkfsExt(std::string_view applet, const Args& args, const ExtProfile& profile);

int cmdFsck(Args args);
int cmdFsckExt2(Args args);
int cmdFsckExt3(Args args);
int cmdFsckExt4(Args args);
// The checker behind the applets: checks the devices of args, wanting the
// kind wanted ("" for any); 0, 4 when a device failed, 8 on a usage error.
int fsckExt(std::string_view applet, const Args& args, std::string_view wanted);

int cmdMkfsXfs(Args args);
int cmdMkfsBtrfs(Args args);
int cmdMkfs(Args args);

int cmdMkswap(Args args);
int cmdSwapon(Args args);
int cmdSwapoff(Args args);

int cmdBlockdev(Args args);
int cmdBlkid(Args args);
int cmdFile(Args args);
int cmdLsblk(Args args);
int cmdLosetup(Args args);
int cmdFdisk(Args args);
int cmdSfdisk(Args args);

extern const char kMkfsExt2Help[];
extern const char kMkfsExt3Help[];
extern const char kMkfsExt4Help[];
extern const char kFsckHelp[];
extern const char kFsckExt2Help[];
extern const char kFsckExt3Help[];
extern const char kFsckExt4Help[];
extern const char kMkfsXfsHelp[];
extern const char kMkfsBtrfsHelp[];
extern const char kMkfsHelp[];
extern const char kMkswapHelp[];
extern const char kSwaponHelp[];
extern const char kSwapoffHelp[];
extern const char kBlockdevHelp[];
extern const char kBlkidHelp[];
extern const char kFileHelp[];
extern const char kLsblkHelp[];
extern const char kLosetupHelp[];
extern const char kFdiskHelp[];
extern const char kSfdiskHelp[];

}  // namespace kez
