// Disk usage of one file, and the key that counts a file with several hard
// links once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kez {

// The bytes a file occupies: its 512-byte blocks times 512, or its size when
// there is no stat record (st is null).
int64_t allocatedBytes(const struct stat* st, int64_t size = 0);

struct DuIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const DuIdentity&) const = default;
};

DuIdentity duIdentity(const struct stat& st);

struct DuIdentityHash {
  size_t operator()(const DuIdentity& k) const {
    uint64_t h = k.ino * 0x9e3779b97f4a7c15ULL ^ (k.dev + 0x632be59bd9b4e019ULL + (k.ino << 6));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

}  // namespace kez
