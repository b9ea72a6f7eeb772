// The ten-character mode text of long listings ("drwxr-xr-x").
#pragma once

#include <sys/types.h>

#include <string>

namespace kez {

// Type letter (d l p s c b -) followed by the nine permission letters; the
// set-user-ID, set-group-ID and sticky bits show in the execute places as
// s/S, s/S and t/T (lower case over a set execute bit, upper case over none).
std::string modeString(mode_t mode);

}  // namespace kez
