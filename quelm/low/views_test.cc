// Operand views: the shard of a value that serves a tile, narrowed, gathered or broadcast.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelm/low/state.h"
#include "quelm/low/testing/state_builder.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::tensor;
using mid::builders::whole;
namespace e = low_lowering_error;

using testing::extent;

// A state whose values get their shards by hand.
struct Values : testing::StateBuilder {
  using StateBuilder::StateBuilder;

  // Rows [start, end) of a [rows, columns] F16 row-major tensor.
  LowShardId rows(MidValueId value, std::uint16_t tile, std::uint32_t rows, std::uint32_t columns, std::uint32_t start,
                  std::uint32_t end) {
    // Added through add, so shards join the value's list in call order, which fixes the list
    // positions the tests rely on.
    return add(value, tile, whole({rows, columns}), {extent(0, start, end), extent(1, 0, columns)});
  }
};

TEST(OperandViewsTest, BroadcastViewsReadTheOperandsOneIndexOnSizeOneAxes) {
  Values values(4);
  // A [1, 8] bias: axis 0 has size 1, so it broadcasts.
  const LowShardId bias = values.rows(MidValueId{0}, 0, 1, 8, 0, 1);
  // Only the target's rank, 2, is read; the wanted extents are passed separately.
  const LowShardId target = values.rows(MidValueId{1}, 1, 4, 8, 2, 4);
  // Rank 1, holding elements 2..6, aligned with the target's column axis.
  const LowShardId vector = values.add(MidValueId{2}, 0, whole({8}), {extent(0, 2, 6)});
  // Rank 3 exceeds the target's 2, so it cannot be aligned.
  const LowShardId bias_3d =
      values.add(MidValueId{2}, 0, whole({2, 1, 8}), {extent(0, 0, 2), extent(1, 0, 1), extent(2, 0, 8)});
  // An empty piece of a size-1 axis, as a row tiling over several tiles leaves them.
  const LowShardId empty_bias = values.rows(MidValueId{3}, 2, 1, 8, 1, 1);
  const std::vector<ShardExtent> rows_2_4 = {extent(0, 2, 4), extent(1, 0, 8)};

  EXPECT_EQ(values.state.broadcast_view_for_extents(bias, target, rows_2_4),
            (ShardView{bias, {extent(0, 0, 1), extent(1, 0, 8)}}));
  // Columns 0..4 start before the vector's element 2. The empty bias starts at 1 on its size-1
  // axis.
  const struct {
    std::string name;
    LowShardId operand;
    std::vector<ShardExtent> wanted;
    std::optional<ShardView> expected;
  } cases[] = {
      {"columns 2..6 of a vector", vector, {extent(0, 0, 4), extent(1, 2, 6)}, ShardView{vector, {extent(0, 2, 6)}}},
      {"columns outside the vector's piece", vector, {extent(0, 0, 4), extent(1, 0, 4)}, std::nullopt},
      {"an operand of higher rank", bias_3d, rows_2_4, std::nullopt},
      {"an empty piece of a size-1 axis", empty_bias, rows_2_4, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values.state.broadcast_view_for_extents(c.operand, target, c.wanted), c.expected) << c.name;
  }
}

// Probes are shards of value 1 whose extents and tile select the match among value 0's shards.
TEST(OperandViewsTest, CorrespondingShardsPreferTheGivenShardsTile) {
  Values values(3);
  const MidValueId value{0};
  const LowShardId first = values.rows(value, 0, 4, 8, 0, 4);
  const LowShardId on_tile_2 = values.rows(value, 2, 4, 8, 0, 4);
  // The same rows on tile 2 again; the first shard on the tile is kept.
  values.rows(value, 2, 4, 8, 0, 4);
  const LowShardId other_rows = values.rows(value, 1, 4, 8, 0, 2);
  const LowShardId probe_2 = values.rows(MidValueId{1}, 2, 4, 8, 0, 4);
  const LowShardId probe_1 = values.rows(MidValueId{1}, 1, 4, 8, 0, 4);
  const LowShardId probe_rows = values.rows(MidValueId{1}, 0, 4, 8, 0, 2);
  const LowShardId unmatched = values.rows(MidValueId{1}, 0, 4, 8, 2, 4);

  EXPECT_EQ(values.state.corresponding_shard(value, probe_2), on_tile_2);
  // No rows-0..4 shard of value 0 is on tile 1, so the first in list order is taken.
  EXPECT_EQ(values.state.corresponding_shard(value, probe_1), first);
  // Rows 0..2 exist only on tile 1, so that holder is used across tiles.
  EXPECT_EQ(values.state.corresponding_shard(value, probe_rows), other_rows);
  // Only a shard with exactly rows 2..4 would match; overlapping rows 0..4 do not.
  EXPECT_EQ(values.state.corresponding_shard(value, unmatched),
            std::unexpected(LowLoweringError(e::UnknownValue{value})));
  // Value 2 is in range but has no shards; value 9 lies beyond the eight lists.
  EXPECT_EQ(values.state.corresponding_shard(MidValueId{2}, probe_1),
            std::unexpected(LowLoweringError(e::UnknownValue{MidValueId{2}})));
  EXPECT_EQ(values.state.corresponding_shard(MidValueId{9}, probe_1),
            std::unexpected(LowLoweringError(e::UnknownValue{MidValueId{9}})));

  const std::vector<LowShardId> candidates = {first, on_tile_2, other_rows};
  EXPECT_EQ(values.state.prefer_local_shard(candidates, 2), on_tile_2);
  // Tile 3 holds no candidate, so the first is taken.
  EXPECT_EQ(values.state.prefer_local_shard(candidates, 3), first);
  EXPECT_EQ(values.state.prefer_local_shard({}, 0), std::nullopt);
}

TEST(OperandViewsTest, IntersectingShardsPickTheRequestingTilesReplica) {
  Values values(4);
  const MidValueId value{0};
  // Rows 0..4 on tiles 0 and 2 (replicas), rows 4..8 on tiles 1 and 3.
  const LowShardId top_0 = values.rows(value, 0, 8, 8, 0, 4);
  const LowShardId bottom_1 = values.rows(value, 1, 8, 8, 4, 8);
  const LowShardId top_2 = values.rows(value, 2, 8, 8, 0, 4);
  const LowShardId bottom_3 = values.rows(value, 3, 8, 8, 4, 8);
  // Rows 2..6 straddle the split at row 4, giving one piece from each half.
  const std::vector<ShardExtent> region = {extent(0, 2, 6), extent(1, 1, 3)};
  const std::vector<ShardExtent> top = {extent(0, 2, 4), extent(1, 1, 3)};
  const std::vector<ShardExtent> bottom = {extent(0, 4, 6), extent(1, 1, 3)};

  const struct {
    std::uint16_t tile;
    std::vector<ShardView> expected;
  } cases[] = {
      {0, {{top_0, top}, {bottom_1, bottom}}},
      {2, {{top_2, top}, {bottom_1, bottom}}},
      {3, {{top_0, top}, {bottom_3, bottom}}},
  };
  // Tile 2 has no bottom rows and gets bottom_1, the first; tile 3 has no top rows and gets top_0.
  for (const auto& c : cases) {
    EXPECT_EQ(values.state.intersecting_shards(value, region, c.tile), c.expected) << c.tile;
  }
  // Regions that meet nothing, or of another rank, have no pieces.
  EXPECT_EQ(values.state.intersecting_shards(value, std::vector{extent(0, 8, 9), extent(1, 0, 8)}, 0),
            std::vector<ShardView>{});
  // A rank-1 region meets no rank-2 shard.
  EXPECT_EQ(values.state.intersecting_shards(value, std::vector{extent(0, 0, 8)}, 0), std::vector<ShardView>{});
  // A value with no shards is an error, not an empty list.
  EXPECT_EQ(values.state.intersecting_shards(MidValueId{1}, region, 0),
            std::unexpected(LowLoweringError(e::UnknownValue{MidValueId{1}})));
}

TEST(OperandViewsTest, DispatchViewsNarrowTheTilesShard) {
  Values values(3);
  const MidValueId value{0};
  // Shard list: tile 1, then tile 1 again, then tile 0 (so position 1 lies on tile 1).
  const LowShardId a = values.rows(value, 1, 8, 8, 0, 4);
  const LowShardId b = values.rows(value, 1, 8, 8, 4, 8);
  const LowShardId c = values.rows(value, 0, 8, 8, 0, 8);
  TransferMap transfers;
  CopyList copies;
  const std::vector<ExtentNarrowing> columns = {{1, 2, 6}};

  // Tile 1 takes position 1, b, over a, the first tile-1 shard. Narrowing keeps columns 2..6 of
  // b's rows 4..8.
  EXPECT_EQ(values.state.dispatch_input_view(value, 1, columns, transfers, copies),
            (ShardView{b, {extent(0, 4, 8), extent(1, 2, 6)}}));
  // Position 0 is on tile 1, so the search finds c.
  EXPECT_EQ(values.state.dispatch_input_view(value, 0, {}, transfers, copies), values.state.full_view(c));
  // No shard sits on tile 2.
  EXPECT_EQ(values.state.dispatch_input_view(value, 2, {}, transfers, copies),
            std::unexpected(LowLoweringError(e::UnknownValue{value})));
  EXPECT_EQ(values.state.dispatch_input_view(MidValueId{1}, 0, {}, transfers, copies),
            std::unexpected(LowLoweringError(e::UnknownValue{MidValueId{1}})));
  const std::vector<ExtentNarrowing> outside = {{1, 4, 9}};
  // Columns 4..9 run past the 8 columns.
  EXPECT_EQ(values.state.dispatch_input_view(value, 1, outside, transfers, copies),
            std::unexpected(LowLoweringError(e::InvalidOperatorPlan{})));
  // No value is deferred, so nothing was queued.
  EXPECT_TRUE(transfers.empty());
  EXPECT_TRUE(copies.empty());
  (void)a;
}

TEST(OperandViewsTest, ADeferredRearrangementIsGatheredFromItsInput) {
  Values values(2);
  const MidValueId deferred{0};
  const MidValueId input{1};
  // The deferred value: rows 0..4 on tile 0 in a column-split form that never exists.
  const LowShardId deferred_shard = values.rows(deferred, 0, 4, 8, 0, 4);
  // The shard still gives the gathered buffer its type and, narrowed, its region.
  values.state.shards[deferred_shard.index()].definition = shard_definition::Unmaterialized{};
  // Its input: rows 0..2 on tile 0, rows 2..4 on tile 1.
  const LowShardId local = values.rows(input, 0, 4, 8, 0, 2);
  const LowShardId remote = values.rows(input, 1, 4, 8, 2, 4);
  // Value 1 is the input the deferred value is gathered from.
  values.state.deferred_conversions.emplace(deferred, input);

  TransferMap transfers;
  CopyList copies;
  // The region is rows 0..4, columns 0..4, split by the input's rows at 2.
  const std::vector<ExtentNarrowing> columns = {{1, 0, 4}};
  const auto view = values.state.dispatch_input_view(deferred, 0, columns, transfers, copies);
  ASSERT_TRUE(view) << debug(view.error());
  // The gathered buffer is the last shard pushed.
  const LowShardId gathered{static_cast<std::uint32_t>(values.state.shards.size() - 1)};
  const std::vector<ShardExtent> region = {extent(0, 0, 4), extent(1, 0, 4)};
  EXPECT_EQ(*view, (ShardView{gathered, region}));
  const LowShard& buffer = values.state.shard(gathered);
  EXPECT_EQ(buffer.definition, ShardDefinition(shard_definition::ExchangeStaging{}));
  EXPECT_EQ(buffer.tile, 0);
  EXPECT_EQ(buffer.tensor_type, values.state.shard(deferred_shard).tensor_type);

  // Rows 0..2, columns 0..4 are copied row by row (8 bytes each, 16 bytes apart) from the tile's own
  // piece; rows 2..4 arrive by transfer.
  ASSERT_EQ(copies.size(), 1u);
  // Four F16 columns make each 8-byte row, and the 8 columns of the [4, 8] shape make the 16-byte
  // pitch.
  EXPECT_EQ(copies[0], (TileCopy{0, LocalCopy{copy_pattern::Strided{2, 8, 16, 8}, local, 0, gathered, 0, 16}}));
  // The remote piece is the key, and the buffer's matching rows are its one destination.
  EXPECT_EQ(transfers, (TransferMap{{ShardView{remote, {extent(0, 2, 4), extent(1, 0, 4)}},
                                     {ShardView{gathered, {extent(0, 2, 4), extent(1, 0, 4)}}}}}));

  // An input that holds none of the region cannot serve it.
  values.state.deferred_conversions[deferred] = MidValueId{2};
  // An empty row range, 0..0, meets no part of the region.
  values.rows(MidValueId{2}, 0, 4, 8, 0, 0);
  EXPECT_EQ(values.state.dispatch_input_view(deferred, 0, columns, transfers, copies),
            std::unexpected(LowLoweringError(e::InvalidConversionPlan{})));
}

}  // namespace
}  // namespace quelm::low
