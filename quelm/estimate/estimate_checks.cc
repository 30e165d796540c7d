// Scenario checks of the per-tile estimates.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "quelm/estimate/shard.h"
#include "quelm/estimate/testing/traffic_reference.h"
#include "quelm/estimate/traffic.h"
#include "quelm/mid_types/layout.h"
#include "quelm/support/arith.h"
#include "quelm/testing/check.h"

namespace quelm::estimate::tests {

namespace {

using estimate::testing::conversion_traffic_reference;
using mid::tensor_axis::FromEnd;
using quelm::testing::WyRand;

}  // namespace

// The average shard of an AMP output grid covers the padded tensor over the tiles and never
// passes the largest shard.
QUELM_CHECK(randomized_average_shard_storage_covers_spatial_work) {
  // Runs 32 generated cases; each assertion message carries the case number so a failure can be
  // found again.
  quelm::testing::for_each_case(quelm::testing::seed_word("spatialw"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // Powers of two, so the row and column counts below divide evenly into these parts.
    const auto row_parts = static_cast<std::uint16_t>(1u << rng.range(0, 4));
    const auto column_parts = static_cast<std::uint16_t>(1u << rng.range(0, 4));
    const std::uint32_t r = rng.range(1, 8);
    const std::uint32_t c = rng.range(1, 4);
    // Each column part is a whole number of 64-element blocks, matching the 64 passed to the grid.
    // For example row_parts 2, column_parts 4, r 3, c 1 give {6, 256} over 8 tiles.
    const graph::TensorShape shape = {r * row_parts, 64 * c * column_parts};
    const auto tiles = static_cast<std::uint16_t>(row_parts * column_parts);
    const mid::TensorType type{
        shape, mid::TensorFormat{mid::precision::F16{},
                                 mid::Layout::amp_output_grid(64, tiles, row_parts, column_parts, false)}};

    const auto padded_shape = type.format.layout.padded_shape(shape);
    // With no padded shape, the raw shape is the measure.
    const std::uint64_t padded = graph::element_count(padded_shape ? *padded_shape : shape);
    const std::uint64_t average = average_shard_bytes(type);
    // F16 takes 2 bytes, so average x tiles must reach the padded byte count; saturating products
    // keep an overflow from wrapping into a false pass.
    QASSERT_MSG(saturating_mul<std::uint64_t>(average, tiles) >= saturating_mul<std::uint64_t>(2, padded), "case {}",
                case_number);
    QASSERT_MSG(average <= maximum_shard_bytes(type), "case {}", case_number);
  });
}

// Re-tiling an AMP output grid onto replicated row bands: the estimate equals the reference model
// for grids of either orientation, and the grid whose rows are cut finer into columns sends more,
// smaller fragments.
QUELM_CHECK(randomized_conversion_traffic_counts_fragmented_multicasts) {
  quelm::testing::for_each_case(quelm::testing::seed_word("fragment"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const std::uint32_t i = rng.range(0, 3);
    const std::uint32_t j = rng.range(0, 3);
    const std::uint32_t r = rng.range(1, 4);
    const std::uint32_t q = rng.range(1, 4);
    // p and w are at least 2, so both grids really split each axis.
    const auto p = static_cast<std::uint16_t>(1u << (i + 1));
    const auto w = static_cast<std::uint16_t>(1u << (j + 1));
    // 2^e is at least both p and w, so either axis divides by either count and both orientations
    // fit. Example: i 0, j 2, r 1, q 1 give p 2, w 8, e 3 and shape {8, 512}.
    const std::uint32_t e = std::max(i, j) + 1;
    const auto tiles = static_cast<std::uint16_t>(p * w);
    const graph::TensorShape shape = {r << e, (64 * q) << e};

    const mid::Layout a = mid::Layout::amp_output_grid(64, tiles, p, w, false);
    // The same grid with its row and column counts swapped.
    const mid::Layout b = mid::Layout::amp_output_grid(64, tiles, w, p, false);
    // The destination splits the rows into w bands over the second-last axis and keeps the last
    // axis in one zero-padded partition.
    const mid::Layout c{mid::element_order::Amp{mid::AmpMatrixRole::Output},
                        mid::TensorTiling{tiles,
                                          p,
                                          {mid::AxisTiling{FromEnd{2}, w, 1, 1, mid::Padding::Reject, std::nullopt},
                                           mid::AxisTiling{FromEnd{1}, 1, 64, 64, mid::Padding::Zero, std::nullopt}}},
                        mid::MemoryClass::Ipu21Interleaved};

    const auto from_a = conversion_traffic(shape, mid::precision::F16{}, a, c);
    const auto from_b = conversion_traffic(shape, mid::precision::F16{}, b, c);
    // Either source must yield an estimate before the comparisons below can read it.
    if (!from_a || !from_b)
      quelm::testing::fail_check(fmt::format("case {}: conversion traffic gave none", case_number));
    QASSERT_EQ(*from_a, conversion_traffic_reference(shape, a, c), "case {}", case_number);
    QASSERT_EQ(*from_b, conversion_traffic_reference(shape, b, c), "case {}", case_number);
    // Both conversions share the destination layout, so its largest receiving tile must match.
    QASSERT_EQ(from_a->maximum_destination_bytes, from_b->maximum_destination_bytes, "case {}", case_number);
    // The debug dumps of both estimates go into the message so a failing case can be compared
    // field by field.
    QASSERT_MSG(from_a->remote_fragments >= from_b->remote_fragments, "case {}: {} {}", case_number, debug(*from_a),
                debug(*from_b));
    QASSERT_MSG(from_a->maximum_intersections >= from_b->maximum_intersections, "case {}: {} {}", case_number,
                debug(*from_a), debug(*from_b));
  });
}

}  // namespace quelm::estimate::tests
