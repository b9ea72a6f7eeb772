#include "fileutils/dir_read.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kez {

namespace {

// The layout of a getdents64 record: inode, position, record length, type,
// then the name.
constexpr size_t kOffsetOff = 8;
constexpr size_t kReclenOff = 16;
constexpr size_t kTypeOff = 18;
constexpr size_t kNameOff = 19;

}  // namespace

long readDirBatch(int dirfd, char* buf, size_t size) {
  long n;
  do {
    n = ::syscall(SYS_getdents64, dirfd, buf, size);
  } while (n < 0 && errno == EINTR);
  // A directory removed while it was open reads as ENOENT on some
  // filesystems; it has no entries left either way.
  if (n < 0 && errno == ENOENT) return 0;
  return n;
}

bool nextDirRecord(const char* batch, size_t len, size_t* pos, DirRecord* out) {
  while (*pos + kNameOff < len) {
    const char* rec = batch + *pos;
    unsigned short reclen;
    std::memcpy(&reclen, rec + kReclenOff, sizeof reclen);
    if (reclen <= kNameOff || *pos + reclen > len) {
      *pos = len;  // a damaged batch ends here
      return false;
    }
    *pos += reclen;
    const char* name = rec + kNameOff;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    out->name = name;
    out->type = static_cast<unsigned char>(rec[kTypeOff]);
    std::memcpy(&out->cookie, rec + kOffsetOff, sizeof out->cookie);
    return true;
  }
  *pos = len;
  return false;
}

Result<std::vector<DirEntryInfo>> readDirEntriesAt(int dirfd, const std::string& path,
                                                   bool sorted) {
  std::vector<DirEntryInfo> list;
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return Error::fromErrno("readdirent", path);
  char batch[kDirBatchBytes];
  for (;;) {
    long n = readDirBatch(dirfd, batch, sizeof batch);
    if (n < 0) return Error::fromErrno("readdirent", path);
    if (n == 0) break;
    size_t pos = 0;
    DirRecord r;
    while (nextDirRecord(batch, static_cast<size_t>(n), &pos, &r)) list.push_back({r.name, r.type});
  }
  if (sorted)
    std::sort(list.begin(), list.end(),
              [](const DirEntryInfo& a, const DirEntryInfo& b) { return a.name < b.name; });
  return list;
}

}  // namespace kez
