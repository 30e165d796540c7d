/*
 * Checks that the result extents have the expected shape, splits the first-axis index into a batch
 * and a head, and shifts the column range by that head's offset using checked arithmetic. It then
 * rebuilds three extents whose physical ends equal their logical ends.
 */
#include "quelm/low/split_heads.h"

#include "quelm/support/arith.h"

namespace quelm::low {

std::expected<SplitHeadSource, LowLoweringError> split_head_source_extents(std::span<const ShardExtent> extents,
                                                                           std::uint32_t heads,
                                                                           std::uint32_t head_width) {
  // The `logical_end < start` test comes before the subtraction, so an inverted first extent is
  // rejected instead of wrapping to a huge unsigned length.
  if (extents.size() != 3 || heads == 0 || extents[0].logical_end < extents[0].start ||
      extents[0].logical_end - extents[0].start != 1 || extents[2].logical_end > head_width) {
    return std::unexpected(low_lowering_error::InvalidOperatorPlan{});
  }
  const std::uint32_t index = extents[0].start;
  // For example, with 4 heads, index 9 gives batch 2 and head 1, so the columns shift by one
  // head_width.
  const std::uint32_t batch = index / heads;
  const auto offset = checked_mul<std::uint32_t>(index % heads, head_width);
  // If the multiplication failed, both ends stay empty and are reported as IdOverflow.
  const auto start = offset ? checked_add<std::uint32_t>(extents[2].start, *offset) : std::nullopt;
  const auto end = offset ? checked_add<std::uint32_t>(extents[2].logical_end, *offset) : std::nullopt;
  if (!start || !end) return std::unexpected(low_lowering_error::IdOverflow{});
  return SplitHeadSource{{ShardExtent{0, batch, batch + 1, batch + 1},
                          ShardExtent{1, extents[1].start, extents[1].logical_end, extents[1].logical_end},
                          ShardExtent{2, *start, *end, *end}},
                         *offset};
}

}  // namespace quelm::low
