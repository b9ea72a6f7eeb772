// wc's counting, split out so the block-boundary handling can be tested with
// readers that hand out odd-sized pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"

namespace kez {

// Which counts are printed, always in this order.
struct WcSel {
  bool lines = false, words = false, bytes = false, chars = false;
  int count() const { return lines + words + bytes + chars; }
};

struct WcCount {
  int64_t lines = 0, words = 0, bytes = 0, chars = 0;
  void add(const WcCount& o) {
    lines += o.lines;
    words += o.words;
    bytes += o.bytes;
    chars += o.chars;
  }
};

// Counts one input through a 64 KiB buffer. Words and characters need the
// UTF-8 decoding; when decode is false only lines and bytes are counted,
// which needs no decoding at all. On a read error the counts so far come
// back with the error.
Result<WcCount> countWc(Reader& in, bool decode = true);

// The column width for a run over these operands ("-" is standard input).
int wcWidth(const std::vector<std::string>& operands, int selected);

void writeWcLine(Writer& out, const WcCount& c, const WcSel& sel, const std::string* name,
                 int width);

}  // namespace kez
