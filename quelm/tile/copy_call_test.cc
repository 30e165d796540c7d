/*
 * Checks local_copy_call against a table of contiguous and strided copies. Each case names the
 * size or shape it exercises, and expects None where no routine fits.
 */
#include "quelm/tile/copy_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quelm::tile {
namespace {

// Builds a copy from shard 0 to shard 1 at offset 0; only the pattern and byte count reach
// local_copy_call.
low::LocalCopy copy(low::CopyPattern pattern, std::uint32_t bytes) {
  return low::LocalCopy{.pattern = pattern,
                        .source = low::LowShardId{0},
                        .source_offset = 0,
                        .destination = low::LowShardId{1},
                        .destination_offset = 0,
                        .bytes = bytes};
}

// The strides are fixed at 40 and 64, so every expected strided call below ends in 40, 64.
low::CopyPattern strided(std::uint32_t count, std::uint32_t block_bytes) {
  return low::copy_pattern::Strided{
      .count = count, .block_bytes = block_bytes, .source_stride = 40, .destination_stride = 64};
}

// 40 bytes stay under the 48-byte floor of the six-worker routine, 48 give one word per worker and
// 56 one word over; 0x20000000 rows of 8 bytes make 2^32, past the 32-bit product.
TEST(LocalCopyCallTest, ChoosesTheRoutineByShapeAndSize) {
  const low::CopyPattern contiguous = low::copy_pattern::Contiguous{};
  const struct {
    std::string name;
    low::LocalCopy copy;
    std::optional<CopyCall> expected;
  } cases[] = {
      {"40 bytes in words", copy(contiguous, 40), CopyCall{"tarsk_static_copy_u32", {10}}},
      {"48 bytes: one word per worker", copy(contiguous, 48), CopyCall{"tarsk_copy_u64", {1, 0}}},
      {"56 bytes: one word left over", copy(contiguous, 56), CopyCall{"tarsk_copy_u64", {1, 1}}},
      {"52 bytes: not whole 8-byte words", copy(contiguous, 52), CopyCall{"tarsk_static_copy_u32", {13}}},
      {"16384 bytes", copy(contiguous, 16384), CopyCall{"tarsk_copy_u64", {341, 2}}},
      {"6 bytes in halfwords", copy(contiguous, 6), CopyCall{"tarsk_static_copy_u16", {3}}},
      {"2 bytes: one halfword", copy(contiguous, 2), CopyCall{"tarsk_static_copy_u16", {1}}},
      {"nothing to copy", copy(contiguous, 0), std::nullopt},
      {"an odd size", copy(contiguous, 7), std::nullopt},
      {"3 rows of 24 bytes", copy(strided(3, 24), 72), CopyCall{"tarsk_copy_strided_u64", {3, 3, 40, 64}}},
      {"one row", copy(strided(1, 24), 24), std::nullopt},
      {"rows not of whole 8-byte words", copy(strided(3, 12), 36), std::nullopt},
      {"empty rows", copy(strided(3, 0), 0), std::nullopt},
      {"a total other than rows x block", copy(strided(3, 24), 80), std::nullopt},
      {"rows x block past 32 bits", copy(strided(0x20000000, 8), 0), std::nullopt},
  };
  // Two empty optionals compare equal, so a None row passes only when no routine is returned.
  for (const auto& c : cases) EXPECT_EQ(local_copy_call(c.copy), c.expected) << c.name;
}

}  // namespace
}  // namespace quelm::tile
