// The one way a file is made that is renamed over its target when complete
// (archive extraction, the compressors, resolv.conf): a name nobody can
// guess, created exclusively beside the target.
#pragma once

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

// unlinkat retried while interrupted; the error names path.
Error removeAt(int dirfd, const std::string& name, std::string_view path);

}  // namespace kez
