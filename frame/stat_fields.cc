/*
 * Translates octal modes into the platform's mode bits and reads stat times.
 */
#include "frame/stat_fields.h"

namespace kez {

mode_t fileModeFromOctal(uint32_t n) {
  // Bits above 07777 are dropped: 017777 gives 07777.
  mode_t m = n & 0777;
  if (n & 04000) m |= S_ISUID;
  if (n & 02000) m |= S_ISGID;
  if (n & 01000) m |= S_ISVTX;
  return m;
}

struct timespec atimeOf(const struct stat& st) {
  return st.st_atim;
}

}  // namespace kez
