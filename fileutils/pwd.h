#pragma once

#include <string>

namespace kez {

// True when path and "." both stat (links followed) to the same device and
// inode; any stat failure gives false.
bool isSameDir(const std::string& path);

}  // namespace kez
