// The handlers and help texts of the program frame's own applets (help, man, completion), one pair
// per applet. Each applet file includes this header, so the compiler compares every definition with
// the declaration the applet table uses.
#pragma once

#include "frame/applet.h"

namespace kez {

int cmdCompletion(Args args);
int cmdHelp(Args args);

extern const char kCompletionHelp[];
extern const char kHelpHelp[];
extern const char kManHelp[];

}  // namespace kez
