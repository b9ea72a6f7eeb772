// Facts about the terminal behind a descriptor.
#pragma once

#include "frame/error.h"

namespace kez {

// The terminal's column count (TIOCGWINSZ); an error also means the
// descriptor is no terminal.
Result<int> unixWinsize(int fd);

}  // namespace kez
