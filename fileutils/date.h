// date's own strftime-like formatter.
#pragma once

#include <time.h>

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// Formats the instant t, in UTC or in the local zone (from TZ), by format
// (without its leading "+"). Names are English whatever the locale. An
// unknown directive or a "%" at the end is an error.
Result<std::string> formatDate(const struct timespec& t, bool utc, std::string_view format);

}  // namespace kez
