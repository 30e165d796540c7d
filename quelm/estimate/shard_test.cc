/*
 * Checks the per-axis plans, the partition ranges and their odometer walk, the per-tile boxes of
 * tiled and flat layouts, and the average and largest shard bytes, against hand-worked cases.
 */
#include "quelm/estimate/shard.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quelm/mid/testing/builders.h"

namespace quelm::estimate {
namespace {

using namespace mid::builders;
using mid::Padding;

TEST(TileAxisPlanTest, PlansTiledAndUntiledAxes) {
  // Extent 10 in blocks of 4, zero-padded to 12, over 2 partitions; the rows stay whole.
  const auto type = tensor({5, 10}, row_major(2, 1, {from_end(1, 2, 4, Padding::Zero)}));
  // The zero-padded extent of 12 gives 12 / 4 = 3 blocks; the untiled row axis below keeps the
  // default plan, one whole block of 5.
  EXPECT_EQ(tile_axis_plan(type, 1), (AxisPlan{3, 4, 2, 1}));
  EXPECT_EQ(tile_axis_plan(type, 0), (AxisPlan{1, 5, 1, 1}));
  // The grid with columns fastest: the row tiling steps over the column partitions.
  const auto grid = tensor({8, 128}, mid::Layout::amp_output_grid(64, 8, 4, 2, false));
  EXPECT_EQ(tile_axis_plan(grid, 0), (AxisPlan{8, 1, 4, 2}));
  // 128 / 64 = 2 blocks over 2 partitions, stride 1 because the columns vary fastest.
  EXPECT_EQ(tile_axis_plan(grid, 1), (AxisPlan{2, 64, 2, 1}));
  // Extent 10 does not divide into blocks of 4 under Reject.
  EXPECT_EQ(tile_axis_plan(tensor({10}, row_major(2, 1, {from_end(1, 2, 4)})), 0), std::nullopt);
}

TEST(PartitionRangeTest, DealsRemainderBlocksToTheFirstPartitions) {
  // 3 blocks over 2 partitions: blocks {0, 1} and {2}.
  const AxisPlan plan{3, 4, 2, 1};
  EXPECT_EQ(partition_range(plan, 0), (ElementRange{0, 8}));
  EXPECT_EQ(partition_range(plan, 1), (ElementRange{8, 12}));
  // Tile 2 gives (2 / 1) % 2, so partition 0 again.
  EXPECT_EQ(partition_range(plan, 2), (ElementRange{0, 8}));  // the partition index wraps
  EXPECT_EQ(per_tile_extent(plan), 8u);
  // 2 blocks of 0xFFFFFFFF elements pass 32 bits and saturate.
  EXPECT_EQ(per_tile_extent(AxisPlan{3, 0xFFFFFFFF, 2, 1}), 0xFFFFFFFFu);
}

TEST(PartitionRangeTest, WalkMatchesTheRangeOfEveryTile) {
  // Each plan is walked over 1472 tiles: exactly one cycle of 64 partitions at stride 23, and
  // several cycles of the smaller plans, so both counters of the walk wrap.
  const AxisPlan plans[] = {{3, 4, 2, 1}, {17, 16, 5, 3}, {1, 1, 1, 1}, {64, 8, 64, 23}, {7, 32, 3, 7}};
  for (const auto& plan : plans) {
    PartitionWalk walk(plan);
    for (std::uint32_t tile = 0; tile < 1472; ++tile, walk.next()) {
      ASSERT_EQ(walk.range(), partition_range(plan, tile)) << debug(plan) << " tile " << tile;
    }
  }
}

// Builds the expected TileBox list from (tile, ranges) pairs.
std::vector<TileBox> boxes(std::initializer_list<std::pair<std::uint16_t, std::vector<ElementRange>>> list) {
  std::vector<TileBox> result;
  for (const auto& [tile, ranges] : list) result.push_back(TileBox{tile, ranges});
  return result;
}

TEST(LayoutExtentsTest, GivesEachTileItsBoxes) {
  struct Case {
    std::string name;
    graph::TensorShape shape;
    mid::Layout layout;
    std::optional<std::vector<TileBox>> expected;
  };
  // In the {3, 4} flat case, 4 blocks of 3 split 2 per tile, so tile 0 holds elements [0, 6): all
  // of row 0 and half of row 1. In the replica case, tiles 0 and 1 hold the same first half.
  const std::vector<Case> cases = {
      {"flat layouts deal whole blocks, the first tiles taking the extra",
       {12},
       flat(2, 4),
       boxes({{0, {{0, 8}}}, {1, {{8, 12}}}})},
      {"a flat layout needs the element count to be whole blocks", {10}, flat(2, 4), std::nullopt},
      {"a flat share that spans rows gives one box per row",
       {3, 4},
       flat(2, 3),
       boxes({{0, {{0, 1}, {0, 4}}}, {0, {{1, 2}, {0, 2}}}, {1, {{1, 2}, {2, 4}}}, {1, {{2, 3}, {0, 4}}}})},
      {"flat rows decompose over the leading axes",
       {2, 3, 4},
       flat(4, 6),
       boxes({{0, {{0, 1}, {0, 1}, {0, 4}}},
              {0, {{0, 1}, {1, 2}, {0, 2}}},
              {1, {{0, 1}, {1, 2}, {2, 4}}},
              {1, {{0, 1}, {2, 3}, {0, 4}}},
              {2, {{1, 2}, {0, 1}, {0, 4}}},
              {2, {{1, 2}, {1, 2}, {0, 2}}},
              {3, {{1, 2}, {1, 2}, {2, 4}}},
              {3, {{1, 2}, {2, 3}, {0, 4}}}})},
      {"padded blocks are clamped to the extent",
       {2, 10},
       row_major(2, 1, {from_end(1, 2, 4, Padding::Zero)}),
       boxes({{0, {{0, 2}, {0, 8}}}, {1, {{0, 2}, {8, 10}}}})},
      {"replicas hold equal boxes",
       {4},
       row_major(4, 2, {from_end(1, 2)}),
       boxes({{0, {{0, 2}}}, {1, {{0, 2}}}, {2, {{2, 4}}}, {3, {{2, 4}}}})},
      {"tile strides place the partitions",
       {2, 128},
       mid::Layout::amp_output_grid(64, 4, 2, 2, false),
       boxes({{0, {{0, 1}, {0, 64}}}, {1, {{0, 1}, {64, 128}}}, {2, {{1, 2}, {0, 64}}}, {3, {{1, 2}, {64, 128}}}})},
      {"a rank-0 tensor on an untiled layout", {}, row_major(2, 2, {}), boxes({{0, {}}, {1, {}}})},
      {"a layout that does not fit", {10}, row_major(2, 1, {from_end(1, 2, 4)}), std::nullopt},
      {"a flat layout of rank 0", {}, flat(1, 1), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_extents(c.shape, c.layout), c.expected) << c.name;
}

TEST(ShardBytesTest, AverageAndMaximumShards) {
  struct Case {
    std::string name;
    mid::TensorType type;
    std::uint64_t average;
    std::uint64_t maximum;
  };
  // In the padded case, the maximum counts 2 whole blocks of 4 elements for the larger partition,
  // while the average spreads 12 padded elements over 2 tiles. The empty tile group averages over
  // one tile, but its layout does not fit, so the maximum is unbounded.
  const std::vector<Case> cases = {
      // 10 elements: 3 whole blocks of 4 rounded up per tile, no padding step.
      {"flat", tensor({10}, flat(2, 4)), 10, 2 * 4 * 2},
      {"padded axis counts whole blocks", tensor({10}, row_major(2, 1, {from_end(1, 2, 4, Padding::Zero)})), 12, 16},
      {"replicas halve the average only", tensor({4, 8}, row_major(4, 2, {from_end(2, 2)})), 32, 32},
      {"rank 0", tensor({}, row_major(1, 1, {}), mid::precision::F32{}), 4, 4},
      {"an empty tile group averages over one tile", tensor({4, 8}, row_major(0, 1, {}), mid::precision::F8F143{}), 32,
       kUnbounded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(average_shard_bytes(c.type), c.average) << c.name;
    EXPECT_EQ(maximum_shard_bytes(c.type), c.maximum) << c.name;
  }
}

TEST(ShardBytesDeathTest, FlatLayoutWithoutTilesStops) {
  // The flat path of the maximum never calls padded_shape, so a zero tile count reaches the
  // division.
  EXPECT_DEATH(maximum_shard_bytes(tensor({10}, flat(0, 4))), "division by zero");
}

}  // namespace
}  // namespace quelm::estimate
