// blockdev: one block-device request per run, or a report over devices.
#pragma once

#include <cstdint>

#include "frame/error.h"

namespace kez {

// What the report shows of one open device.
struct BlockDeviceValues {
  int32_t readOnly = 0;
  uint64_t readahead = 0;  // in 512-byte sectors
  int32_t sectorSize = 0;  // logical
  uint64_t blockSize = 0;
  uint64_t bytes = 0;
};

// The read-only flag, readahead, sector and block size through their
// requests, in that order, then the size; the first failure is the error.
Result<BlockDeviceValues> blockDeviceValues(int fd, const char* name);

}  // namespace kez
