/*
 * Tests lower_to_tiles on small graphs built with GraphBuilder: the tile-count checks, the
 * rotation of parameter owner groups with the load arithmetic behind it, the assembled program
 * with its shard ids and log line, and the errors for values that cannot be found or sharded. Most
 * checks read back the tiles of one value's shards through tiles_of.
 */
#include "quelm/low/lower.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quelm/low/testing/log_capture.h"
#include "quelm/low/testing/mid_graph_builder.h"
#include "quelm/low/testing/program_invariants.h"
#include "quelm/mid/testing/builders.h"

namespace quelm::low {
namespace {

using mid::MidValueId;
using mid::builders::from_end;
using mid::builders::row_major;
using mid::builders::tensor;
using testing::GraphBuilder;
namespace e = low_lowering_error;

// Only tile_count is set. Profiling and the other fields keep their defaults, which is why the
// expected log lines show profiling=false.
mid::PipelineConfig config(std::uint16_t tiles) {
  mid::PipelineConfig config;
  config.tile_count = tiles;
  return config;
}

// A row-major F16 tensor of `elements` on one tile.
mid::TensorType one_tile(std::uint32_t elements, mid::Precision precision = mid::precision::F16{}) {
  return tensor({elements}, row_major(1, 1, {}), precision);
}

// A tensor of `elements` split in `parts` equal parts over as many tiles.
mid::TensorType split(std::uint32_t elements, std::uint16_t parts) {
  return tensor({elements}, row_major(parts, 1, {from_end(1, parts)}));
}

// Collects the tiles in the order the value's shards were pushed, which is also the order of its
// shard ids.
std::vector<std::uint16_t> tiles_of(const LowProgram& program, MidValueId value) {
  std::vector<std::uint16_t> tiles;
  for (const LowShard& shard : program.shards) {
    if (shard.definition == ShardDefinition(shard_definition::Value{value})) tiles.push_back(shard.tile);
  }
  return tiles;
}

TEST(LowerToTilesTest, ATileCountOfZeroIsRefusedFirst) {
  const testing::LogCapture log;
  // An empty graph with zero tiles yields EmptyTileGroup rather than any other error.
  EXPECT_EQ(lower_to_tiles(mid::MidGraph{}, config(0)), std::unexpected(LowLoweringError(e::EmptyTileGroup{})));
  // The span opens before the check.
  EXPECT_NE(log.text().find("quelm.low.lower_to_tiles{tile_count=0 operations=0 profiling=false}"), std::string::npos)
      << log.text();
}

TEST(LowerToTilesTest, ValuesMayDeclareUpToTheScheduledTiles) {
  const struct {
    std::uint16_t declared;
    bool accepted;
  } cases[] = {{1, true}, {4, true}, {5, false}, {0, false}};
  for (const auto& c : cases) {
    GraphBuilder builder;
    // This padding value takes id 0, so the value under test gets id 1 and the expected error
    // carries that id.
    builder.value(one_tile(8));
    const MidValueId id = builder.value(tensor({8}, row_major(c.declared, c.declared, {})));
    const auto program = lower_to_tiles(builder.graph(), config(4));
    if (c.accepted) {
      ASSERT_TRUE(program) << c.declared << ": " << debug(program.error());
      // An accepted value gets one shard for each declared tile.
      EXPECT_EQ(tiles_of(*program, id).size(), c.declared);
    } else {
      EXPECT_EQ(program, std::unexpected(LowLoweringError(e::TileCountMismatch{id, c.declared, 4}))) << c.declared;
    }
  }
}

TEST(LowerToTilesTest, ParameterOwnerGroupsTurnToSpreadTheirBytes) {
  GraphBuilder builder;
  // 16 F16 elements are 32 bytes. As the first group it meets empty loads and stays on tile 0.
  const MidValueId first = builder.input("w0", one_tile(16), true);
  const MidValueId second = builder.input("w1", one_tile(16), true);
  const auto program = lower_to_tiles(builder.graph(), config(4));
  ASSERT_TRUE(program) << debug(program.error());
  EXPECT_EQ(tiles_of(*program, first), std::vector<std::uint16_t>{0});
  // Rotation 1 is the first that lowers the largest load.
  EXPECT_EQ(tiles_of(*program, second), std::vector<std::uint16_t>{1});
}

// Traced over 3 tiles: a fixes loads of 24, 0, 0, and p takes rotation 1. The 32-byte conversion
// joins p's group on tile 1, giving loads of 24, 40, 0.
TEST(LowerToTilesTest, DerivedValuesTurnWithTheirGroupAndAddToItsLoads) {
  GraphBuilder builder;
  const MidValueId a = builder.input("a", one_tile(12), true);                          // 24 bytes: tile 0
  const MidValueId p = builder.input("p", one_tile(4), true);                           // 8 bytes: tile 1
  const MidValueId converted = builder.derived(p, one_tile(8, mid::precision::F32{}));  // 32 bytes
  const MidValueId c = builder.input("c", split(16, 2), true);                          // 16 bytes on each of two tiles
  const MidValueId shared_class = builder.in_class(one_tile(4), builder.graph().values[a.value].storage_class);
  const MidValueId activation = builder.input("x", one_tile(4), false);
  const auto program = lower_to_tiles(builder.graph(), config(3));
  ASSERT_TRUE(program) << debug(program.error());

  EXPECT_EQ(tiles_of(*program, a), std::vector<std::uint16_t>{0});
  EXPECT_EQ(tiles_of(*program, p), std::vector<std::uint16_t>{1});
  // Its own best rotation would be 2; the group's is 1.
  EXPECT_EQ(tiles_of(*program, converted), std::vector<std::uint16_t>{1});
  // With the conversion's 32 bytes on tile 1 (loads 24, 40, 0) rotation 2 is best; without them it
  // would be rotation 1.
  EXPECT_EQ(tiles_of(*program, c), (std::vector<std::uint16_t>{2, 0}));
  // A value in a parameter's storage class turns with it, whatever its origin.
  EXPECT_EQ(tiles_of(*program, shared_class), std::vector<std::uint16_t>{0});
  // Everything else stays where its layout puts it, and adds no load.
  EXPECT_EQ(tiles_of(*program, activation), std::vector<std::uint16_t>{0});
}

TEST(LowerToTilesTest, AssemblesInputsValuesAndOutputs) {
  GraphBuilder builder;
  // w, x and y are sharded in id order, so they receive shard ids 0 and 1, then 2 and 3, then 4
  // and 5.
  const MidValueId weight = builder.input("w", split(8, 2), true);
  const MidValueId x = builder.input("x", tensor({2, 4}, row_major(2, 2, {})), false);
  const MidValueId y = builder.value(split(8, 2));
  builder.outputs({y, x});
  const testing::LogCapture log;
  const auto program = lower_to_tiles(builder.graph(), config(2));
  ASSERT_TRUE(program) << debug(program.error());

  EXPECT_EQ(program->tile_count, 2);
  // With no operations, each of the two tiles gets an empty work list carrying its own tile
  // number.
  EXPECT_EQ(program->tiles, (std::vector<TileWorkList>{{{}, 0}, {{}, 1}}));
  EXPECT_EQ(program->shards.size(), 6u);
  // Shard 2 is x's first shard, and its id equals its index in program.shards.
  EXPECT_EQ(program->shards[2], (LowShard{.tensor_type = builder.graph().values[x.value].tensor_type,
                                          .extents = {ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 4, 4}},
                                          .definition = shard_definition::Value{x},
                                          .id = LowShardId{2},
                                          .tile = 0}));
  EXPECT_EQ(program->inputs, (std::vector<LowInput>{{"w", {LowShardId{0}, LowShardId{1}}, weight, true},
                                                    {"x", {LowShardId{2}, LowShardId{3}}, x, false}}));
  // Outputs keep the order given to builder.outputs, y before x, while the values follow id order.
  EXPECT_EQ(program->outputs,
            (std::vector<LowValue>{{{LowShardId{4}, LowShardId{5}}, y}, {{LowShardId{2}, LowShardId{3}}, x}}));
  EXPECT_EQ(program->values, (std::vector<LowValue>{{{LowShardId{0}, LowShardId{1}}, weight},
                                                    {{LowShardId{2}, LowShardId{3}}, x},
                                                    {{LowShardId{4}, LowShardId{5}}, y}}));
  EXPECT_TRUE(program->exchange_phases.empty() && program->kernel_runs.empty() && program->local_copies.empty() &&
              program->repeats.empty());
  EXPECT_EQ(testing::program_invariant_violations(*program), std::vector<std::string>{});
  // The event line carries the span's fields as a prefix, followed by the shard and phase counts.
  EXPECT_NE(log.text().find("[info] quelm.low.lower_to_tiles{tile_count=2 operations=0 profiling=false}: built "
                            "logical tile schedule shards=6 exchange_phases=0"),
            std::string::npos)
      << log.text();
}

TEST(LowerToTilesTest, RefusesValuesItCannotShard) {
  // 65536 × 32768 elements make 2^31 F16 elements, or 2^32 bytes, which is past what a 32-bit size
  // can hold.
  const mid::TensorType too_big = tensor({65536, 32768}, row_major(1, 1, {}));
  const struct {
    std::string name;
    std::function<void(GraphBuilder&)> build;
    LowLoweringError error;
  } cases[] = {
      {"an output that names no value",
       [](GraphBuilder& b) {
         b.value(one_tile(4));
         // Only id 0 exists, so output 1 names nothing.
         b.outputs({MidValueId{1}});
       },
       e::UnknownValue{MidValueId{1}}},
      {"an input that names no value",
       [](GraphBuilder& b) {
         b.value(one_tile(4));
         // The ghost input names id 7 in a one-value graph. It is skipped when groups are formed
         // and refused when inputs are assembled.
         b.graph().inputs.push_back(mid::MidInput{"ghost", MidValueId{7}, true});
       },
       e::UnknownValue{MidValueId{7}}},
      {"a layout that cannot hold its shape",
       [](GraphBuilder& b) { b.value(tensor({5}, row_major(2, 1, {from_end(1, 2, 2)}))); },
       e::Layout{mid::layout_error::IndivisibleAxis{0, 5, 2}}},
      {"a turned shard of 2^32 bytes", [&](GraphBuilder& b) { b.input("w", too_big, true); },
       e::Storage{storage::storage_error::Overflow{}}},
  };
  for (const auto& c : cases) {
    GraphBuilder builder;
    c.build(builder);
    EXPECT_EQ(lower_to_tiles(builder.graph(), config(2)), std::unexpected(c.error)) << c.name;
  }
  // Shards that do not turn are never sized here.
  GraphBuilder activations;
  // The same tensor as an activation joins no parameter group, so it is never sized and lowering
  // succeeds.
  activations.input("x", too_big, false);
  EXPECT_TRUE(lower_to_tiles(activations.graph(), config(2)));
}

}  // namespace
}  // namespace quelm::low
