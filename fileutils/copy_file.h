// Copying the bytes of one open file into another, for cp and mv.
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

}  // namespace kez
