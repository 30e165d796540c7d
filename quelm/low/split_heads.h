// Where a piece of a split-heads result comes from in its projection.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quelm/low/error.h"
#include "quelm/low_shard/shard.h"
#include "quelm/support/debug.h"

namespace quelm::low {

// The rectangle of the projection [batch, rows, heads x head width] that holds a rectangle of the
// split-heads result [batch x heads, rows, head width], and the head's column offset in it.
struct SplitHeadSource {
  std::vector<ShardExtent> extents;
  std::uint32_t column_offset = 0;
  friend bool operator==(const SplitHeadSource&, const SplitHeadSource&) = default;
};
QUELM_RECORD(SplitHeadSource, (extents, column_offset))

// Maps result extents (three, the first one index long, the columns ending within the head width)
// back to the projection: index t of the first axis is batch t / heads and head t mod heads, whose
// columns start at (t mod heads) x head_width. Padding is dropped: every physical end is its logical
// end. InvalidOperatorPlan for extents of another form or no heads; IdOverflow when a column passes
// 32 bits.
[[nodiscard]] std::expected<SplitHeadSource, LowLoweringError> split_head_source_extents(
    std::span<const ShardExtent> extents, std::uint32_t heads, std::uint32_t head_width);

}  // namespace quelm::low
