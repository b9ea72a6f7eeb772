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

extern const char kMkfsExt2Help[];
extern const char kMkfsExt3Help[];
extern const char kMkfsExt4Help[];

}  // namespace kez
