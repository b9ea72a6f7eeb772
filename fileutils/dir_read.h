// Directory reading with the entry types the directory itself reports.
#pragma once

#include <string>
#include <vector>

#include "frame/error.h"

namespace kez {

struct DirEntryInfo {
  std::string name;
  unsigned char type;  // DT_* of the directory read; DT_UNKNOWN when the filesystem gives none
};

// The entries of an open directory except "." and "..", sorted by name in
// byte order. The descriptor stays open and usable; path is for errors.
Result<std::vector<DirEntryInfo>> readDirEntriesAt(int dirfd, const std::string& path);

}  // namespace kez
