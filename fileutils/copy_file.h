// Copying the bytes of one open file into another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/error.h"

namespace kez {

// Copies data from one descriptor to another until the end of the input,
// each from its current offset. Between regular files the kernel copies the
// data itself (copy_file_range); where it cannot (another filesystem, a
// pipe, a device, a file that reports no size such as those under /proc),
// the bytes go through one buffer of kBlockSize, allocated on first use and
// kept for later copies, so that a tree of small files does not pay for it
// per file.
class DataCopier {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;

  // inRegular tells that in is a regular file, which allows the in-kernel
  // copy. The names are used in errors. *copied, when given, receives the
  // number of bytes written, also on failure.
  Error copy(int in, int out, bool inRegular, const std::string& inName,
             const std::string& outName, uint64_t* copied = nullptr);

 private:
  Error copyBlocks(int in, int out, const std::string& inName, const std::string& outName,
                   uint64_t* copied);
  std::unique_ptr<char[]> buf_;
};

}  // namespace kez
