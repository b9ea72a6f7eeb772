// cut: selected characters or delimited fields of each input line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

// A 1-based inclusive range; hi 0 runs to the end of the line.
struct CutRange {
  int64_t lo = 0;
  int64_t hi = 0;
};

Result<std::vector<CutRange>> parseRanges(std::string_view list);

// Whether position p is selected by some range.
bool inRanges(const std::vector<CutRange>& ranges, int64_t p);

// The ranges sorted and merged into disjoint ranges, so that one walk along a
// line can test positions in order; hi 0 becomes INT64_MAX.
std::vector<CutRange> mergeRanges(std::vector<CutRange> ranges);

// Appends the selected code points of line (invalid bytes as U+FFFD) to out;
// merged comes from mergeRanges.
void cutChars(std::string_view line, const std::vector<CutRange>& merged, std::string* out);

// Appends the selected fields joined by outDelim to out; returns false when
// the line has no delimiter and suppress is set (nothing appended). A line
// without the delimiter is otherwise appended whole.
bool cutFields(std::string_view line, std::string_view delim, std::string_view outDelim,
               const std::vector<CutRange>& merged, bool suppress, std::string* out);

int cmdCut(std::vector<std::string> args);

}  // namespace kez
