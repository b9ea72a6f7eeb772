// The one way a file is made that is renamed over its target when complete
// (archive extraction, the compressors, resolv.conf): a name nobody can
// guess, created exclusively beside the target.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

struct TempFile {
  UniqueFd fd;       // open for reading and writing
  std::string name;  // the name in its directory
  std::string path;  // the directory's path joined with the name, for messages
};

// Creates a new regular file in the directory dirfd (dirPath names it in
// messages) called prefix followed by 10 random decimal digits: O_EXCL and
// O_NOFOLLOW, so neither an existing file nor a planted link is ever opened,
// with mode 0600 before the umask. A name that is taken is drawn again, up
// to 100 names; any other failure is returned at once ("open PATH: ...").
Result<TempFile> createTempFile(int dirfd, std::string_view dirPath, std::string_view prefix);

// Opens a new file that has no name yet in the directory dirfd (O_TMPFILE),
// for reading and writing, with mode before the umask: it appears complete
// when linkUnnamedFile names it, and vanishes without a trace if it never
// is. -1 and errno when the kernel or the file system cannot make one.
int openUnnamedFile(int dirfd, mode_t mode);

// Gives the file fd from openUnnamedFile the name name in dirfd; an existing
// name is never replaced (EEXIST). 0, or -1 and errno.
int linkUnnamedFile(int fd, int dirfd, const char* name);

// Gives the file fd from openUnnamedFile a name drawn as createTempFile draws
// them (a name that is taken is drawn again). The result's fd stays empty;
// any other failure is returned at once ("link PATH: ...").
Result<TempFile> linkTempName(int fd, int dirfd, std::string_view dirPath, std::string_view prefix);

// unlinkat retried while interrupted; the error names path.
Error removeAt(int dirfd, const std::string& name, std::string_view path);

}  // namespace kez
