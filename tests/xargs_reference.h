// xargs' input words read one byte at a time, the plain way: the reference
// that the splitter, which skips plain runs and quoted parts in one step, is
// checked against by its tests and its fuzz target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kez::test {

// The items of text; false on a quote without its partner.
inline bool plainXargsSplit(std::string_view text, std::vector<std::string>* items) {
  std::string item;
  bool pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (pending) items->push_back(item);
      item.clear();
      pending = false;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) item.push_back(text[j++]);
      if (j == text.size()) return false;
      pending = true;
      i = j;
    } else if (c == '\\' && i + 1 < text.size()) {
      item.push_back(text[++i]);
      pending = true;
    } else {
      item.push_back(c);
      pending = true;
    }
  }
  if (pending) items->push_back(item);
  return true;
}

}  // namespace kez::test
