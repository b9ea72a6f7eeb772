// Copying everything from one open descriptor to another, inside the kernel
// where it can (copy_file_range between regular files, sendfile from a regular
// file, splice out of a pipe) and through a large buffer otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "frame/error.h"

namespace kez {

struct CopyResult {
  uint64_t bytes = 0;        // bytes that reached the output
  Error err;                 // empty when the input was copied to its end
  bool writeFailed = false;  // err concerns the output rather than the input
};

// Copies from the current offset of inFd to its end onto the current offset
// of outFd; both offsets move as with read and write. The end is where a
// read returns nothing: when the kernel's copy stops, one read confirms it,
// so a file that grows meanwhile, or whose file system serves short reads,
// is copied whole. Errors name inName
// ("read NAME: ...") or outName ("write NAME: ..."; an empty outName gives the
// standard name of descriptors 0 to 2). A broken pipe on descriptor 1 or 2
// ends the process by SIGPIPE, as writeAll does. scratch, when given, holds
// the buffer of the fallback across calls (a tree of small files then
// allocates it once).
CopyResult streamCopy(int inFd, int outFd, std::string_view inName, std::string_view outName,
                      std::unique_ptr<char[]>* scratch = nullptr);

// The block size of the buffered fallback.
inline constexpr size_t kStreamCopyBlock = 128 * 1024;

// Copies a regular file onto a regular file as streamCopy does, but only its
// data: a hole (a range the file system holds no data for) is passed over on
// both sides, so the copy has the same holes, and a hole at the end becomes
// the output's size. bytes counts the holes as copied, so it stands for the
// whole input as streamCopy's count does. A file without holes, one on a
// file system that cannot say where its data lies, and any other kind of
// descriptor go to streamCopy.
CopyResult copyKeepingHoles(int inFd, int outFd, std::string_view inName, std::string_view outName,
                            std::unique_ptr<char[]>* scratch = nullptr);

// Makes every later copyKeepingHoles copy the whole file as streamCopy
// does, holes written as zeros; for tests that hold the two paths against
// each other.
void forceCopyWholeFile(bool whole);

// Makes every later streamCopy use the buffered loop alone, never the
// kernel's copy calls; for tests that hold the two paths against each other.
void forceStreamCopyPlain(bool plain);

}  // namespace kez
