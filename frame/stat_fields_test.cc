/*
 * Checks the octal mode conversion with plain, special and excess bits.
 */
#include "frame/stat_fields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace kez {
namespace {

TEST(FileModeFromOctal, SpecialBits) {
  EXPECT_EQ(fileModeFromOctal(0755), mode_t{0755});
  EXPECT_EQ(fileModeFromOctal(04755), mode_t{S_ISUID | 0755});
  // 03000 is 02000 plus 01000, so set-user-ID must stay clear.
  EXPECT_EQ(fileModeFromOctal(03000), mode_t{S_ISGID | S_ISVTX});
  EXPECT_EQ(fileModeFromOctal(017777), mode_t{07777});
}

}  // namespace
}  // namespace kez
