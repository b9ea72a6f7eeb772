// The applet type: a handler gets the arguments after the applet name and
// returns the exit status (-1 leaves the process as 255).
#pragma once

#include <string>
#include <vector>

namespace kez {

using Args = std::vector<std::string>;
using Applet = int (*)(Args);

}  // namespace kez
