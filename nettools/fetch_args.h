// Pieces of the curl and wget command lines that both use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nettools/http_client.h"

namespace kez {

// The text before the first ":" and the text after it; without ":" the
// whole text is the user and the password is empty.
std::pair<std::string, std::string> splitCredentials(std::string_view text);

// Adds "Name: value" to headers: cut at the first ":", a line without one
// ignored, name and value trimmed, the name in canonical form unless it
// holds a byte header names do not allow; values of one name keep their
// order.
void addHeaderLine(HttpHeaders& headers, std::string_view line);

// Seconds as a decimal floating-point number, to whole nanoseconds; zero,
// negative and too large values mean no limit (0). Nothing when the text is
// not a number.
std::optional<std::chrono::nanoseconds> parseTimeLimit(std::string_view text);

}  // namespace kez
