// The handlers and help texts of the archive and compressor applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdCpio(Args args);
int cmdGunzip(Args args);
int cmdGzip(Args args);
int cmdTar(Args args);

extern const char kCpioHelp[];
extern const char kGunzipHelp[];
extern const char kGzipHelp[];
extern const char kTarHelp[];

}  // namespace kez
