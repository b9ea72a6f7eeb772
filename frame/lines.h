// Walking the lines of a text held in memory.
#pragma once

#include <string_view>
#include <type_traits>

namespace kez {

// Calls f(line) for each line of text, in order, each without its '\n'. The
// last line counts even without a '\n' after it; a final '\n' starts no
// further (empty) line, and an empty text has none. Empty lines in between
// are passed on, and nothing else is removed: a reader of files that may
// come with "\r\n" strips the '\r' itself. When f returns bool, false stops
// the walk and forEachLine returns false; otherwise it returns true.
template <class F>
bool forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (!f(line)) return false;
    } else {
      f(line);
    }
  }
  return true;
}

}  // namespace kez
