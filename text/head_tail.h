// head and tail: the first or last part of inputs, by lines or bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"

namespace kez {

// Copies the first count lines (each with its newline; a last line without
// one stays without) or the first count bytes. Reads in blocks of
// blockSize. The error is a read error or the writer's sticky error.
Error emitFirstLines(Writer& out, Reader& in, int64_t count, size_t blockSize = 4096);
Error emitFirstBytes(Writer& out, Reader& in, int64_t count, size_t blockSize = 4096);

// tail's two modes. With fromStart, output starts at line (byte) number
// count, counting from 1 (0 and 1 both mean everything); otherwise it is
// the last count lines (bytes). A descriptor of a large regular file (fd >= 0)
// lets them seek instead of reading all of it; the input is then left at its
// end, as after reading. On a read error nothing is written in the last-part
// modes.
Error emitLastLines(Writer& out, Reader& in, int64_t count, bool fromStart, int fd = -1);
Error emitLastBytes(Writer& out, Reader& in, int64_t count, bool fromStart, int fd = -1);

// Reads in on and on, writing and flushing what arrives and sleeping 200 ms
// at the end of the input; returns only with a read, write or flush error.
Error followFile(Writer& out, Reader& in);

// tail's count: blanks around it are ignored, a leading "+" counts from the
// start, one leading "-" means nothing; the rest goes to parseCount.
struct TailCount {
  int64_t count = 0;
  bool fromStart = false;
};
Result<TailCount> parseTailCount(std::string_view text);

}  // namespace kez
