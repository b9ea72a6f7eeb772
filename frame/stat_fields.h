// What the fields of a stat result mean.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstdint>
#include <ctime>

namespace kez {

// Permission, set-user-ID, set-group-ID and sticky bits of an octal mode.
mode_t fileModeFromOctal(uint32_t n);

// A file's access time.
struct timespec atimeOf(const struct stat& st);

// Whether two stat results are of one file: the same inode on the same
// device, whatever names led to them.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kez
