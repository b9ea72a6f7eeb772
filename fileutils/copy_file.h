// Copying the bytes of one open file into another, for cp and mv, and how
// their copies are created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fileutils/stream_copy.h"
#include "frame/error.h"

namespace kez {

// Copies data from one descriptor to another until the end of the input,
// each from its current offset, inside the kernel where it can
// (`streamCopy`). The fallback buffer is allocated on first use and kept for
// later copies, so that a tree of small files does not pay for it per file.
class DataCopier {
 public:
  static constexpr size_t kBlockSize = kStreamCopyBlock;

  // The names are used in errors; the result tells the bytes written, also
  // on failure, and whether a failure concerns the output.
  CopyResult copy(int in, int out, std::string_view inName, std::string_view outName) {
    return streamCopy(in, out, inName, outName, &buf_);
  }

 private:
  std::unique_ptr<char[]> buf_;
};

// A file copied into a directory the copy itself made is created at once,
// the checks of an existing name skipped unless it exists after all. This
// makes every copy, from the next run of cp or mv on, take the plain path
// for each file (look, then open); for tests that hold the two against each
// other.
void forceCopyFreshPlain(bool plain);

}  // namespace kez
