// shard_extents against the tiling rules, over random layouts that padded_shape accepts: along every
// tiled axis tile t holds part (t / stride) mod partitions, the parts cover the padded extent's
// whole blocks once, in order, balanced to one block; a flat layout covers every element once in
// balanced runs of whole grains, tile after tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "quelm/low/extents.h"
#include "quelm/mid/testing/builders.h"
#include "quelm/testing/wyrand.h"

namespace quelm::low {
namespace {

using mid::builders::flat;
using mid::builders::tensor;
using quelm::testing::WyRand;

// The deal the test expects along one tiled axis, computed independently of shard_extents.
struct Tiled {
  std::size_t axis;
  std::uint32_t stride;
  std::uint16_t partitions;
  std::uint32_t block;
};

// A random multi-axis layout: a few distinct axes, each with its partitions, block and padding, and
// either natural strides or strides chained in a random order with the replicas somewhere among
// them.
std::optional<std::pair<mid::TensorType, std::vector<Tiled>>> random_multi_axis(WyRand& rng) {
  // Ranks and extents are drawn small, and extents may be zero, so empty axes are exercised as
  // well.
  const std::size_t rank = rng.wide_range(1, 4);
  graph::TensorShape shape(rank);
  for (auto& extent : shape) extent = rng.range(0, 40);
  std::vector<std::size_t> axes(rank);
  std::iota(axes.begin(), axes.end(), 0);
  // Shuffles the axis indices, then keeps a random-length prefix, so every kept axis is tiled
  // exactly once.
  for (std::size_t i = rank; i > 1; --i) std::swap(axes[i - 1], axes[rng.wide_range(0, i - 1)]);
  axes.resize(rng.wide_range(1, rank));

  const auto replicas = static_cast<std::uint16_t>(rng.range(1, 3));
  std::vector<mid::AxisTiling> tilings;
  std::uint32_t tiles = replicas;
  for (const std::size_t axis : axes) {
    const auto partitions = static_cast<std::uint16_t>(rng.range(1, 5));
    const std::uint32_t block = rng.range(1, 6);
    // The padding multiple is either the block itself or an independent draw, so padding may
    // exceed one block.
    const std::uint32_t multiple = rng.coin() ? block : rng.range(1, 6);
    const mid::TensorAxis named =
        rng.coin() ? mid::TensorAxis(mid::tensor_axis::FromStart{static_cast<std::uint16_t>(axis)})
                   : mid::TensorAxis(mid::tensor_axis::FromEnd{static_cast<std::uint16_t>(rank - axis)});
    tilings.push_back(mid::AxisTiling{named, partitions, block, multiple,
                                      rng.coin() ? mid::Padding::Zero : mid::Padding::Reject, std::nullopt});
    // The tile count is the replicas times every partition count, which leaves room for each part
    // combination.
    tiles *= partitions;
  }
  // On half the draws each tiling gets an explicit stride; otherwise the layout's default strides
  // apply.
  if (rng.coin()) {
    // Chain the strides in a random order; position `replica_slot` holds the replicas.
    std::vector<std::size_t> order(tilings.size());
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.wide_range(0, i - 1)]);
    // The replica slot may equal the number of tilings, which puts the replicas after every
    // tiling. Example: tilings of 2 and 3 partitions, order [1, 0], replica slot 1 and 2 replicas
    // give strides 1 and 6 over 12 tiles.
    const std::size_t replica_slot = rng.wide_range(0, order.size());
    std::uint32_t stride = 1;
    for (std::size_t slot = 0; slot <= order.size(); ++slot) {
      if (slot == replica_slot) stride *= replicas;
      if (slot == order.size()) break;
      tilings[order[slot]].tile_stride = static_cast<std::uint16_t>(stride);
      stride *= tilings[order[slot]].partitions;
    }
  }
  const mid::TensorType type =
      tensor(shape, mid::Layout{mid::element_order::RowMajor{},
                                mid::TensorTiling{static_cast<std::uint16_t>(tiles), replicas, tilings},
                                mid::MemoryClass::Ipu21Standard});
  // Draws that padded_shape refuses, such as an indivisible extent under Reject, are not test
  // inputs.
  if (!type.format.layout.padded_shape(shape)) return std::nullopt;

  std::vector<Tiled> tiled;
  // Default strides are recomputed here from the same rule: the replicas times the partitions of
  // the earlier tilings.
  std::uint32_t natural = replicas;
  for (const auto& tiling : tilings) {
    const std::size_t axis = *mid::resolve_axis(tiling.axis, rank);
    tiled.push_back(Tiled{axis, tiling.tile_stride.value_or(natural), tiling.partitions, tiling.block_size});
    natural *= tiling.partitions;
  }
  return std::pair{type, tiled};
}

// For every tile and axis, checks the clamp and the whole untiled axes. For each tiled axis,
// checks that its parts tile the padded blocks in order and balanced.
TEST(ShardExtentsPropertyTest, MultiAxisPartsCoverThePaddedBlocksOnce) {
  WyRand rng(quelm::testing::seed_word("shards"));
  int accepted = 0;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const auto drawn = random_multi_axis(rng);
    if (!drawn) continue;
    ++accepted;
    const auto& [type, tiled] = *drawn;
    // Cannot fail, since random_multi_axis returns only types that padded_shape accepts.
    const graph::TensorShape padded = *type.format.layout.padded_shape(type.shape);
    const auto entries = shard_extents(type);
    ASSERT_TRUE(entries) << debug(type) << ": " << debug(entries.error());
    ASSERT_EQ(entries->size(), type.format.layout.tiling.tile_count) << debug(type);

    for (std::size_t t = 0; t < entries->size(); ++t) {
      const TileExtents& entry = (*entries)[t];
      ASSERT_EQ(entry.tile, t);
      ASSERT_EQ(entry.extents.size(), type.shape.size());
      for (std::size_t axis = 0; axis < type.shape.size(); ++axis) {
        const ShardExtent& extent = entry.extents[axis];
        EXPECT_EQ(extent.axis, axis);
        // Logical ends are the real extent clamped into each shard's physical range.
        EXPECT_EQ(extent.logical_end, std::clamp(type.shape[axis], extent.start, extent.physical_end)) << debug(type);
        const bool is_tiled = std::ranges::any_of(tiled, [&](const Tiled& t) { return t.axis == axis; });
        if (!is_tiled) {
          // An untiled axis spans the whole padded extent on every tile.
          EXPECT_EQ(std::pair(extent.start, extent.physical_end), std::pair(0u, padded[axis]));
        }
      }
    }
    for (const Tiled& axis : tiled) {
      // Tile t holds part (t / stride) mod partitions; every tile of one part holds the same range.
      std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> parts;
      for (const TileExtents& entry : *entries) {
        const std::uint32_t part = (entry.tile / axis.stride) % axis.partitions;
        const ShardExtent& extent = entry.extents[axis.axis];
        // The first tile seen for a part records its range, and every later tile of that part must
        // match it.
        const auto [it, fresh] = parts.emplace(part, std::pair(extent.start, extent.physical_end));
        EXPECT_EQ(it->second, std::pair(extent.start, extent.physical_end)) << debug(type);
      }
      // Every part must be held by some tile; a part no tile reaches would leave blocks uncovered.
      ASSERT_EQ(parts.size(), axis.partitions) << debug(type);
      std::uint32_t cursor = 0;
      std::vector<std::uint32_t> lengths;
      for (const auto& [part, bounds] : parts) {
        // Each part begins where the previous part ended, starting at 0, so the parts cannot
        // overlap or leave gaps.
        EXPECT_EQ(bounds.first, cursor) << debug(type);
        lengths.push_back(bounds.second - bounds.first);
        EXPECT_EQ(lengths.back() % axis.block, 0u) << debug(type);
        cursor = bounds.second;
      }
      // The first parts take the extra blocks: one block more at most.
      EXPECT_TRUE(std::ranges::is_sorted(lengths, std::greater<>())) << debug(type);
      // Lengths are whole blocks in descending order, so a spread of at most one block means the
      // blocks were balanced.
      EXPECT_LE(lengths.front() - lengths.back(), axis.block) << debug(type);
      // The parts end at the last whole block of the padded extent.
      EXPECT_EQ(cursor, padded[axis.axis] / axis.block * axis.block) << debug(type);
    }
  }
  // Requires enough accepted draws for the checks to have been exercised meaningfully.
  EXPECT_GT(accepted, 500);
}

// For a flat layout, rebuilds each entry's element offsets and checks the coverage, order and
// grain balance.
TEST(ShardExtentsPropertyTest, FlatLayoutsCoverEveryElementOnceInBalancedGrains) {
  WyRand rng(quelm::testing::seed_word("flatgrns"));
  int accepted = 0;
  for (int attempt = 0; attempt < 1500; ++attempt) {
    const std::size_t rank = rng.wide_range(1, 4);
    graph::TensorShape shape(rank);
    // Extents start at 1 here, so every drawn shape has elements.
    for (auto& extent : shape) extent = rng.range(1, 7);
    const std::uint32_t grain = rng.range(1, 6);
    const auto tiles = static_cast<std::uint16_t>(rng.range(1, 40));
    const mid::TensorType type = tensor(shape, flat(tiles, grain));
    // Skips draws padded_shape refuses, such as more tiles than grains.
    if (!type.format.layout.padded_shape(shape)) continue;
    ++accepted;

    const auto entries = shard_extents(type);
    ASSERT_TRUE(entries) << debug(type) << ": " << debug(entries.error());
    // Small ranks and extents keep this product well within 32 bits.
    const std::uint32_t elements = std::accumulate(shape.begin(), shape.end(), 1u, std::multiplies<>());
    std::vector<int> covered(elements, 0);
    std::vector<std::uint32_t> tally(tiles, 0);
    std::uint32_t next_element = 0;
    std::uint16_t previous_tile = 0;
    for (const TileExtents& entry : *entries) {
      ASSERT_LT(entry.tile, tiles);
      ASSERT_GE(entry.tile, previous_tile) << debug(type);
      previous_tile = entry.tile;
      ASSERT_EQ(entry.extents.size(), rank);
      std::uint32_t row = 0;
      // Rebuilds the row number from the leading starts in row-major order.
      for (std::size_t axis = 0; axis + 1 < rank; ++axis) {
        const ShardExtent& leading = entry.extents[axis];
        // A leading axis of a flat entry always holds exactly one index and has no padding.
        ASSERT_EQ(leading.physical_end, leading.start + 1) << debug(type);
        ASSERT_EQ(leading.logical_end, leading.physical_end);
        row = row * shape[axis] + leading.start;
      }
      const ShardExtent& last = entry.extents.back();
      ASSERT_EQ(last.logical_end, last.physical_end);
      for (std::uint32_t column = last.start; column < last.logical_end; ++column) {
        const std::uint32_t element = row * shape.back() + column;
        ASSERT_LT(element, elements);
        // Runs follow each other in tile order.
        EXPECT_EQ(element, next_element++) << debug(type);
        ++covered[element];
        ++tally[entry.tile];
      }
    }
    EXPECT_TRUE(std::ranges::all_of(covered, [](int count) { return count == 1; })) << debug(type);
    // Every tile holds whole grains.
    EXPECT_TRUE(std::ranges::all_of(tally, [&](std::uint32_t count) { return count % grain == 0; })) << debug(type);
    const auto [smallest, largest] = std::ranges::minmax(tally);
    // Balanced dealing leaves no tile more than one grain ahead of any other.
    EXPECT_LE(largest - smallest, grain) << debug(type);
  }
  EXPECT_GT(accepted, 300);
}

}  // namespace
}  // namespace quelm::low
