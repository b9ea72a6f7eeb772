// Creating a directory with all its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "frame/error.h"

namespace kez {

// Creates path and every missing directory above it, each with mode as its
// creation mode. Existing directories are fine; an existing non-directory on
// the way fails with ENOTDIR.
Error makeAll(const std::string& path, mode_t mode);

}  // namespace kez
