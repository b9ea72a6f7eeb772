/*
 * Turns a stat record into allocated bytes and into a device and inode key for hard links.
 */
#include "fileutils/disk_usage.h"

namespace kez {

int64_t allocatedBytes(const struct stat* st, int64_t size) {
  if (st == nullptr) return size;
  return static_cast<int64_t>(st->st_blocks) * 512;
}

DuIdentity duIdentity(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace kez
