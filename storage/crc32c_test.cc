/*
 * Checks the checksum against known results, then the dispatching function against the table loop
 * on random input.
 */
#include "storage/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kez {
namespace {

TEST(Crc32c, KnownValues) {
  struct {
    std::string in;
    uint32_t want;
  } rows[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(crc32c(r.in.data(), r.in.size()), r.want) << r.in.size();
    EXPECT_EQ(~crc32cUpdateByTable(0xFFFFFFFFu, r.in.data(), r.in.size()), r.want);
  }
  EXPECT_EQ(crc32cTable[1], 0xF26B8303u);
  // Entry 128 shifts down to 1 in seven steps, and the eighth applies the polynomial alone.
  EXPECT_EQ(crc32cTable[128], 0x82F63B78u);
}

// The fast path against the table over random lengths, presets and
// alignments, split at random points so partial words are crossed.
TEST(Crc32c, FastPathMatchesTable) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(9000);
  for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < 2000; ++i) {
    // Start is at most 15 and length at most 8983, so the range ends within the 9000 bytes.
    size_t start = rng() % 16, len = rng() % (buf.size() - 16);
    uint32_t preset = static_cast<uint32_t>(rng());
    // A zero length must skip the modulo, which would divide by zero.
    size_t cut = len == 0 ? 0 : rng() % len;
    uint32_t fast = crc32cUpdate(preset, buf.data() + start, cut);
    fast = crc32cUpdate(fast, buf.data() + start + cut, len - cut);
    ASSERT_EQ(fast, crc32cUpdateByTable(preset, buf.data() + start, len))
        << start << " " << len << " " << cut;
  }
}

}  // namespace
}  // namespace kez
