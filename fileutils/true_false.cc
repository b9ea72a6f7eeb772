/*
 * Neither command reads its arguments, so once called, true gives 0 and false gives 1 whatever
 * operands or options follow.
 */
#include "frame/applet.h"

#include "fileutils/fileutils_applets.h"

namespace kez {

extern const char kTrueHelp[] =
    "Usage: true\nReturn a successful status.\n\nOptions:\n  --help    show this help";
extern const char kFalseHelp[] =
    "Usage: false\nReturn an unsuccessful status.\n\nOptions:\n  --help    show this help";

int cmdTrue(Args) { return 0; }
int cmdFalse(Args) { return 1; }

}  // namespace kez
