// Where the fields of a tar header block lie (for the reader and the writer).
#pragma once

#include <cstddef>

namespace kez::tar {

inline constexpr size_t kName = 0, kNameLen = 100;
inline constexpr size_t kMode = 100;      // 8 bytes
inline constexpr size_t kUid = 108;       // 8
inline constexpr size_t kGid = 116;       // 8
inline constexpr size_t kSize = 124;      // 12
inline constexpr size_t kMtime = 136;     // 12
inline constexpr size_t kChksum = 148;    // 8
inline constexpr size_t kTypeflag = 156;  // 1
inline constexpr size_t kLinkname = 157;  // 100
inline constexpr size_t kMagic = 257;     // 6 bytes of magic, 2 of version
inline constexpr size_t kUname = 265;     // 32
inline constexpr size_t kGname = 297;     // 32
inline constexpr size_t kDevmajor = 329;  // 8
inline constexpr size_t kDevminor = 337;  // 8
inline constexpr size_t kPrefix = 345, kPrefixLen = 155;
// The GNU form keeps times where USTAR has its prefix.
inline constexpr size_t kGnuAtime = 345;       // 12
inline constexpr size_t kGnuIsExtended = 482;  // old sparse headers: more sparse blocks follow
// A sparse extension block's own flag.
inline constexpr size_t kSparseExtIsExtended = 504;
// The star form: a shorter prefix, then times, and "tar\0" at the end.
inline constexpr size_t kStarPrefixLen = 131;
inline constexpr size_t kStarAtime = 476;  // 12
inline constexpr size_t kStarTrailer = 508;

// Magic and version together.
inline constexpr char kMagicUstar[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
inline constexpr char kMagicGnu[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

}  // namespace kez::tar
