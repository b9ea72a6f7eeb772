// Opening and reading whole files, the small way most applets need it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

// open(2) with O_CLOEXEC added, retried while a signal interrupts it. The
// error is Error::fromErrno("open", path): "open PATH: no such file or
// directory".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Why openRegularFile gave no descriptor.
enum class RegularFileFailure {
  kNone,        // it gave one
  kNotRegular,  // something other than a regular file stands at the path
  kOpen,        // the open itself failed; code() is the system's number
  kStatus,      // the open descriptor's status or flags could not be had or set
};

// openRegularFile's result: a Result<UniqueFd> (callers may keep it as one)
// that also says which step failed, so that a caller tells "not a regular
// file" from an open error without reading the message.
struct [[nodiscard]] RegularFileResult : Result<UniqueFd> {
  RegularFileFailure failure = RegularFileFailure::kNone;

  RegularFileResult(UniqueFd fd) : Result<UniqueFd>(std::move(fd)) {}  // NOLINT: converting
  RegularFileResult(RegularFileFailure why, Error e)
      : Result<UniqueFd>(std::move(e)), failure(why) {}
};

// Whether openRegularFile follows a last symbolic link, and what it opens
// the file for: the only choices a caller has, the open's other flags are
// the opener's own (a file is never made nor cut by it).
enum class LastLink {
  kFollow,
  kRefuse,  // the open fails as O_NOFOLLOW makes it ("too many levels of ...")
};
enum class OpenFor {
  kReading,
  kWriting,  // write-only, into the file that is there
};

// The one opener of a file that must be a regular one. Opens path read-only
// or, as purpose says, write-only (following a last symbolic link or not, as
// last says) without ever
// waiting or acting on what is no regular file: the path is looked at
// first (without following a last symbolic link under kRefuse, whose open
// then fails as it would), and
// a directory, named pipe, device or socket seen there is refused unopened,
// since opening a device can itself act (a tape rewinds, a line hangs up).
// Then the open does not wait for a named pipe's writer nor a device's
// carrier and never makes a terminal the controlling one, the type is
// judged again on the open descriptor (the name may have changed since the
// look), and the descriptor is kept, now blocking, only for a regular file.
// Failures, by failure kind:
//   kNotRegular  the plain text "not a regular file" (code() 0), also for
//                a socket, which cannot be opened at all;
//   kOpen        as for openFile ("open PATH: ...");
//   kStatus      Error::fromErrno("stat", path) or ("fcntl", path).
// info, when given, gets the status record of the file opened.
RegularFileResult openRegularFile(const std::string& path, LastLink last = LastLink::kFollow,
                                  struct stat* info = nullptr, OpenFor purpose = OpenFor::kReading);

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
