#include "nettools/fetch_args.h"

#include <charconv>
#include <cmath>

namespace kez {

std::pair<std::string, std::string> splitCredentials(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

void addHeaderLine(HttpHeaders& headers, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  std::string key = isHeaderToken(name) ? canonicalHeaderName(name) : std::string(name);
  headers[key].emplace_back(value);
}

std::optional<std::chrono::nanoseconds> parseTimeLimit(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Out of range for a double is too large (or too small) either way.
  if (ec == std::errc::result_out_of_range) return std::chrono::nanoseconds(0);
  double ns = seconds * 1e9;
  if (!(ns >= 1) || ns >= 9223372036854775807.0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace kez
