// xargs' input items read one byte at a time, the plain way: the reference
// that the splitter, which skips plain runs and quoted parts in one step and
// takes its input in blocks, is checked against by its tests and its fuzz
// target.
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

// The pieces of text between bytes equal to end, empty ones dropped; with
// trim each is first trimmed of blanks and tabs at both ends (xargs' -I
// lines; without trim and end zero, its -0 items).
inline void plainXargsPieces(std::string_view text, char end, bool trim,
                             std::vector<std::string>* items) {
  std::string piece;
  auto flush = [&] {
    if (trim) {
      size_t b = piece.find_first_not_of(" \t");
      piece = b == std::string::npos ? "" : piece.substr(b, piece.find_last_not_of(" \t") - b + 1);
    }
    if (!piece.empty()) items->push_back(piece);
    piece.clear();
  };
  for (char c : text) {
    if (c == end) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
}

}  // namespace kez::test
