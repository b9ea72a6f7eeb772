// Files created under a name nobody can predict, for replacing a file by
// one rename.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// A file made exclusively (O_EXCL, mode 0600 before the umask) in dir, named
// prefix followed by a random decimal number; another name is tried while
// one exists. The caller owns the descriptor and removes the file when it
// does not rename it.
struct UniqueFile {
  int fd = -1;
  std::string path;
};
Result<UniqueFile> createUniqueFile(std::string_view dir, std::string_view prefix);

}  // namespace kez
