// Directory reading: getdents64 in large batches, with the entry types the
// directory itself reports, for every walk and listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/error.h"

namespace kez {

struct DirEntryInfo {
  std::string name;
  unsigned char type;  // DT_* of the directory read; DT_UNKNOWN when the filesystem gives none
};

// The size of one batch: large enough that a directory of a few hundred
// entries is read in one system call.
inline constexpr size_t kDirBatchBytes = 32 * 1024;

// The entries of an open directory except "." and "..", read from its start,
// sorted by name in byte order when sorted is set (else in the directory's
// own order). The descriptor stays open (its offset is left at the end); path
// is for errors. On an error the list is empty.
Result<std::vector<DirEntryInfo>> readDirEntriesAt(int dirfd, const std::string& path,
                                                   bool sorted = true);

// One getdents64 call into buf: the bytes read, 0 at the end of the directory
// (also for a directory removed meanwhile), or -1 with errno set.
long readDirBatch(int dirfd, char* buf, size_t size);

// One record of a batch.
struct DirRecord {
  const char* name;    // NUL-terminated, inside the batch
  unsigned char type;  // DT_*
  int64_t cookie;      // the directory position just after the record (for lseek)
};

// The record at *pos of a batch of len bytes, skipping "." and "..", and
// moves *pos past it; false when the batch has no more records. The batch
// needs no alignment.
bool nextDirRecord(const char* batch, size_t len, size_t* pos, DirRecord* out);

}  // namespace kez
