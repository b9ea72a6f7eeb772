// The line difference behind diff.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace kez {

// Receives one output line: a mark (' ', '-', '+', or 0 for the hunk header)
// and the text without its newline.
using DiffEmit = std::function<void(char, std::string_view)>;

// One hunk covering every line of a and b: the header "@@ -1 +1 @@", then the
// lines of a longest common subsequence as context, lines only in b ("+")
// before lines only in a ("-") unless removing first keeps strictly more
// common lines. When a.size() * b.size() would exceed 4,000,000 all of a is
// removed and all of b added instead.
void lineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
              const DiffEmit& emit);

}  // namespace kez
