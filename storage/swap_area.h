// Swap areas: the version-1 swap header that mkswap writes, the swap
// entries of the fstab, and swapon/swapoff over a seam for the two system
// calls (tests replace it, so they never touch the machine's swap table).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "storage/fs_uuid.h"

namespace kez {

inline constexpr size_t kSwapPageSize = 4096;
// The header page and one page to swap to.
inline constexpr uint64_t kSwapMinSize = 2 * kSwapPageSize;
// Where an older filesystem may have left a signature that a probe would
// rank above the swap header; mkswap clears these bytes too.
inline constexpr uint64_t kSwapStaleSignatureOffset = 65536;
inline constexpr size_t kSwapLabelLimit = 16;
// The kernel's SWAP_FLAG_PREFER: the low bits carry a priority.
inline constexpr int kSwapFlagPrefer = 0x8000;
inline constexpr int kSwapMaxPriority = 32767;

// The header page for an area of size bytes (at least kSwapMinSize, at most
// 2^32 pages); label at most kSwapLabelLimit bytes.
std::array<uint8_t, kSwapPageSize> buildSwapHeader(uint64_t size, const Uuid& uuid,
                                                   std::string_view label);

// The paths of the fstab's swap entries (third field "swap", no "noauto"
// option), in file order and as written.
Result<std::vector<std::string>> swapPathsFromFstab(const std::string& fstab = "/etc/fstab");

// The system calls, each returning 0 or an error number.
struct SwapCalls {
  std::function<int(const char* path, int flags)> on;
  std::function<int(const char* path)> off;
};
// The kernel's swapon(2) and swapoff(2).
const SwapCalls& systemSwapCalls();

// swapon (on) or swapoff: reads args, then turns every named area on or off
// through calls, printing failures under the applet's name; 0 or 1.
int swapCommand(std::string_view applet, const Args& args, bool on,
                const SwapCalls& calls = systemSwapCalls());

}  // namespace kez
