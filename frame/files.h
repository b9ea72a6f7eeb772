// Opening and reading whole files, the small way most applets need it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

// open(2) with O_CLOEXEC added, retried while a signal interrupts it. The
// error is Error::fromErrno("open", path): "open PATH: no such file or
// directory".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens path read-only (flags may add O_NOFOLLOW) for a file that must be a
// regular one, without ever waiting: the open does not wait for a named
// pipe's writer nor a device's carrier, and never makes a terminal the
// controlling one; then the type is judged on the open descriptor, and the
// descriptor is kept, now blocking, only for a regular file. Anything else (a
// pipe, a directory, a device, a socket) is the plain text "not a regular
// file" (code() 0). Other errors: open as for openFile, a failed status query
// Error::fromErrno("stat", path). info, when given, gets the status record.
Result<UniqueFd> openRegularFile(const std::string& path, int flags = 0,
                                 struct stat* info = nullptr);

// Closes fd and says why it failed: Error::fromErrno("close", path). For
// files written to, where a failed close can be the first sign that the data
// never arrived.
Error closeFile(UniqueFd& fd, const std::string& path);

// What a whole-file reader does with a file longer than its limit.
enum class Oversize {
  kRefuse,    // the error "file is too large" (it names no file: callers wrap it)
  kTruncate,  // the first limit bytes, and no error
};

// The whole of a file of at most limit bytes. Reads are retried after EINTR
// and run to end of file, so /proc and /sys files (which report size 0) read
// whole. Errors: open as for openFile, then Error::fromErrno("read", path);
// a file longer than limit is refused with the plain text "file is too
// large" (code() 0, so it tells from a system error), or cut at limit when
// the caller asks for kTruncate.
Result<std::string> readSmallFile(const std::string& path, size_t limit,
                                  Oversize oversize = Oversize::kRefuse);

// readSmallFile of a file that must be a regular one (openRegularFile).
Result<std::string> readRegularFile(const std::string& path, size_t limit,
                                    Oversize oversize = Oversize::kRefuse);

// The same from a descriptor the caller opened (say with O_NONBLOCK, or
// relative to a directory), read from its current offset; path only names
// it in errors. The descriptor stays open.
Result<std::string> readSmallFd(int fd, const std::string& path, size_t limit,
                                Oversize oversize = Oversize::kRefuse);

}  // namespace kez
