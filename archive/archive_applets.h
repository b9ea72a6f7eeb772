// The handlers and help texts of the archive and compressor applets, one
// pair per applet. Each applet file includes this header, so the compiler
// compares every definition with the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdBunzip2(Args args);
int cmdBzip2(Args args);
int cmdCpio(Args args);
int cmdGunzip(Args args);
int cmdGzip(Args args);
int cmdTar(Args args);
int cmdUnxz(Args args);
int cmdUnzip(Args args);
int cmdUnzstd(Args args);
int cmdXz(Args args);
int cmdZip(Args args);
int cmdZstd(Args args);

extern const char kBunzip2Help[];
extern const char kBzip2Help[];
extern const char kCpioHelp[];
extern const char kGunzipHelp[];
extern const char kGzipHelp[];
extern const char kTarHelp[];
extern const char kUnxzHelp[];
extern const char kUnzipHelp[];
extern const char kUnzstdHelp[];
extern const char kXzHelp[];
extern const char kZipHelp[];
extern const char kZstdHelp[];

}  // namespace kez
