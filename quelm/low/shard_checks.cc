// Scenario checks of shard extents: multi-axis tilings with padding and replicas, the operand and
// result layouts of a GEMM tile grid in both grid orders, and flat layouts in grains.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/testing/check.h"

namespace quelm::low::tests {
namespace {

using quelm::testing::require;
using quelm::testing::seed_word;
using quelm::testing::WyRand;

// Passes `block` into both block fields of the tiling; `tile_stride` is passed through unchanged,
// and the checks use it as nullopt or a grid-order stride.
mid::AxisTiling tiling(mid::TensorAxis axis, std::uint16_t partitions, std::uint32_t block, mid::Padding padding,
                       std::optional<std::uint16_t> tile_stride) {
  return mid::AxisTiling{axis, partitions, block, block, padding, tile_stride};
}

// Wraps a shape in an F16 tensor type in the Ipu21Standard memory class, whose layout carries the
// given element order, tile count, replica count and axis tilings.
mid::TensorType f16_tensor(graph::TensorShape shape, mid::ElementOrder order, std::uint16_t tiles,
                           std::uint16_t replicas, std::vector<mid::AxisTiling> axes) {
  return mid::TensorType{
      std::move(shape),
      mid::TensorFormat{mid::precision::F16{},
                        mid::Layout{std::move(order), mid::TensorTiling{tiles, replicas, std::move(axes)},
                                    mid::MemoryClass::Ipu21Standard}}};
}

// The entry at `index`; a shorter list stops the check.
const TileExtents& entry_at(const std::vector<TileExtents>& entries, std::size_t index, std::uint64_t case_number) {
  QASSERT_MSG(index < entries.size(), "case {}: entry {} of {}", case_number, index, entries.size());
  return entries[index];
}

// Works like entry_at but for one entry's extent list; the failure message carries the case number
// and the list length.
const ShardExtent& extent_at(const TileExtents& entry, std::size_t index, std::uint64_t case_number) {
  QASSERT_MSG(index < entry.extents.size(), "case {}: extent {} of {}", case_number, index, entry.extents.size());
  return entry.extents[index];
}

}  // namespace

// Along each tiled axis the tiles' ranges are as many as its partitions (replicas repeat them) and
// cover the padded extent in whole blocks, without gap or overlap.
QUELM_CHECK(randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks) {
  // Runs 32 cases, each drawing its sizes from the generator it is handed; the case number only
  // labels failure messages.
  quelm::testing::for_each_case(seed_word("shar"), 32, [](WyRand& rng, std::uint64_t case_number) {
    const auto row_partitions = static_cast<std::uint16_t>(rng.range(1, 4));
    const auto column_partitions = static_cast<std::uint16_t>(rng.range(1, 4));
    const auto replicas = static_cast<std::uint16_t>(rng.range(1, 3));
    // Both blocks are powers of two, so the divisibility checks below test whole blocks.
    const std::uint32_t row_block = 1u << rng.range(0, 3);
    const std::uint32_t column_block = 1u << rng.range(0, 3);
    // The excess usually stops an axis from being a whole number of partitions times blocks, so
    // zero padding must extend it; e.g. 3 partitions of block 4 plus excess 5 gives 17 rows.
    const std::uint32_t row_excess = rng.range(0, 65);
    const std::uint32_t column_excess = rng.range(0, 65);
    const std::uint32_t rows = row_partitions * row_block + row_excess;
    const std::uint32_t columns = column_partitions * column_block + column_excess;

    // One tile for each pair of row and column partitions, times the replica count.
    const auto tiles = static_cast<std::uint16_t>(row_partitions * column_partitions * replicas);
    // The column tiling is listed before the row tiling, yet the loop below reads extent 0 as
    // rows, so this check expects extents in tensor-axis order, not in tiling order.
    const mid::TensorType type = f16_tensor(
        {rows, columns}, mid::element_order::RowMajor{}, tiles, replicas,
        {tiling(mid::tensor_axis::FromEnd{1}, column_partitions, column_block, mid::Padding::Zero, std::nullopt),
         tiling(mid::tensor_axis::FromEnd{2}, row_partitions, row_block, mid::Padding::Zero, std::nullopt)});
    // The padded shape is the target the ranges along each axis must reach exactly.
    const graph::TensorShape padded = require(type.format.layout.padded_shape(type.shape));
    const std::vector<TileExtents> entries = require(shard_extents(type));

    // Replicas get entries of their own, so the count is the full tile count.
    QASSERT_EQ(entries.size(), std::size_t{tiles}, "case {}", case_number);
    const std::pair<std::uint16_t, std::uint32_t> axes[] = {{row_partitions, row_block},
                                                            {column_partitions, column_block}};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const auto [partitions, block] = axes[axis];
      // Replicas repeat a range, so collecting (start, physical end) pairs in a set leaves one per
      // partition, sorted by start for the contiguity walk.
      std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (const TileExtents& entry : entries) {
        const ShardExtent& extent = extent_at(entry, axis, case_number);
        ranges.emplace(extent.start, extent.physical_end);
      }
      QASSERT_EQ(ranges.size(), std::size_t{partitions}, "case {}", case_number);
      // Starting from 0, each range must begin where the previous one ended, with both ends on
      // block multiples; this rules out gaps, overlaps and ragged blocks.
      std::uint32_t cursor = 0;
      for (const auto& [start, end] : ranges) {
        QASSERT_EQ(start, cursor, "case {}", case_number);
        QASSERT_MSG(start % block == 0, "case {}", case_number);
        QASSERT_MSG(end % block == 0, "case {}", case_number);
        cursor = end;
      }
      // The last range must end exactly at the padded extent of this axis.
      QASSERT_EQ(cursor, padded[axis], "case {}", case_number);
    }
  });
}

// On a P x Q AMP grid, in both grid orders, every tile's left operand holds the result's rows and its
// right operand the result's columns, and tiles 2p and 2p + 1 share the slower axis's range.
QUELM_CHECK(randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads) {
  quelm::testing::for_each_case(seed_word("grid_ord"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // Both grid sides are 1 shifted left by at least one place, so both are even; the tile count
    // is then even and the pairs checked below cover every tile.
    const auto grid_rows = static_cast<std::uint16_t>(1u << rng.range(1, 3));
    const auto grid_columns = static_cast<std::uint16_t>(1u << (rng.range(0, 2) + 1));
    // Rows are a multiple of grid_rows, columns a multiple of 64 x grid_columns, and inner a
    // multiple of 64, so every grid cell gets whole 64-wide blocks.
    const std::uint32_t rows = grid_rows * rng.range(1, 8);
    const std::uint32_t columns = 64u * grid_columns * rng.range(1, 3);
    const std::uint32_t inner = 64u * rng.range(1, 4);
    const auto tiles = static_cast<std::uint16_t>(grid_rows * grid_columns);

    // rows_fastest picks which grid axis changes from one tile to the next; both orders are
    // checked on the same sizes.
    for (const bool rows_fastest : {false, true}) {
      // The left operand splits its rows over grid_rows with Reject padding and is replicated
      // grid_columns times; a row stride of 1 moves to a new row range on every tile, while
      // grid_columns keeps each row range for grid_columns consecutive tiles.
      const mid::TensorType left =
          f16_tensor({rows, inner}, mid::element_order::Amp{mid::AmpMatrixRole::Left}, tiles, grid_columns,
                     {tiling(mid::tensor_axis::FromEnd{2}, grid_rows, 1, mid::Padding::Reject,
                             rows_fastest ? std::uint16_t{1} : grid_columns),
                      tiling(mid::tensor_axis::FromEnd{1}, 1, 64, mid::Padding::Zero, std::nullopt)});
      // The right operand mirrors the left: its column stride is grid_rows when rows advance
      // fastest and 1 otherwise, with one 64-block partition along inner.
      const mid::TensorType right = f16_tensor(
          {inner, columns}, mid::element_order::BlockMajor{mid::block_major_order::Matrix{64, 16}}, tiles, grid_rows,
          {tiling(mid::tensor_axis::FromEnd{2}, 1, 64, mid::Padding::Zero, std::nullopt),
           tiling(mid::tensor_axis::FromEnd{1}, grid_columns, 64, mid::Padding::Zero,
                  rows_fastest ? grid_rows : std::uint16_t{1})});
      // The result layout comes from amp_output_grid with no explicit tilings, so the loop below
      // checks that it agrees with the operands' tilings tile by tile.
      const mid::TensorType result{
          {rows, columns},
          mid::TensorFormat{mid::precision::F16{},
                            mid::Layout::amp_output_grid(64, tiles, grid_rows, grid_columns, rows_fastest)}};

      const std::vector<TileExtents> left_entries = require(shard_extents(left));
      const std::vector<TileExtents> right_entries = require(shard_extents(right));
      const std::vector<TileExtents> result_entries = require(shard_extents(result));

      // For each tile, the left operand's row extent (position 0) and the right operand's column
      // extent (position 1) must compare equal to the result's.
      for (std::size_t i = 0; i < tiles; ++i) {
        const TileExtents& result_entry = entry_at(result_entries, i, case_number);
        QASSERT_EQ(extent_at(entry_at(left_entries, i, case_number), 0, case_number),
                   extent_at(result_entry, 0, case_number), "case {}", case_number);
        QASSERT_EQ(extent_at(entry_at(right_entries, i, case_number), 1, case_number),
                   extent_at(result_entry, 1, case_number), "case {}", case_number);
      }
      // When rows advance fastest, tiles 2p and 2p + 1 hold neighbouring rows of one column range,
      // so they share axis 1; otherwise they share rows. E.g. on a 2 x 2 grid with rows fastest,
      // tiles 0 and 1 are rows 0 and 1 of column 0.
      const std::size_t shared_axis = rows_fastest ? 1 : 0;
      for (std::size_t pair = 0; pair < tiles / 2u; ++pair) {
        QASSERT_EQ(extent_at(entry_at(result_entries, 2 * pair, case_number), shared_axis, case_number),
                   extent_at(entry_at(result_entries, 2 * pair + 1, case_number), shared_axis, case_number), "case {}",
                   case_number);
      }
    }
  });
}

// A flat layout names single indices of the leading axes and one range of the last, covers every
// element once, and gives every tile whole grains, two tiles' tallies differing by one grain at most.
QUELM_CHECK(randomized_linear_shards_cover_flat_storage_once_in_balanced_grains) {
  quelm::testing::for_each_case(seed_word("flat_shd"), 32, [](WyRand& rng, std::uint64_t case_number) {
    // The rank is at least 2, so there is always at least one leading axis before the split last
    // axis.
    const std::uint64_t rank = rng.wide_range(2, 4);
    // The grain is a power of two of at least 2.
    const std::uint32_t grain = 1u << rng.range(1, 5);
    graph::TensorShape shape;
    for (std::uint64_t axis = 0; axis + 1 < rank; ++axis) shape.push_back(rng.range(1, 5));
    // The last axis is a multiple of the grain, so the element count is one too, and it holds at
    // least one grain.
    shape.push_back(grain * rng.range(1, 8));
    std::uint64_t elements = 1;
    for (const std::uint32_t extent : shape) elements *= extent;
    // The tile count is at most the number of grains (and at most 64), so every tile can get at
    // least one grain; e.g. shape [3, 2, 8] with grain 4 has 48 elements, 12 grains, and 1 to 12
    // tiles.
    const auto tiles = static_cast<std::uint16_t>(
        rng.range(1, static_cast<std::uint32_t>(std::min<std::uint64_t>(elements / grain, 64))));

    // One Linear tiling with one replica, the grain as its block, and Reject padding, so no
    // padding is added.
    const mid::TensorType type =
        f16_tensor(shape, mid::element_order::RowMajor{}, tiles, 1,
                   {tiling(mid::tensor_axis::Linear{}, tiles, grain, mid::Padding::Reject, std::nullopt)});
    const std::vector<TileExtents> entries = require(shard_extents(type));

    // coverage counts hits per flattened element; tallies counts elements per tile.
    std::vector<std::uint32_t> coverage(elements, 0);
    std::vector<std::uint64_t> tallies(tiles, 0);
    for (const TileExtents& entry : entries) {
      // Every entry lists one extent per tensor axis, even though the tiling is flat.
      QASSERT_EQ(entry.extents.size(), std::size_t{rank}, "case {}", case_number);
      std::uint64_t row = 0;
      // Each leading extent must be a single index, folded row-major into a row number; e.g. in
      // [3, 2, 8], indices (2, 1) give row 2 x 2 + 1 = 5 and base 5 x 8 = 40.
      for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
        const ShardExtent& leading = entry.extents[axis];
        QASSERT_EQ(leading.logical_end, leading.start + 1, "case {}", case_number);
        row = row * shape[axis] + leading.start;
      }
      const std::uint64_t base = row * shape.back();
      const ShardExtent& last = entry.extents.back();
      // The tile is range-checked before it indexes tallies.
      QASSERT_MSG(entry.tile < tiles, "case {}: tile {} of {}", case_number, entry.tile, tiles);
      // Only the logical part of the last range is counted, and the index is checked against the
      // element count before it indexes coverage.
      for (std::uint64_t index = base + last.start; index < base + last.logical_end; ++index) {
        QASSERT_MSG(index < elements, "case {}: element {} of {}", case_number, index, elements);
        ++coverage[index];
        ++tallies[entry.tile];
      }
    }
    // Every element is held exactly once, so there are no gaps and no duplicates across tiles.
    QASSERT_MSG(std::ranges::all_of(coverage, [](std::uint32_t count) { return count == 1; }), "case {}", case_number);
    QASSERT_MSG(std::ranges::all_of(tallies, [&](std::uint64_t tally) { return tally % grain == 0; }), "case {}",
                case_number);
    // With one tile there is nothing to compare; otherwise tallies may differ by at most one
    // grain. E.g. 12 grains of 4 over 5 tiles gives 12, 12, 8, 8, 8.
    if (tiles > 1) {
      const auto [smallest, largest] = std::ranges::minmax(tallies);
      QASSERT_MSG(largest - smallest <= grain, "case {}", case_number);
    }
  });
}

}  // namespace quelm::low::tests
