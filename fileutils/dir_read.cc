#include "fileutils/dir_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kez {

Result<std::vector<DirEntryInfo>> readDirEntriesAt(int dirfd, const std::string& path) {
  Result<std::vector<DirEntryInfo>> r;
  // The stream owns its descriptor, so it reads from a duplicate.
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    r.err = Error::fromErrno("open", path);
    return r;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    r.err = Error::fromErrno("open", path);
    close(fd);
    return r;
  }
  rewinddir(d);
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) r.err = Error::fromErrno("readdirent", path);
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    r.value.push_back({n, e->d_type});
  }
  closedir(d);
  if (!r.err.ok()) {
    r.value.clear();
    return r;
  }
  std::sort(r.value.begin(), r.value.end(),
            [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
  return r;
}

}  // namespace kez
