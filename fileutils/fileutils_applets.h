// The handlers and help texts of the core file utilities, one pair per applet.
// Each applet file includes this header, so the compiler compares every
// definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdBasename(Args args);
int cmdCat(Args args);
int cmdChgrp(Args args);
int cmdChmod(Args args);
int cmdChown(Args args);
int cmdCp(Args args);
int cmdDate(Args args);
int cmdDd(Args args);
int cmdDf(Args args);
int cmdDirname(Args args);
int cmdDu(Args args);
int cmdFalse(Args args);
int cmdFind(Args args);
int cmdLn(Args args);
int cmdLs(Args args);
int cmdMkdir(Args args);
int cmdMktemp(Args args);
int cmdMv(Args args);
int cmdPwd(Args args);
int cmdReadlink(Args args);
int cmdRealpath(Args args);
int cmdRm(Args args);
int cmdRmdir(Args args);
int cmdSleep(Args args);
int cmdStat(Args args);
int cmdTee(Args args);
int cmdTouch(Args args);
int cmdTree(Args args);
int cmdTrue(Args args);

extern const char kBasenameHelp[];
extern const char kCatHelp[];
extern const char kChgrpHelp[];
extern const char kChmodHelp[];
extern const char kChownHelp[];
extern const char kCpHelp[];
extern const char kDateHelp[];
extern const char kDdHelp[];
extern const char kDfHelp[];
extern const char kDirnameHelp[];
extern const char kDuHelp[];
extern const char kFalseHelp[];
extern const char kFindHelp[];
extern const char kLnHelp[];
extern const char kLsHelp[];
extern const char kMkdirHelp[];
extern const char kMktempHelp[];
extern const char kMvHelp[];
extern const char kPwdHelp[];
extern const char kReadlinkHelp[];
extern const char kRealpathHelp[];
extern const char kRmHelp[];
extern const char kRmdirHelp[];
extern const char kSleepHelp[];
extern const char kStatHelp[];
extern const char kTeeHelp[];
extern const char kTouchHelp[];
extern const char kTreeHelp[];
extern const char kTrueHelp[];

}  // namespace kez
