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

}  // namespace kez
